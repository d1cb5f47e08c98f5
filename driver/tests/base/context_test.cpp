/*
 * Checks the error frames, warnings, allocation, buffers and streams that are reached through a
 * qvl_ctx. Each test builds its own context in a Ctx guard, which converts to the raw pointer for
 * the calls and drops the context at the end of the scope. Blocks, buffers and streams are still
 * released by hand while the context is alive. The error tests watch the frame index, which must
 * be back at -1 once all frames are left. The buffer statistics are read without a context, so
 * they are compared with a baseline taken at the start of the test.
 */
#include "context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvtest/support.h"

#ifdef QV_SANITIZE
// The allocation tests ask for impossible sizes and expect a null pointer back.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Owns the context, so it must not be copied: two guards would drop the same pointer. Declared
// first in a test, it is destroyed after the other locals.
struct Ctx {
    qvl_ctx* ctx = qvl_new_ctx();
    ~Ctx() { qvl_drop_ctx(ctx); }
    operator qvl_ctx*() const { return ctx; }
};

// Catches in `depth` nested frames, throws in the innermost and reports where it landed.
int nest_and_throw(qvl_ctx* ctx, int depth, int level = 1) {
    int landed = 0;
    qvl_try(ctx) {
        if (level == depth)
            qvl_throw(ctx, 0, "deep %d", level);
        else
            landed = nest_and_throw(ctx, depth, level + 1);
    }
    // Only the frame that catches the error sets its own level; the outer ones pass the inner
    // result up. With depth 3, level 3 throws and catches, and levels 2 and 1 both return 3. An
    // error landing in an outer frame would give a smaller number.
    qvl_catch(ctx) { landed = level; }
    return landed;
}

TEST(ContextErrors, FreshContextHasNoFrame) {
    Ctx ctx;
    EXPECT_EQ(ctx.ctx->top, -1);
    EXPECT_EQ(ctx.ctx->warn, nullptr);
}

TEST(ContextErrors, ThrowLandsInInnermostOf256Frames) {
    Ctx ctx;
    // 256 is the deepest nesting allowed; the death test below shows that one more frame ends the
    // process.
    EXPECT_EQ(nest_and_throw(ctx, 256), 256);
    EXPECT_EQ(ctx.ctx->top, -1);
    EXPECT_STREQ(qvl_err_caught_message(ctx), "deep 256");
}

TEST(ContextErrorsDeathTest, FatalPaths) {
    // The expected texts are regular expressions, hence the escaped parentheses. Each body runs in
    // a child process, so ending it does not stop the test run.
    EXPECT_DEATH(
        {
            Ctx ctx;
            nest_and_throw(ctx, 257);
        },
        "qvl: error stack overflow \\(>256 nested qvl_try\\)");
    EXPECT_DEATH(
        {
            Ctx ctx;
            qvl_throw(ctx, 2, "no frame for %s", "this");
        },
        "qvl: uncaught error: no frame for this");
    // A handler runs with its own frame already left. With no outer frame, the rethrow has nowhere
    // to go and the process ends with the saved message.
    EXPECT_DEATH(
        {
            Ctx ctx;
            qvl_try(ctx) { qvl_throw(ctx, 0, "first"); }
            qvl_catch(ctx) { qvl_rethrow(ctx); }
        },
        "qvl: rethrow with no active frame: first");
}

TEST(ContextErrors, RethrowReachesOuterFrameWithSameCodeAndMessage) {
    Ctx ctx;
    std::vector<std::string> trail;
    qvl_try(ctx) {
        qvl_try(ctx) { qvl_throw(ctx, 2, "cannot open %s", "x.tfm"); }
        qvl_catch(ctx) {
            trail.push_back("inner");
            // The inner frame is gone by now, so the error goes to the outer handler and the line
            // after the inner block is skipped.
            qvl_rethrow(ctx);
        }
        trail.push_back("not reached");
    }
    qvl_catch(ctx) { trail.push_back(std::string("outer: ") + qvl_err_caught_message(ctx)); }
    EXPECT_EQ(trail, (std::vector<std::string>{"inner", "outer: cannot open x.tfm"}));
    // The caught code and message stay readable after the handlers have finished.
    EXPECT_EQ(qvl_err_caught_code(ctx), 2);
    EXPECT_EQ(ctx.ctx->top, -1);
}

