// Test fixture shared by the engine's unit tests: fresh INITEX tables for each
// test, the terminal and every output file captured in memory, and helpers that
// build horizontal and vertical lists out of characters, glue, kerns and penalties
// through the engine's own node constructors.
//
// Usage:
//   class PackTest : public qxtest::EngineTest {};
//   TEST_F(PackTest, Something) {
//       int32_t list = make_list({make_chars(font, U"ab"), make_glue(pt(3)), make_kern(pt(1)), make_penalty(50)});
//       ...
//       EXPECT_EQ(log(), "...");
//   }
// A plain TEST can hold an EngineSession of its own instead (for example inside a
// death test, or to run two sessions one after the other).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_output.h"
#include "xetex.h"

namespace qxtest {

// One engine session: INITEX start-up on construction, clean-up on destruction,
// with output captured for its lifetime. Build date 0, so \time, \day, \month and
// \year are those of a format-making run.
class EngineSession {
public:
    EngineSession();
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // What the engine wrote on the terminal, and into the log file (the file whose
    // name ends in ".log"; empty when none was opened).
    std::string terminal() const;
    std::string log() const;
    // Any other file the engine opened for writing, by the name it used.
    std::string file(const std::string& name) const;
    // Forget what was captured so far.
    void clear_output();

private:
    qx::output_capture capture_;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string terminal() const { return session_->terminal(); }
    std::string log() const { return session_->log(); }
    std::string file(const std::string& name) const { return session_->file(name); }
    void clear_output() { session_->clear_output(); }

    // ---- Input ----
    // Pushes one line of input for the tokenizer, exactly the given code points (no
    // \endlinechar is added: put a '\r' at the end to get one). The line is a new
    // text level named like the terminal and sits above the base level, so the
    // tokenizer drops it when it is used up, as it does an inserted line.
    static void feed(std::u32string_view line);
    // Ends the input levels that are used up (fed lines read to their end, token
    // lists read through), as the tokenizer would when reading on, so that many
    // inputs in one test do not pile up levels.
    static void drop_finished_levels();

    // ---- List builders (each returns a node or the head of a list, null_pointer for none) ----
    // A character node of font f.
    static int32_t make_char(int32_t f, int32_t c);
    // Character nodes of font f for each code point of text, linked; null_pointer for "".
    static int32_t make_chars(int32_t f, std::u32string_view text);
    // A glue node with a new specification (the node holds its only reference).
    static int32_t make_glue(qx::scaled width, qx::scaled stretch = 0, uint16_t stretch_order = qx::normal,
                        qx::scaled shrink = 0, uint16_t shrink_order = qx::normal);
    // A kern node of the given subtype (normal, explicit_kern, acc_kern, ...).
    static int32_t make_kern(qx::scaled width, uint16_t subtype = qx::normal);
    static int32_t make_penalty(int32_t value);
    // Links the given lists one after another (each may be several nodes long or
    // null_pointer) and returns the head of the whole list.
    static int32_t make_list(std::initializer_list<int32_t> parts);
    // The nodes of a list in order.
    static std::vector<int32_t> nodes(int32_t list);

    // Points and the like as scaled values.
    static constexpr qx::scaled pt(double x) { return static_cast<qx::scaled>(x * 65536.0 + (x < 0 ? -0.5 : 0.5)); }
    static constexpr qx::scaled sp(int32_t x) { return x; }

private:
    EngineSession* session_ = nullptr;
};

// Sets up the engine for INITEX without reading a file: the same start-up as
// `tt_run_engine` up to its primary input. Exposed for tests that manage the
// engine's life themselves.
void start_initex();

}  // namespace qxtest
