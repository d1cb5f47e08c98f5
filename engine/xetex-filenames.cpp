// File names, \input and \scantokens.
#include "xetex-filenames.h"

#include "xetex-stub.h"

namespace qx {

// Sends each file-name and input-start call to not_implemented with the routine's own name,
// reading no argument.
void begin_name() { not_implemented("begin_name"); }
// Has no return statement despite its bool type, so control must not come back from
// not_implemented; make_name_string relies on the same.
bool more_name(UTF16_code /*c*/) { not_implemented("more_name"); }
void end_name() { not_implemented("end_name"); }
void pack_file_name(str_number /*n*/, str_number /*a*/, str_number /*e*/) { not_implemented("pack_file_name"); }
void pack_job_name(const char* /*s*/) { not_implemented("pack_job_name"); }
str_number make_name_string() { not_implemented("make_name_string"); }
void scan_file_name() { not_implemented("scan_file_name"); }
void start_input(const char* /*primary_input_name*/) { not_implemented("start_input"); }
void pseudo_start() { not_implemented("pseudo_start"); }

}  // namespace qx
