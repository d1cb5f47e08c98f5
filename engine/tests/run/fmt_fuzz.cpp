// Deterministic mutation fuzzing of format loading. Each damaged format is loaded in a
// child process, which must either load it or stop with a fatal message (exit status
// 1); a signal (a read or write outside a table) fails the loop. Runs as every fuzz
// loop does (qvtest::FuzzLoop: QV_FUZZ_SECONDS, QV_FUZZ_SEED); meant for the sanitizer
// build too, where any stray access ends the child with a report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qvtest/fuzz_rng.h"
#include "qvtest/support.h"
#include "run/fmt_fixture.h"

namespace {

namespace fs = std::filesystem;

using Rng = qvtest::FuzzRng;

// Most damage goes where the loader reads counts, positions and pointers (the
// header, the strings, the memory and its free ring); a load that survives those
// fills the table of equivalents, which takes most of a second.
size_t position(Rng& rng, size_t size, size_t hot) { return rng.below(8) == 0 ? rng.below(size) : rng.below(hot); }

void mutate(std::string& b, Rng& rng, size_t hot) {
    static const uint32_t values[] = {0,          1,          2,          0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xF0000001,
                                      0x3FFFFFFF, 65535,      65536,      4999999,    4999985,    1019,       20,
                                      8941458,    2254338,    35111,      9000,       607};
    if (b.size() < 8) return;
    size_t at = position(rng, b.size() - 4, hot);
    switch (rng.below(5)) {
    case 0:
        b[at] = static_cast<char>(b[at] ^ (1 << rng.below(8)));
        break;
    case 1: {
        uint32_t v = values[rng.below(sizeof values / sizeof values[0])];
        if (rng.below(3) == 0) v += static_cast<uint32_t>(rng.below(9)) - 4;
        at &= ~size_t{3};
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
        break;
    }
    case 2:
        b.resize(position(rng, b.size(), hot));
        break;
    case 3: {
        size_t from = position(rng, b.size() - 64, hot);
        b.replace(at, std::min<size_t>(64, b.size() - at), b, from, 64);
        break;
    }
    default:
        b[at] = static_cast<char>(rng.next());
        break;
    }
}

TEST(FormatFuzz, DamagedFormatsLoadOrStopWithAMessage) {
    qvtest::TempDir dir("qx-fmt-fuzz");
    const std::string seed = qxtest::make_format(dir.path(), "seed",
                                                 "\\catcode`\\{=1 \\catcode`\\}=2 \\def\\a{x}\\font\\f=cmr10 "
                                                 "\\patterns{a1b}\\hyphenation{ab-ab}\\setbox1\\hbox{\\f ab}\\dump\n")
                                 .bytes;
    ASSERT_GT(seed.size(), 1000u);
    // The equivalents begin after the strings and the memory: about the first 300 kB.
    const size_t hot = std::min<size_t>(seed.size(), 300000);
    const fs::path file = dir / "damaged.fmt";
    const fs::path errors = dir / "stderr.txt";

    qvtest::FuzzLoop loop("format", 20261213);
    Rng rng(loop.seed());
    uint64_t loaded = 0, refused = 0;
    while (loop.running()) {
        std::string input = seed;
        const size_t steps = 1 + rng.below(4);
        for (size_t k = 0; k < steps; ++k) mutate(input, rng, hot);
        loop.trying(input);
        qvtest::write_file(file, input);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            qxtest::load_format(file);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << qvtest::read_file(errors);
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << qvtest::read_file(errors);
        if (WEXITSTATUS(status) == 0) {
            ++loaded;
        } else {
            ++refused;
            ASSERT_NE(qvtest::read_file(errors).find("Fatal error, aborting: "), std::string::npos)
                << qvtest::read_file(errors);
        }
    }
    std::printf("format fuzz: %llu loaded, %llu refused\n", static_cast<unsigned long long>(loaded),
                static_cast<unsigned long long>(refused));
}

}  // namespace
