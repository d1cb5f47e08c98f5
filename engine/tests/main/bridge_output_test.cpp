// Host bridge output in a standalone run: local files, the terminal, diagnostics,
// fatal stops, digests and decompression.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string>

#include "bridge_output.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace {

using namespace qx;

// Drives the engine's output functions with no driver attached and checks what really arrives: the
// bytes in a file, on a pipe, in a capture or on standard error. The file tests run a handle
// through open, write and close, then read the result back from a temporary directory. Whatever
// ends the process runs in a forked child or a death test, so its exit status can be read and the
// globals it sets stay out of later tests. The digest and inflate tests stand apart and work on
// memory alone.
TEST(BridgeOutput, DocumentOutputNamesStayInsideTheJobDirectory) {
    struct Case {
        const char* name;
        bool allowed;
    };
    // A component with a leading dot is refused, except a plain "."; dots further in, as in
    // "a.b/c.d", are fine. "sub/../x" is refused although it would resolve inside the directory.
    const Case cases[] = {
        {"notes.txt", true},     {"sub/notes.txt", true}, {"./notes.txt", true},  {"a.b/c.d", true},
        {"/tmp/x", false},       {"../x", false},         {"sub/../x", false},    {"..", false},
        {".bashrc", false},      {"sub/.hidden", false},  {"", false},            {"sub/..", false},
    };
    for (const Case& c : cases) EXPECT_EQ(document_output_name_allowed(c.name), c.allowed) << c.name;
    EXPECT_FALSE(document_output_name_allowed(nullptr));
}

TEST(BridgeOutput, RefusedDocumentOutputIsAFailedOpenAndCreatesNothing) {
    qvtest::TempDir dir;
    std::string outside = (dir.path() / "outside.txt").string();
    EXPECT_EQ(ttstub_output_open_document(outside.c_str(), 0), nullptr);
    EXPECT_FALSE(std::filesystem::exists(outside));
    // The engine's own outputs may be anywhere.
    output_handle* h = ttstub_output_open(outside.c_str(), 0, output_role::log);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ttstub_output_close(h), 0);
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(BridgeOutput, WritesPutcPrintfAndLongFormattedTexts) {
    qvtest::TempDir dir;
    std::string path = (dir.path() / "out.bin").string();
    output_handle* h = ttstub_output_open(path.c_str(), 0, output_role::ordinary);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ttstub_output_putc(h, 0xE9), 0xE9);
    // The explicit length carries the zero byte in the middle; a string-based write would stop
    // after "ab".
    EXPECT_EQ(ttstub_output_write(h, "ab\0c", 4), 4u);
    std::string big(5000, 'q');
    // 5004 is 1 + 5000 + 1 + 2: the two brackets, the long text and the digits of 42.
    EXPECT_EQ(ttstub_fprintf(h, "<%s>%d", big.c_str(), 42), 5004);
    EXPECT_EQ(ttstub_output_flush(h), 0);
    EXPECT_EQ(ttstub_output_close(h), 0);
    // The literal is split after \xE9 because a and b are hex digits too and would be read into
    // the escape. The length 5 keeps the embedded zero.
    EXPECT_EQ(qvtest::read_file(path), std::string("\xE9" "ab\0c", 5) + "<" + big + ">42");
    EXPECT_EQ(ttstub_output_open((dir.path() / "no/such/dir/x").string().c_str(), 0, output_role::ordinary), nullptr);
}

