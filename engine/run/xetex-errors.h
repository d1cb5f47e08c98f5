// Errors, interaction and the fatal stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "xetex-core.h"

namespace qx {

diagnostic_handle error_here_with_diagnostic(const char* message);
diagnostic_handle diagnostic_begin_capture_warning_here();
void capture_to_diagnostic(diagnostic_handle h);
void error();
void int_error(int32_t n);
void pre_error_message();
void post_error_message(bool show_help);
// Sets the help lines of the next error, listed in the order they are printed.
void set_help_lines(std::initializer_list<const char*> lines);
[[noreturn]] void fatal_error(const char* s);
[[noreturn]] void overflow(const char* s, int32_t n);
[[noreturn]] void confusion(const char* s);
[[noreturn]] void pdf_error(const char* t, const char* p);

}  // namespace qx
