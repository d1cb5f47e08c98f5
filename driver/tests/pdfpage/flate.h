// The body of a /FlateDecode stream for test inputs: data compressed by zlib at level 6.
#pragma once

#include <zlib.h>

#include <string>

namespace pdfpage_test {

inline std::string deflated(const std::string& data) {
    uLongf n = compressBound(uLong(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()),
              6);
    out.resize(n);
    return out;
}

}  // namespace pdfpage_test
