// Reads back Type 1 fonts in PFB form for the tests: the segments, the
// decrypted private part and each glyph's charstring as text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace type1 {

struct Font {
    std::vector<std::pair<int, std::string>> segments;  // (type, bytes); the end marker is type 3
    std::string clear;                                  // first segment
    std::string priv;                                   // eexec-decrypted, its four leading bytes dropped
    std::string trailer;
    std::map<std::string, std::string> charstrings;  // glyph name -> decoded text
    std::vector<std::string> subrs;                  // decoded
    bool ok = false;
    std::string error;
};

Font read(const std::string& pfb);
// "0 1000 hsbw 0 10 rmoveto -10 vlineto ... endchar"
std::string decode_charstring(const std::string& encrypted, int len_iv = 4);

}  // namespace type1