// A unique temporary stays locked (flock) while its writer holds any descriptor of it:
// the format cache's sweep takes that lock to tell what a bake no longer running left from
// what a live one writes.
TEST(BridgeOutput, AUniqueTemporaryIsLockedWhileItsWriterHoldsIt) {
    qvtest::TempDir dir;
    char path[1025];
    FILE* stream = open_unique_temp((dir.path() / "x.fmt").string().c_str(), path);
    ASSERT_NE(stream, nullptr);
    // A second open makes its own open file description. flock locks belong to the description, so
    // this one conflicts with the writer's even inside one process; a dup would share the lock.
    const int other = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Closing the writer's last descriptor drops the lock, so the same attempt now succeeds.
    std::fclose(stream);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// After a fork both processes share the kernel's file offset; each writes at its own.
TEST(BridgeOutput, ForkedChildDoesNotMoveTheParentsWritingPosition) {
    qvtest::TempDir dir;
    std::string path = (dir.path() / "shared.txt").string();
    output_handle* h = ttstub_output_open(path.c_str(), 0, output_role::ordinary);
    ASSERT_NE(h, nullptr);
    ttstub_fprintf(h, "head\n");
    // Flushed before the fork so that neither process inherits buffered bytes and both go on from
    // position 5.
    ttstub_output_flush(h);
    pid_t child = fork();
    if (child == 0) {
        // The child writes a longer tail of its own and leaves.
        ttstub_fprintf(h, "child child child\n");
        ttstub_output_flush(h);
        // _exit keeps the child from running the test program's exit handlers or the remaining
        // tests.
        _exit(0);
    }
    int status = 0;
    // The child must have finished writing first; otherwise it could overwrite the parent's line.
    waitpid(child, &status, 0);
    ttstub_fprintf(h, "parent\n");
    ttstub_output_close(h);
    // The child leaves 5 + 18 = 23 bytes and the parent rewrites bytes 5 to 11, so just the first
    // 12 are compared.
    std::string bytes = qvtest::read_file(path);
    // The parent's line lands right after its own bytes, over the child's.
    EXPECT_EQ(bytes.substr(0, 12), "head\nparent\n");
}

// The terminal is standard output: whole lines go out at once, and a fatal stop still
// delivers the unfinished last line.
TEST(BridgeOutput, TerminalLinesReachStandardOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        output_handle* term = ttstub_output_open_stdout();
        ttstub_output_write(term, "line one\n", 9);
        ttstub_fprintf(term, "unfinished %d", 7);
        _tt_abort("stop");
    }
    // The parent's copy of the write end has to go, or the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    // Drained before waitpid, so a child blocked on a full pipe could not hang the test.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(out, "line one\nunfinished 7");
}

TEST(BridgeOutput, CaptureTakesTheTerminalAndFiles) {
    output_capture capture;
    set_output_capture(&capture);
    output_handle* term = ttstub_output_open_stdout();
    output_handle* f = ttstub_output_open("job.log", 0, output_role::log);
    ttstub_output_putc(term, 'T');
    ttstub_fprintf(f, "%s", "log");
    ttstub_output_close(f);
    ttstub_output_close(term);
    // The capture is a local object, so the global pointer to it is cleared before it goes out of
    // scope, and after both handles are closed.
    set_output_capture(nullptr);
    EXPECT_EQ(capture.terminal, "T");
    EXPECT_EQ(capture.files["job.log"], "log");
}

TEST(BridgeOutputDeath, GzipOutputsAreNotSupported) {
    EXPECT_DEATH(ttstub_output_open("x.gz", 1, output_role::ordinary), "is_gz not supported");
}

