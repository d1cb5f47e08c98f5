// Files, directories, paths and file status.
#include <cstring>
#include <string>

#include "platform.h"

FILE* qvl_fopen(const char* path, const char* mode) {
    std::string m(mode);
    if (m.find('e') == std::string::npos) m += 'e';
    return std::fopen(path, m.c_str());
}