TEST(ContextErrors, BodyWithoutErrorSkipsHandlerAndLeavesFrame) {
    Ctx ctx;
    bool handled = false;
    int ran = 0;
    qvl_try(ctx) { ran++; }
    qvl_catch(ctx) { handled = true; }
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(handled);
    EXPECT_EQ(ctx.ctx->top, -1);
}

TEST(ContextErrors, MessageIsCutTo255Bytes) {
    Ctx ctx;
    std::string longtext(400, 'm');
    // The text goes through "%s", so the formatted result is 400 characters long before the cut.
    qvl_try(ctx) { qvl_throw(ctx, 0, "%s", longtext.c_str()); }
    qvl_catch(ctx) {}
    EXPECT_EQ(std::strlen(qvl_err_caught_message(ctx)), 255u);
}

// An exception of another type passes through qvl_catch, yet its frame must still be popped, or
// later throws would land in a dead frame. std::bad_alloc is the exception to this: it is caught
// and reported as QVL_ERR_MEMORY.
TEST(ContextErrors, ForeignExceptionLeavesFrameAndTravelsOn) {
    Ctx ctx;
    EXPECT_THROW(
        {
            qvl_try(ctx) { throw std::runtime_error("not ours"); }
            qvl_catch(ctx) {}
        },
        std::runtime_error);
    EXPECT_EQ(ctx.ctx->top, -1);
    bool caught = false;
    qvl_try(ctx) { throw std::bad_alloc(); }
    qvl_catch(ctx) { caught = true; }
    EXPECT_TRUE(caught);
    EXPECT_EQ(qvl_err_caught_code(ctx), QVL_ERR_MEMORY);
}

TEST(ContextErrors, WarningsGoToCallbackOrStandardError) {
    Ctx ctx;
    // Capturing has to start before the warning is issued. Without a callback the text gets a
    // "warning: " prefix and a newline; the callback receives the bare message.
    testing::internal::CaptureStderr();
    qvl_warn(ctx, "font %s missing", "cmr10");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: font cmr10 missing\n");
    std::vector<std::string> got;
    // The lambda captures nothing so that it can convert to a plain function pointer; the vector
    // reaches it through the user argument.
    qvl_set_warn_callback(
        ctx, [](void* user, const char* m) { static_cast<std::vector<std::string>*>(user)->push_back(m); }, &got);
    qvl_warn(ctx, "%d", 7);
    EXPECT_EQ(got, std::vector<std::string>{"7"});
}

TEST(ContextAlloc, SmallRequestsGiveValidBlocksAndFailuresThrowCode1) {
    Ctx ctx;
    void* a = qvl_malloc(ctx, 0);
    auto* c = static_cast<unsigned char*>(qvl_calloc(ctx, 0, 8));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    // Reading one byte is valid because a zero-sized request still yields a usable, cleared block.
    EXPECT_EQ(c[0], 0);
    qvl_free(ctx, a);
    qvl_free(ctx, c);

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // Half the address range is more than an allocator can supply, so the request fails without
    // any arithmetic overflow. The calloc case covers overflow: SIZE_MAX * 2 would wrap to
    // SIZE_MAX - 1, so the message names both factors instead of a product.
    size_t huge = SIZE_MAX / 2;
    // A failing qvl_realloc throws before the assignment in its case is made, so this pointer
    // keeps its old value and can be freed at the end.
    void* keep = qvl_malloc(ctx, 4);
    std::vector<Case> cases = {
        {"malloc", [&] { qvl_malloc(ctx, huge); }, "out of memory (need " + std::to_string(huge) + " bytes)"},
        {"calloc overflow", [&] { qvl_calloc(ctx, SIZE_MAX, 2); },
         "out of memory (need " + std::to_string(SIZE_MAX) + " * 2 bytes)"},
        {"realloc", [&] { keep = qvl_realloc(ctx, keep, huge); },
         "out of memory (need " + std::to_string(huge) + " bytes)"},
    };
    for (auto& cs : cases) {
        bool caught = false;
        qvl_try(ctx) { cs.call(); }
        qvl_catch(ctx) { caught = true; }
        EXPECT_TRUE(caught) << cs.what;
        EXPECT_EQ(qvl_err_caught_code(ctx), 1) << cs.what;
        EXPECT_EQ(qvl_err_caught_message(ctx), cs.message) << cs.what;
    }
    qvl_free(ctx, keep);  // the old block stayed valid
    char* d = qvl_strdup(ctx, "abc");
    EXPECT_STREQ(d, "abc");
    qvl_free(ctx, d);
}

