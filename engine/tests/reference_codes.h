// Character codes as xetex reads them: a document that reports, for each group of
// characters given, the code of every character token, and the reader of those
// reports in the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

// A document for `xetex -ini` that reports the character codes of each line in
// `groups` (the bytes go in as they are; `prelude` adds category codes). A group
// must not contain spaces, "|" or braces.
std::string character_codes_document(const std::vector<std::string>& groups, const std::string& prelude = "");

// The codes reported in the log, one list per group, in order.
std::vector<std::vector<int32_t>> reported_character_codes(const std::string& log);

}  // namespace qxtest
