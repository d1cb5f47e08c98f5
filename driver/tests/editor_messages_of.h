// The editor protocol messages a piece of driver code writes, for tests that check them.
#pragma once

#include <cstdio>
#include <string>

#include "editor_messages.h"
#include "qvtest/support.h"

namespace driver_test {

// Messages written while `body` runs: the editor output goes to a temporary file for
// that time and back to stdout after.
template <class Body>
std::string editor_messages_of(Body&& body) {
    FILE* out = std::tmpfile();
    editor_set_output(out);
    body();
    editor_flush();
    std::string text = qvtest::stream_text(out);
    std::fclose(out);
    editor_set_output(stdout);
    return text;
}

}  // namespace driver_test