// The cap counts the text without the prefix and newline: 1000 a's leave room for 24 of the 50
// b's. Finishing the warning is what lets the next diagnostic begin.
TEST(BridgeDiagnostics, TextIsCappedAt1024BytesAndFinishedOnStderr) {
    testing::internal::CaptureStderr();
    diagnostic_handle d = ttbc_diag_begin_warning();
    ttbc_diag_append(d, std::string(1000, 'a').c_str());
    ttstub_diag_printf(d, "%s", std::string(50, 'b').c_str());
    ttstub_diag_finish(d);
    ttstub_issue_error("second %d", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: " + std::string(1000, 'a') + std::string(24, 'b') + "\nError: second 2\n");
}

TEST(BridgeDiagnosticsDeath, MisuseStopsTheProcess) {
    EXPECT_DEATH(
        {
            ttbc_diag_begin_error();
            ttbc_diag_begin_error();
        },
        "diagnostic: unexpected nested diagnostics");
    EXPECT_DEATH(
        {
            ttbc_diag_begin_warning();
            ttbc_diag_begin_warning();
        },
        "Unexpected nested diagnostics");
    // Finishing ends the handle's life; a later append through it stops the process.
    EXPECT_DEATH(
        {
            diagnostic_handle d = ttbc_diag_begin_error();
            ttstub_diag_finish(d);
            ttbc_diag_append(d, "late");
        },
        "diagnostic: use after free");
}

TEST(BridgeAbortDeath, AbortPrintsTheMessageAndFails) {
    EXPECT_EXIT(_tt_abort("halted on %s()", "overflow"), ::testing::ExitedWithCode(1),
                "Fatal error, aborting: halted on overflow\\(\\)");
    // With both flags set the exit status is 4 instead of 1. They are set inside the statement, so
    // they change in the death test's child alone.
    EXPECT_EXIT(
        {
            in_bake_child = true;
            bake_io_failed = true;
            _tt_abort("x");
        },
        ::testing::ExitedWithCode(4), "Fatal error, aborting: x");
}

// A standalone abort still hands what an open output buffered to its file.
TEST(BridgeAbortDeath, AbortFlushesOpenOutputs) {
    qvtest::TempDir dir;
    std::string path = (dir.path() / "open.txt").string();
    EXPECT_EXIT(
        {
            output_handle* h = ttstub_output_open(path.c_str(), 0, output_role::ordinary);
            ttstub_fprintf(h, "kept");
            _tt_abort("stop");
        },
        ::testing::ExitedWithCode(1), "stop");
    EXPECT_EQ(qvtest::read_file(path), "kept");
}

TEST(BridgeDigests, Md5OfKnownData) {
    struct Case {
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(1000, 'x'), nullptr},
    };
    for (const Case& c : cases) {
        uint8_t digest[16];
        EXPECT_EQ(ttbc_get_data_md5(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), digest), 0);
        char hex[33];
        // Each call writes two digits and a terminator that the next one overwrites; the last ends
        // at hex[32].
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        if (c.hex != nullptr) {
            EXPECT_STREQ(hex, c.hex);
            continue;
        }
        // A longer text against the system's md5sum.
        auto r = qvtest::run({"md5sum"}, {.stdin_data = c.data});
        // Where md5sum cannot be run, the comparison is skipped and the test still passes.
        if (r.ok()) {
            EXPECT_EQ(r.out.substr(0, 32), hex);
        }
    }
}

TEST(BridgeCompression, InflateWholeAndInChunks) {
    std::string text;
    for (int k = 0; k < 2000; ++k) text += "line " + std::to_string(k) + "\n";
    // compressBound gives the worst-case size; compress then replaces packed_len with the real
    // one, and the resize cuts off the unused tail.
    uLongf packed_len = compressBound(text.size());
    std::string packed(packed_len, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    packed.resize(packed_len);

    std::string out(text.size(), '\0');
    // Goes in as the room available and comes back as the number of bytes produced.
    uint64_t out_len = out.size();
    EXPECT_EQ(tectonic_flate_decompress(reinterpret_cast<uint8_t*>(out.data()), &out_len,
                                        reinterpret_cast<const uint8_t*>(packed.data()), packed.size()),
              Z_OK);
    EXPECT_EQ(out_len, text.size());
    EXPECT_EQ(out, text);

    void* z = tectonic_flate_new_decompressor(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
    ASSERT_NE(z, nullptr);
    std::string chunks;
    for (;;) {
        uint8_t buf[1000];
        // Reset on each pass because the call overwrites it. The 18890 bytes of text need at least
        // 19 chunks; success with length 0 marks the end.
        uint64_t len = sizeof buf;
        ASSERT_EQ(tectonic_flate_decompress_chunk(z, buf, &len), 0);
        if (len == 0) break;
        chunks.append(reinterpret_cast<char*>(buf), len);
    }
    tectonic_flate_free_decompressor(z);
    EXPECT_EQ(chunks, text);

    // Broken input fails instead of inflating garbage.
    std::string broken = "not zlib data at all";
    z = tectonic_flate_new_decompressor(reinterpret_cast<const uint8_t*>(broken.data()), broken.size());
    uint8_t buf[64];
    uint64_t len = sizeof buf;
    // The bad data shows up at the first chunk: 'n' is 0x6E, whose low four bits are 14, while a
    // zlib header needs 8 there.
    EXPECT_EQ(tectonic_flate_decompress_chunk(z, buf, &len), 1);
    tectonic_flate_free_decompressor(z);
}

TEST(BridgePictures, StandaloneRunHasNoCachedBounds) {
    real_rect box{1, 2, 3, 4};
    // A result of 0 means no bounds were found, and the caller's box keeps its values.
    EXPECT_EQ(ttstub_pic_get_cached_bounds("fig.png", 0, 1, &box), 0);
    EXPECT_EQ(box.wd, 3);
}

}  // namespace
