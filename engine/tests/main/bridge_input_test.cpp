// Host bridge input in a standalone run: the file-kind table, the search for a
// name, reading with the bridge's own offsets, and dependency stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge_input.h"
#include "cache_dir.h"
#include "qvcommon/file_kinds.h"
#include "qvtest/support.h"
#include "texlive_provider.h"
#include "xetex.h"

namespace {

using namespace qx;
namespace fs = std::filesystem;

file_kind kind(int32_t n) { return static_cast<file_kind>(n); }
// A number no file kind has.
constexpr int32_t kUnknownKind = 99;

// Restores the run-mode globals a test changes.
class BridgeInput : public ::testing::Test {
protected:
    void SetUp() override {
        saved_initex_ = in_initex_mode;
        saved_texlive_ = use_texlive;
        saved_format_ = format_name;
        saved_tape_ = dependency_tape;
        in_initex_mode = false;
        use_texlive = true;
        quarvelle = nullptr;
        dependency_tape = nullptr;
    }
    void TearDown() override {
        in_initex_mode = saved_initex_;
        use_texlive = saved_texlive_;
        format_name = saved_format_;
        dependency_tape = saved_tape_;
    }
    static std::string read_all(input_handle* h) {
        std::string out;
        char chunk[7];
        ssize_t n;
        while ((n = ttstub_input_read(h, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
        return out;
    }

private:
    bool saved_initex_ = false;
    bool saved_texlive_ = false;
    const char* saved_format_ = nullptr;
    FILE* saved_tape_ = nullptr;
};

TEST(FileKinds, NamesTagsAndDefaultExtensions) {
    struct Case {
        int32_t kind;
        const char* name;
        const char tag[5];
        const char* ext;
    };
    const Case cases[] = {
        {1, "PK", {'P', 'K', 0, 0}, nullptr},          {3, "TFM", "TFM", ".tfm"},
        {4, "AFM", "AFM", nullptr},                    {6, "BIB", "BIB", nullptr},
        {7, "BST", "BST", nullptr},                    {8, "CNF", "CNF", nullptr},
        {10, "FORMAT", "FRMT", nullptr},               {11, "FONT_MAP", "FMAP", ".map"},
        {20, "OFM", "OFM", nullptr},                   {23, "OVF", "OVF", nullptr},
        {25, "PICT", "PICT", nullptr},                 {26, "TEX", "TEX", ".tex"},
        {30, "TEX_PS_HEADER", "TPSH", nullptr},        {32, "TYPE1", "TYP1", ".pfb"},
        {33, "VF", {'V', 'F', 0, 0}, ".vf"},           {36, "TRUE_TYPE", "TTF", ".ttf"},
        {39, "PROGRAM_DATA", "PDAT", nullptr},         {41, "MISC_FONTS", "MFNT", nullptr},
        {44, "ENC", "ENC", ".enc"},                    {45, "CMAP", "CMAP", nullptr},
        {46, "SFD", "SFD", nullptr},                   {47, "OPEN_TYPE", "OTF", ".otf"},
        {59, "TECTONIC_PRIMARY", "PRIM", nullptr},
    };
    EXPECT_EQ(std::size(cases), std::size(qv::file_kinds::kAll));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(ttbc_file_format_to_string(kind(c.kind)), c.name);
        EXPECT_EQ(std::memcmp(kind_of_ttbc_format(kind(c.kind)), c.tag, 4), 0);
        const char* const* exts = format_extensions(kind(c.kind));
        if (c.ext == nullptr) {
            EXPECT_EQ(exts[0], nullptr);
        } else {
            ASSERT_NE(exts[0], nullptr);
            EXPECT_STREQ(exts[0], c.ext);
            EXPECT_EQ(exts[1], nullptr);
        }
        // The driver reads the tag back to the same kind.
        const qv::file_kinds::FileKind* back = qv::file_kinds::find_by_tag(c.tag);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->number, c.kind);
    }
    EXPECT_STREQ(ttbc_file_format_to_string(kind(kUnknownKind)), "unknown format 99");
    EXPECT_EQ(format_extensions(kind(kUnknownKind))[0], nullptr);
    EXPECT_EQ(std::memcmp(qv::file_kinds::kOutputTag, "OTHR", 4), 0);
    EXPECT_DEATH(kind_of_ttbc_format(kind(kUnknownKind)), "");
}

TEST_F(BridgeInput, ReadsBytesBlocksAndSeeksWithItsOwnOffset) {
    qvtest::TempDir dir;
    std::string data;
    for (int k = 0; k < 50000; ++k) data += static_cast<char>('a' + (k * 7) % 26);
    fs::path path = dir.write("big.bin", data);
    input_handle* h = ttstub_input_open(path.c_str(), kind(qv::file_kinds::kProgramData), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ttstub_input_get_size(h), data.size());
    EXPECT_EQ(ttstub_input_get_filesize(h), static_cast<int64_t>(data.size()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(ttstub_input_get_mtime(h), st.st_mtime);

    // Push-back: nothing before the first byte; after a byte, that byte (or another).
    EXPECT_EQ(ttstub_input_ungetc(h, 'x'), -1);
    EXPECT_EQ(ttstub_input_getc(h), data[0]);
    EXPECT_EQ(ttstub_input_ungetc(h, 'Z'), 'Z');
    EXPECT_EQ(ttstub_input_ungetc(h, 'Y'), -1);  // one byte of push-back
    EXPECT_EQ(ttstub_input_getc(h), 'Z');
    EXPECT_EQ(ttstub_input_seek(h, 0, SEEK_CUR), 1);

    // A block that spans the read-ahead window and then a large direct read.
    std::string block(20000, '\0');
    EXPECT_EQ(ttstub_input_read(h, block.data(), block.size()), 20000);
    EXPECT_EQ(block, data.substr(1, 20000));
    std::string rest(40000, '\0');
    EXPECT_EQ(ttstub_input_read(h, rest.data(), rest.size()), static_cast<ssize_t>(data.size() - 20001));
    EXPECT_EQ(rest.substr(0, data.size() - 20001), data.substr(20001));
    EXPECT_EQ(ttstub_input_getc(h), -1);
    EXPECT_EQ(ttstub_input_read(h, rest.data(), 10), 0);

    // Seeking from the start, the current position and the end.
    EXPECT_EQ(ttstub_input_seek(h, 100, SEEK_SET), 100);
    EXPECT_EQ(ttstub_input_getc(h), data[100]);
    EXPECT_EQ(ttstub_input_seek(h, -50, SEEK_CUR), 51);
    EXPECT_EQ(ttstub_input_getc(h), data[51]);
    EXPECT_EQ(ttstub_input_seek(h, -3, SEEK_END), static_cast<ssize_t>(data.size() - 3));
    EXPECT_EQ(read_all(h), data.substr(data.size() - 3));
    EXPECT_EQ(ttstub_input_seek(h, -1, SEEK_SET), -1);
    EXPECT_EQ(ttstub_input_seek(h, 0, SEEK_CUR), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(ttstub_input_close(h), 0);
}

// After a fork both processes share the kernel's file offsets: each must go on
// reading where it was itself.
TEST_F(BridgeInput, ForkedChildDoesNotMoveTheParentsReadingPosition) {
    qvtest::TempDir dir;
    std::string data;
    for (int k = 0; k < 100000; ++k) data += static_cast<char>(k % 251);
    fs::path path = dir.write("shared.bin", data);
    input_handle* h = ttstub_input_open(path.c_str(), kind(qv::file_kinds::kProgramData), 0);
    ASSERT_NE(h, nullptr);
    std::string head(30000, '\0');
    ASSERT_EQ(ttstub_input_read(h, head.data(), head.size()), 30000);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string got(70000, '\0');
        ssize_t n = ttstub_input_read(h, got.data(), got.size());
        _exit(n == 70000 && got == data.substr(30000) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_all(h), data.substr(30000));
    ttstub_input_close(h);
}

TEST_F(BridgeInput, SearchTakesTheNameThenItsExtensionsAndSkipsDirectories) {
    qvtest::TempDir dir;
    std::string chap = (dir.path() / "chap").string();
    dir.write("chap.tex", "with extension");
    // Only "chap.tex" exists: the default extension finds it.
    input_handle* h = ttstub_input_open(chap.c_str(), kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "with extension");
    ttstub_input_close(h);
    EXPECT_STREQ(last_open, (chap + ".tex").c_str());
    // A directory of the bare name is passed over.
    fs::create_directory(chap);
    h = ttstub_input_open(chap.c_str(), kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "with extension");
    ttstub_input_close(h);
    // A file of the bare name comes first.
    fs::remove(chap);
    dir.write("chap", "bare");
    h = ttstub_input_open(chap.c_str(), kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "bare");
    ttstub_input_close(h);
    EXPECT_STREQ(last_open, chap.c_str());
    // A kind without default extensions tries none.
    std::string only_ext = (dir.path() / "other").string();
    dir.write("other.tex", "x");
    EXPECT_EQ(ttstub_input_open(only_ext.c_str(), kind(qv::file_kinds::kProgramData), 0), nullptr);
    // Names too long for a path are refused, not cut.
    std::string long_name = (dir.path() / std::string(1100, 'n')).string();
    EXPECT_EQ(ttstub_input_open(long_name.c_str(), kind(qv::file_kinds::kTex), 0), nullptr);

    char abspath[8];
    size_t len = std::strlen(last_open);
    std::string copy(len, '\0');
    EXPECT_EQ(ttstub_get_last_input_abspath(copy.data(), len), len);  // no room for a NUL: none written
    EXPECT_EQ(copy, std::string(last_open));
    EXPECT_EQ(ttstub_get_last_input_abspath(abspath, sizeof abspath), len);
    EXPECT_EQ(std::string(abspath, sizeof abspath), std::string(last_open, sizeof abspath));
}

// Names not found locally come from TeX Live, and every lookup leaves a stamp on
// the dependency tape, so a format notices when any file it read changes.
TEST_F(BridgeInput, ProviderFindsWhatTheWorkingDirectoryLacksAndStampsTheTape) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::RunResult where = qvtest::run({"kpsewhich", "plain.tex"});
    ASSERT_TRUE(where.ok());
    std::string expected = where.out.substr(0, where.out.find('\n'));
    testing::internal::CaptureStderr();
    qv::providers::list_texlive_files();
    testing::internal::GetCapturedStderr();

    FILE* tape = std::tmpfile();
    ASSERT_NE(tape, nullptr);
    dependency_tape = tape;
    input_handle* h = ttstub_input_open("plain", kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fs::canonical(last_open), fs::canonical(expected));
    ttstub_input_close(h);
    h = ttstub_input_open("plain.tex", kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    ttstub_input_close(h);
    EXPECT_EQ(ttstub_input_open("no-such-file-anywhere-qv", kind(qv::file_kinds::kTex), 0), nullptr);

    struct stat st;
    ASSERT_EQ(stat(last_open, &st), 0);
    std::string stamp = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
    std::string text = qvtest::stream_text(tape);
    std::fclose(tape);
    std::string missing_plain = text.substr(0, text.find('\n'));
    EXPECT_EQ(missing_plain, "plain");
    EXPECT_NE(text.find("\nplain.tex\n" + stamp + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nno-such-file-anywhere-qv\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nno-such-file-anywhere-qv.tex\n"), std::string::npos) << text;
    // Found twice, stamped twice: once through the extension, once by its full name.
    size_t first = text.find("plain.tex\n" + stamp);
    EXPECT_NE(text.find("plain.tex\n" + stamp, first + 1), std::string::npos) << text;
}

// With a tectonic bundle the bundle's copy is read, and the name it was asked by
// is what the run remembers (the bundle's own path means nothing to the user).
TEST_F(BridgeInput, TectonicBundleServesNamesWithTheirExtensions) {
    qvtest::TempDir tmp;
    tmp.write("bundle/SHA256SUM", "1234  bundle\n");
    tmp.write("bundle/chap.tex", "from the bundle");
    const std::string root = tmp.path().string();
    auto body = [&] {
        qvtest::set_env(qvtest::fake_tectonic_env(root + "/bundle", root + "/tcache", root));
        use_texlive = false;
        use_tectonic = true;
        std::fclose(stderr);  // the provider reports its fetches
        input_handle* h = ttstub_input_open("chap", kind(qv::file_kinds::kTex), 0);
        if (h == nullptr) _exit(2);
        if (read_all(h) != "from the bundle") _exit(3);
        ttstub_input_close(h);
        if (std::string(last_open) != "chap.tex") _exit(4);
        if (ttstub_input_open("absent", kind(qv::file_kinds::kTex), 0) != nullptr) _exit(5);
        _exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// INITEX looks in the format cache first, under the format's companion names.
TEST_F(BridgeInput, InitexPrefersTheFormatCacheCopy) {
    qvtest::TempDir home;
    std::optional<qvtest::ScopedEnv> cache_env;
    if (qv::providers::process_cache_dir().baselen() == 0) {
        cache_env.emplace("XDG_CACHE_HOME", (home.path() / "cache").string());
    }
    format_name = "qv-bridge-test.ini";
    in_initex_mode = true;
    const char* cached = format_path("hyph.tex");
    ASSERT_NE(cached, nullptr);
    std::string cached_path = cached;
    EXPECT_EQ(fs::path(cached_path).filename(), "texlive-b3-qv-bridge-test.ini-hyph.tex");
    qvtest::write_file(cached_path, "from the cache");

    qvtest::TempDir work;
    fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());
    work.write("hyph.tex", "from the working directory");
    input_handle* h = ttstub_input_open("./hyph.tex", kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "from the cache");
    ttstub_input_close(h);
    EXPECT_EQ(std::string(last_open), cached_path);
    // Outside INITEX the working directory's file is read.
    in_initex_mode = false;
    h = ttstub_input_open("./hyph.tex", kind(qv::file_kinds::kTex), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "from the working directory");
    ttstub_input_close(h);

    // The format itself: found in the cache after the name as given; in driver
    // mode only in the cache, never in the working directory or the providers.
    work.write("plain.fmt", "local format");
    std::string fmt_path = format_path(".fmt");
    EXPECT_EQ(ttstub_input_open("absent.fmt", kind(qv::file_kinds::kFormat), 0), nullptr);
    qvtest::write_file(fmt_path, "cached format");
    h = ttstub_input_open("absent.fmt", kind(qv::file_kinds::kFormat), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "cached format");
    ttstub_input_close(h);
    h = ttstub_input_open("plain.fmt", kind(qv::file_kinds::kFormat), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "local format");
    ttstub_input_close(h);
    quarvelle = reinterpret_cast<qvl_client*>(&fmt_path);  // driver mode; the format never asks the driver
    h = ttstub_input_open("plain.fmt", kind(qv::file_kinds::kFormat), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "cached format");
    ttstub_input_close(h);
    EXPECT_EQ(std::string(last_open), fmt_path);
    fs::remove(fmt_path);
    EXPECT_EQ(ttstub_input_open("plain.fmt", kind(qv::file_kinds::kFormat), 0), nullptr);
    quarvelle = nullptr;

    fs::current_path(old_cwd);
    fs::remove(cached_path);
}

TEST_F(BridgeInput, RefusedRequestsStopTheProcess) {
    EXPECT_DEATH(ttstub_input_open("x", kind(qv::file_kinds::kTex), 1), "GZ compression not supported");
    primary_document = nullptr;
    EXPECT_DEATH(ttstub_input_open_primary(), "Document name as not been specified");
}

}  // namespace
