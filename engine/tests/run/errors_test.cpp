// Errors: the message frame, host diagnostics with their location, help lines,
// batch mode, the stop at the 100th error and the fatal stops.
#include <gtest/gtest.h>

#include <string>

#include "bare_engine.h"

namespace {

using namespace qx;

// Checks what an error leaves in three places: the terminal text, the log, and the diagnostic on
// stderr that is captured while the message prints. Tests call report() for a whole error, or the
// engine's calls one by one where their order matters. Stderr is held by gtest's capture, which
// has to start before the error and be collected after the diagnostic is complete. Checks of the
// form rfind(text, 0) == 0 mean "starts with".
class ErrorTest : public qxtest::BareEngineTest {
protected:
    // An error as the engine's callers report one: message, help, end, capture end.
    static void report(const char* message) {
        error_here_with_diagnostic(message);
        // Help lines are stored in reverse: the highest index is printed first, so help_line[1]
        // comes before help_line[0].
        help_ptr = 2;
        help_line[1] = "First help line.";
        help_line[0] = "Second help line.";
        error();
        // Ends the capture begun by error_here_with_diagnostic, which sends the collected text to
        // stderr.
        capture_to_diagnostic(nullptr);
    }
    // Puts the reading position inside a line of file `name` at `line_no`.
    void reading(const char* text, int32_t loc_offset, int32_t line_no) {
        // The text fills buffer[1] to buffer[n], and loc is the next character to read. For
        // "abcdefghij" with offset 5, loc is 6, the 'f', so the context splits into abcde and
        // fghij.
        int32_t n = static_cast<int32_t>(std::string(text).size());
        for (int32_t k = 0; k < n; ++k) buffer[1 + k] = static_cast<unsigned char>(text[k]);
        cur_input.state = mid_line;
        cur_input.start = 1;
        cur_input.limit = n;
        cur_input.loc = 1 + loc_offset;
        cur_input.index = static_cast<uint16_t>(in_open);
        // A real string number marks the level as a file; TeX uses small numbers here for the
        // terminal and \read.
        cur_input.name = make_str(U"name");
        line = line_no;
    }
};

TEST_F(ErrorTest, ErrorWithoutAFileShowsTheTerminalContextAndCountsTheError) {
    testing::internal::CaptureStderr();
    report("Undefined control sequence");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal(), "! Undefined control sequence.\n<*> \n    \n");
    EXPECT_EQ(err.rfind("Error: !Undefined control sequence.\n<*> \n", 0), 0u) << err;
    EXPECT_EQ(history, error_message_issued);
    EXPECT_EQ(error_count, 1);
    // error() uses up the help lines, so they cannot appear again with the next error.
    EXPECT_EQ(help_ptr, 0);
}

TEST_F(ErrorTest, DiagnosticNamesTheInnermostFileAndLineAndContextSplitsAtTheErrorPosition) {
    in_open = 2;
    full_source_filename_stack[1] = make_str(U"/doc/main.tex");
    full_source_filename_stack[2] = make_str(U"/doc/a.tex");
    line_stack[2] = 40;  // where main.tex stopped for \input
    reading("abcdefghij", 5, 12);
    testing::internal::CaptureStderr();
    report("Bad thing");
    std::string err = testing::internal::GetCapturedStderr();
    // The second line is indented by ten columns, five for "l.12 " and five for "abcde", so it
    // goes on where the first one stopped. The 12 is the current `line`, not the 40 saved for the
    // outer file.
    EXPECT_EQ(terminal(), "! Bad thing.\nl.12 abcde\n          fghij\n");
    EXPECT_EQ(err.rfind("Error: /doc/a.tex:12: Bad thing.\nl.12 abcde\n", 0), 0u) << err;
}

TEST_F(ErrorTest, BatchModeKeepsTheTerminalQuietAndHelpGoesToTheLog) {
    log_file = ttstub_output_open("job.log", 0, output_role::log);
    log_opened = true;
    interaction = batch_mode;
    selector = log_only;
    testing::internal::CaptureStderr();
    report("Quiet");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal(), "");
    EXPECT_EQ(file("job.log"), "! Quiet.\n<*> \n    \nFirst help line.\nSecond help line.\n\n");
    // Batch mode silences the terminal but not the diagnostic, which still reaches stderr.
    EXPECT_EQ(err.rfind("Error: !Quiet.", 0), 0u) << err;

    // Outside batch mode the help lines still go to the log only.
    clear_output();
    interaction = scroll_mode;
    // The selector is set by hand, since assigning `interaction` does not change where printing
    // goes.
    selector = term_and_log;
    testing::internal::CaptureStderr();
    report("Loud");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal(), "! Loud.\n<*> \n    \n");
    EXPECT_EQ(file("job.log"), "! Loud.\n<*> \n    \nFirst help line.\nSecond help line.\n\n");
    ttstub_output_close(log_file);
    log_file = nullptr;
}

TEST_F(ErrorTest, AnErrorWhileTheLastOneIsStillCapturedFinishesThatOneFirst) {
    testing::internal::CaptureStderr();
    error_here_with_diagnostic("One");
    error();
    // "One" has no closing capture call, so starting "Two" has to finish it. The warning below
    // finishes "Two" in the same way, and only the last capture is ended explicitly.
    error_here_with_diagnostic("Two");
    error();
    diagnostic_begin_capture_warning_here();
    print_cstr("three");
    capture_to_diagnostic(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: !One."), std::string::npos) << err;
    EXPECT_NE(err.find("Error: !Two."), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: !three\n"), std::string::npos) << err;
    // The first diagnostic must not have run on into the message of the second.
    EXPECT_EQ(err.find("Error: !One.\n<*> \n    \n\n! Two"), std::string::npos) << err;
}

TEST_F(ErrorTest, IntErrorAppendsTheValue) {
    testing::internal::CaptureStderr();
    error_here_with_diagnostic("Bad number");
    // The value goes before the full stop that error() adds.
    int_error(-7);
    capture_to_diagnostic(nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal().rfind("! Bad number (-7).\n", 0), 0u);
}

TEST_F(ErrorTest, The99thErrorGoesOnAndThe100thStopsTheRun) {
    testing::internal::CaptureStderr();
    for (int k = 0; k < 99; ++k) report("Again");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_count, 99);
    EXPECT_EQ(history, error_message_issued);
    EXPECT_EQ(terminal().find("That makes 100 errors"), std::string::npos);
    // EXPECT_EXIT runs its statement in a child process, so the 100th error ends only the child.
    // The brackets are escaped because the expected text is a regular expression.
    EXPECT_EXIT(report("Again"), ::testing::ExitedWithCode(1), "\\(That makes 100 errors; please try again.\\)");
}

TEST_F(ErrorTest, FatalStops) {
    job_name = 1;  // no log to open
    EXPECT_EXIT(confusion("xyz"), ::testing::ExitedWithCode(1), "Error: !This can't happen \\(xyz\\)");
    // confusion() words its message by history: after an earlier error it blames that error
    // instead of reporting an internal fault.
    history = error_message_issued;
    EXPECT_EXIT(confusion("xyz"), ::testing::ExitedWithCode(1), "Error: !I can't go on meeting you like this");
    EXPECT_EXIT(pdf_error("pdf", "bad object"), ::testing::ExitedWithCode(1), "Error: !Error \\(pdf\\): bad object");
    EXPECT_EXIT(overflow("main memory size", 5000000), ::testing::ExitedWithCode(1),
                "Error: !TeX capacity exceeded, sorry \\[main memory size=5000000\\]");
}

}  // namespace
