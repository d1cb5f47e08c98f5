// Reads back Type 1 fonts in PFB form for the tests: the segments, and through
// the driver's own Type 1 reader (t1cff_open) the decrypted private part and
// each glyph's charstring as text.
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
    std::vector<std::string> subrs;                  // decoded; empty for an index never defined
    bool ok = false;
    std::string error;
};

Font read(const std::string& pfb);
// A decrypted charstring as text: "0 1000 hsbw 0 10 rmoveto -10 vlineto ... endchar"
std::string charstring_text(const std::vector<unsigned char>& cs);

}  // namespace type1