TEST(ContextBuffers, GrowthRuleAndStatistics) {
    Ctx ctx;
    int64_t n0, bytes0;
    // Other live buffers may already be counted, so later checks use differences from these
    // values.
    qvl_buffer_live(&n0, &bytes0);

    struct Case {
        size_t initial_capacity;
        size_t appended;
        uint64_t capacity;
    };
    // Capacity grows by half, rounded down, until the data fits, with a minimum of 16. For 100
    // bytes from 16 the steps are 24, 36, 54, 81 and 121; for 5 bytes from 4 the minimum applies.
    for (Case c : {Case{0, 1, 16}, Case{16, 17, 24}, Case{16, 100, 121}, Case{4, 5, 16}, Case{40, 41, 60}}) {
        qvl_buffer* b = qvl_buffer_new(ctx, c.initial_capacity);
        std::string bytes(c.appended, 'x');
        if (c.appended == 1)
            qvl_buffer_append_byte(ctx, b, 'x');
        else
            qvl_buffer_append_data(ctx, b, bytes.data(), bytes.size());
        EXPECT_EQ(b->capacity, c.capacity) << c.initial_capacity << "+" << c.appended;
        EXPECT_EQ(b->len, c.appended);
        int64_t n, bytes_live;
        qvl_buffer_live(&n, &bytes_live);
        EXPECT_EQ(n, n0 + 1);
        // The live byte count follows capacity, not the length in use.
        EXPECT_EQ(bytes_live, bytes0 + static_cast<int64_t>(c.capacity));
        qvl_buffer_drop(ctx, b);
    }

    qvl_buffer* b = qvl_buffer_new_from_copied_data(ctx, "0123456789", 10);
    // A buffer made from copied data gets its exact size, without the minimum of 16.
    EXPECT_EQ(b->capacity, 10u);
    // Keeping returns the same pointer and adds a reference, so the drop that follows leaves the
    // buffer alive for the steps below.
    EXPECT_EQ(qvl_buffer_keep(ctx, b), b);
    qvl_buffer_drop(ctx, b);
    qvl_buffer_resize(ctx, b, 4);
    unsigned char* data = nullptr;
    EXPECT_EQ(qvl_buffer_get_storage(ctx, b, &data), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "0123");
    qvl_buffer_append_data(ctx, b, "ab", 2);
    qvl_buffer_trim(ctx, b);
    // Four bytes remain after the resize and two are appended, so trimming leaves a capacity of 6,
    // and the live byte count must follow.
    EXPECT_EQ(b->capacity, 6u);
    int64_t n, bytes_live;
    qvl_buffer_live(&n, &bytes_live);
    EXPECT_EQ(bytes_live, bytes0 + 6);
    qvl_buffer_drop(ctx, b);
    // Dropping null is allowed and must not disturb the counts.
    qvl_buffer_drop(ctx, nullptr);
    qvl_buffer_live(&n, &bytes_live);
    EXPECT_EQ(n, n0);
    EXPECT_EQ(bytes_live, bytes0);
}

