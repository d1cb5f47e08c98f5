// What the driver uses of the TeX file providers (providers/, shared with the
// engine): the TeX Live ls-R index and the tectonic bundle index, and the
// backtrace printed before an abort.
#pragma once

#include "cache_dir.h"
#include "tectonic_provider.h"
#include "texlive_provider.h"

using qv::providers::print_backtrace;
using qv::providers::tectonic_available;
using qv::providers::texlive_available;
using qv::providers::texlive_file_path;
