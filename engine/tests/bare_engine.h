// A minimal engine for tests of the printing, error, memory, hash and display code:
// the tables laid out by INITEX's own start-up (tt_lay_out_tables) and filled as INITEX
// fills them, but without the primitives, the font arrays or the clock, so a test sees
// only what it enters; the terminal and output files are captured.
//
//   class PrintTest : public qxtest::BareEngineTest {};
//   TEST_F(PrintTest, X) { qx::print_int(5); EXPECT_EQ(terminal(), "5"); }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bridge_output.h"
#include "xetex.h"

namespace qxtest {

class BareEngine {
public:
    BareEngine();
    ~BareEngine();
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;

    std::string terminal() const { return capture_.terminal; }
    std::string file(const std::string& name) const;
    void clear_output();

private:
    qx::output_capture capture_;
};

class BareEngineTest : public ::testing::Test {
protected:
    void SetUp() override { engine_ = new BareEngine(); }
    void TearDown() override {
        delete engine_;
        engine_ = nullptr;
    }
    std::string terminal() const { return engine_->terminal(); }
    std::string file(const std::string& name) const { return engine_->file(name); }
    void clear_output() { engine_->clear_output(); }

    // A new pool string holding text (UTF-32 in, UTF-16 in the pool).
    static qx::str_number make_str(std::u32string_view text);
    // Enters a control sequence by name and returns its eqtb position.
    static int32_t cs(std::u32string_view name);
    // Text printed with the selector set to new_string, as a UTF-8 string of the units
    // (units above 0x7F are written as \uXXXX).
    static std::string units_since(qx::pool_pointer start);

    // A character node of the null font.
    static int32_t chr(int32_t c);

    static constexpr qx::scaled pt(double x) { return static_cast<qx::scaled>(x * 65536.0 + (x < 0 ? -0.5 : 0.5)); }

private:
    BareEngine* engine_ = nullptr;
};

// The free words of dynamic memory: the blocks of the variable-size ring, and the
// length of the one-word free list. For tests that check what a procedure gives back.
int32_t free_var_words();
int32_t avail_length();

}  // namespace qxtest