TEST(ContextBuffers, FailedGrowthKeepsOldContents) {
    Ctx ctx;
    qvl_buffer* b = qvl_buffer_new_from_copied_data(ctx, "keep", 4);
    bool caught = false;
    // The new length, 4 + SIZE_MAX - 2, wraps round to 1. The overflow must be noticed before any
    // copying, since the source is only a short string, and the buffer must stay as it was.
    qvl_try(ctx) { qvl_buffer_append_data(ctx, b, "x", SIZE_MAX - 2); }
    qvl_catch(ctx) { caught = true; }
    EXPECT_TRUE(caught);
    EXPECT_EQ(qvl_err_caught_code(ctx), 1);
    EXPECT_EQ(b->len, 4u);
    EXPECT_EQ(b->capacity, 4u);
    EXPECT_EQ(std::memcmp(b->data, "keep", 4), 0);
    qvl_buffer_drop(ctx, b);
}

TEST(ContextStreams, ReadFileAllAndSkip) {
    Ctx ctx;
    qvtest::TempDir dir;
    auto empty = dir.write("empty", "");
    std::string big(200000, '\0');
    // The varied bytes make lost or shifted data show up in the comparison, which a constant fill
    // would hide.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
    auto bigf = dir.write("big", big);

    qvl_buffer* b = qvl_stream_read_file(ctx, empty.c_str());
    EXPECT_EQ(b->len, 0u);
    // An empty file still gets a buffer with room for 4096 bytes, while the large file below gets
    // exactly its own size.
    EXPECT_EQ(b->capacity, 4096u);
    qvl_buffer_drop(ctx, b);

    b = qvl_stream_read_file(ctx, bigf.c_str());
    EXPECT_EQ(b->capacity, big.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->len), big);
    qvl_buffer_drop(ctx, b);

    qvl_stream* s = qvl_stream_open_file(ctx, bigf.c_str());
    EXPECT_EQ(qvl_stream_skip(ctx, s, 150000), 150000u);
    // Reading continues from the skipped position, so 50000 bytes remain. After that, skipping at
    // the end returns 0 and does not throw.
    b = qvl_stream_read_all(ctx, s, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->len), big.substr(150000));
    EXPECT_EQ(qvl_stream_skip(ctx, s, 10), 0u);
    qvl_buffer_drop(ctx, b);
    qvl_stream_drop(ctx, s);

    std::string missing = (dir / "missing.tfm").string();
    bool caught = false;
    qvl_try(ctx) { qvl_stream_read_file(ctx, missing.c_str()); }
    qvl_catch(ctx) { caught = true; }
    EXPECT_TRUE(caught);
    // A file that cannot be opened throws code 2, with the full path in the message.
    EXPECT_EQ(qvl_err_caught_code(ctx), 2);
    EXPECT_EQ(qvl_err_caught_message(ctx), "cannot open " + missing);
}

TEST(ContextStreams, LeecherCopiesWhatItReadsAndBorrowedFileStaysOpen) {
    Ctx ctx;
    qvtest::TempDir dir;
    auto f = dir.write("f", "0123456789abcd");
    FILE* fp = std::fopen(f.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // The stream starts at the current position of the FILE, so of the 14 bytes only the last 4
    // are left to read.
    ASSERT_EQ(std::fseek(fp, 10, SEEK_SET), 0);
    qvl_stream* inner = qvl_stream_open_file_ptr_no_close(ctx, fp);
    qvl_buffer* sink = qvl_buffer_new(ctx, 0);
    qvl_stream* leech = qvl_stream_open_leecher(ctx, inner, sink);
    char dest[10];
    // Asking for 10 bytes gives a short count of 4, and the sink receives just those bytes, not
    // the requested size.
    EXPECT_EQ(qvl_stream_read(ctx, leech, dest, 10), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sink->data), sink->len), "abcd");
    EXPECT_EQ(qvl_stream_read(ctx, leech, dest, 0), 0u);
    // The leecher goes first because it reads through the inner stream. Both are dropped
    // separately, and the sink outlives them until its own drop.
    qvl_stream_drop(ctx, leech);
    qvl_stream_drop(ctx, inner);
    // The borrowed FILE is still usable.
    EXPECT_EQ(std::fseek(fp, 0, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(fp), '0');
    std::fclose(fp);
    qvl_buffer_drop(ctx, sink);
}

}  // namespace
