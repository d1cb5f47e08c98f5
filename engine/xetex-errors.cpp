// Errors, interaction and the fatal stops.
#include "xetex-errors.h"

#include "xetex-stub.h"

namespace qx {

// Routes every error entry point to not_implemented under its own name, leaving messages, counts
// and handles unread. The two functions typed diagnostic_handle have no return statement, so they
// depend on not_implemented never coming back. get_r_token calls error_here_with_diagnostic first,
// then capture_to_diagnostic with a null handle.
diagnostic_handle error_here_with_diagnostic(const char* /*message*/) { not_implemented("error_here_with_diagnostic"); }
diagnostic_handle diagnostic_begin_capture_warning_here() { not_implemented("diagnostic_begin_capture_warning_here"); }
void capture_to_diagnostic(diagnostic_handle /*h*/) { not_implemented("capture_to_diagnostic"); }
void error() { not_implemented("error"); }
void int_error(int32_t /*n*/) { not_implemented("int_error"); }
void pre_error_message() { not_implemented("pre_error_message"); }
void post_error_message(bool /*show_help*/) { not_implemented("post_error_message"); }
void fatal_error(const char* /*s*/) { not_implemented("fatal_error"); }
void overflow(const char* /*s*/, int32_t /*n*/) { not_implemented("overflow"); }
void confusion(const char* /*s*/) { not_implemented("confusion"); }
void pdf_error(const char* /*t*/, const char* /*p*/) { not_implemented("pdf_error"); }

}  // namespace qx
