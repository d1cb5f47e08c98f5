// The editor protocol messages a piece of driver code writes, for tests that check them.
#pragma once

#include <cstdio>
#include <string>

#include "editor_messages.h"

namespace driver_test {

// Messages written while `body` runs: the editor output goes to a temporary file for
// that time and back to stdout after.
template <class Body>
std::string editor_messages_of(Body&& body) {
    FILE* out = std::tmpfile();
    editor_set_output(out);
    body();
    editor_flush();
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    std::fclose(out);
    editor_set_output(stdout);
    return text;
}

}  // namespace driver_test
