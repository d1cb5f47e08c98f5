// The auxiliary file family: membership, listing order, the checksum's exact bytes,
// \openout names, comparing and publishing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "family.h"
#include "logtext.h"
#include "pathx.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::publish;

// The folder opened as the publishing steps take it.
vornd::pathx::Dir opened(const fs::path& p) { return vornd::pathx::real_dir_below(p.parent_path(), p).value(); }

TEST(Fnv, KnownVectors) {
    EXPECT_EQ(hex16(fnv1a64("")), "cbf29ce484222325");
    EXPECT_EQ(hex16(fnv1a64("a")), "af63dc4c8601ec8c");
    EXPECT_EQ(hex16(0x1), "0000000000000001");
}

TEST(Family, Membership) {
    const std::map<std::string, bool> cases = {
        {"x.glsdefs", true}, {"x.run.xml", true}, {"main.aux", true}, {"a.bcf", true}, {".aux", true},
        {"x.AUX", false},    {"x.xml", false},    {"aux", false},     {"x.aux.vornd-tmp.1a2b", false},
        {"x.tex", false},    {"bbl", false}};
    for (const auto& [name, in] : cases) EXPECT_EQ(is_aux_family(name), in) << name;
}

TEST(Family, ChecksumOfKnownFamily) {
    qvtest::TempDir d("fam");
    d.write("main.aux", "\\relax\n");
    d.write("main.tex", "not part of it");
    EXPECT_EQ(hex16(family_checksum(d.path())), "a43bebb805fd1efd");
    qvtest::TempDir empty("fam");
    empty.write("main.tex", "x");
    EXPECT_EQ(family_checksum(empty.path()), 0xcbf29ce484222325ull);
}

TEST(Family, ListsSubfoldersInComponentOrderAndSkipsLinks) {
    qvtest::TempDir d("fam");
    // Byte order of whole strings would put "a-b.aux" before "a/x.aux" ('-' < '/');
    // component order compares "a" with "a-b.aux" first.
    d.write("a/x.aux", "");
    d.write("a-b.aux", "");
    d.write("chapters/intro.aux", "");
    d.write("main.toc", "");
    fs::create_directory_symlink(d / "chapters", d / "linked");
    fs::create_symlink(d / "main.toc", d / "link.toc");
    auto files = family_files(d.path());
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.generic_string());
    EXPECT_EQ(names, (std::vector<std::string>{"a/x.aux", "a-b.aux", "chapters/intro.aux", "main.toc"}));
}

TEST(Family, ChecksumSeesNamesBytesAndUnreadableFiles) {
    qvtest::TempDir a("fam"), b("fam");
    a.write("m.aux", "x");
    a.write("m.toc", "y");
    b.write("m.aux", "x");
    b.write("m.toc", "y");
    const auto base = family_checksum(a.path());
    EXPECT_EQ(base, family_checksum(b.path()));
    b.write("m.toc", "z");
    EXPECT_NE(base, family_checksum(b.path()));
    fs::rename(b / "m.toc", b / "n.toc");
    b.write("n.toc", "y");
    EXPECT_NE(base, family_checksum(b.path()));
}

// An unreadable file adds its name alone, a readable one its name and its bytes: an
// unreadable file differs from a readable one of the same bytes, an empty one among them.
// As an ordinary user, whom the file's mode keeps out (root reads it all the same): the
// test first makes sure the file cannot be read.
TEST(Family, UnreadableAndEmptyFilesDiffer) {
    int compared = 0;
    const std::string why = qvtest::as_ordinary_user([&](const fs::path& home) {
        for (const std::string bytes : {"", "secret"}) {
            SCOPED_TRACE(bytes.empty() ? "empty" : "of some bytes");
            const std::string row = std::to_string(compared);
            const fs::path readable = home / ("r" + row), unreadable = home / ("u" + row);
            fs::create_directory(readable);
            fs::create_directory(unreadable);
            qvtest::write_file(readable / "m.aux", bytes);
            qvtest::write_file(unreadable / "m.aux", bytes);
            ASSERT_EQ(::chmod((unreadable / "m.aux").c_str(), 0), 0);
            const int fd = ::open((unreadable / "m.aux").c_str(), O_RDONLY | O_CLOEXEC);
            const int err = errno;
            if (fd >= 0) ::close(fd);
            ASSERT_LT(fd, 0) << "the file can be read";
            ASSERT_EQ(err, EACCES) << std::strerror(err);
            EXPECT_NE(family_checksum(readable), family_checksum(unreadable));
            Fnv64 name_alone;
            name_alone.update(std::string_view("m.aux\0", 6));
            EXPECT_EQ(family_checksum(unreadable), name_alone.value());
            ++compared;
        }
    });
    if (!why.empty()) QVTEST_SKIP_NEEDS_ROOT("an ordinary user's rights (" << why << ")");
    EXPECT_EQ(compared, 2);
}

// A fake of the project's staged view: the files open in the driver with staged content.
class FakeView : public StagedView {
public:
    fs::path mirror;
    std::map<std::string, std::string> staged;
    fs::path mirror_dir() const override { return mirror; }
    std::optional<std::string> staged_open(std::string_view rel) const override {
        auto it = staged.find(std::string(rel));
        if (it == staged.end()) return std::nullopt;
        return it->second;
    }
};

TEST(Family, ChecksumAsThePreviewSeesIt) {
    qvtest::TempDir m("mirror");
    m.write(".vornd/build/main.aux", "\\relax\n");
    FakeView v;
    v.mirror = m.path();
    const fs::path build = m / ".vornd/build";
    // Only the published copy exists: the same checksum as the folder's own.
    EXPECT_EQ(hex16(family_checksum_with(build, v, "")), "a43bebb805fd1efd");
    // A staged copy open in the driver shadows it.
    v.staged[".vornd/build/main.aux"] = "\\relax\n\\bibcite{k}{1}\n";
    EXPECT_NE(family_checksum_with(build, v, ""), family_checksum(build));
    // A project file of the same name is found first: its bytes count, the published ones not.
    m.write("main.aux", "\\relax\n\\bibcite{k}{2}\n");
    const auto with_project_file = family_checksum_with(build, v, "");
    qvtest::TempDir same("same");
    same.write("main.aux", "\\relax\n\\bibcite{k}{2}\n");
    EXPECT_EQ(with_project_file, family_checksum(same.path()));
    v.staged["main.aux"] = "\\relax\n";
    EXPECT_EQ(hex16(family_checksum_with(build, v, "")), "a43bebb805fd1efd");
    // A family the preview cannot find at all: the names alone.
    qvtest::TempDir elsewhere("elsewhere");
    elsewhere.write("other.aux", "x");
    Fnv64 h;
    h.update(std::string_view("other.aux\0", 10));
    EXPECT_EQ(family_checksum_with(elsewhere.path(), v, ""), h.value());
}

TEST(Family, OpenoutNames) {
    const std::string log =
        "\\openout1 = `chap1.aux'.\r\n"
        "\\openout2 = chap1.aux\n"
        "\\openout3 = `./notes.nlo'.\n"
        "\\openout4 = \"answers.tex\"\n"
        "\\openout5 = ./\n"
        "\\openout6=nospace.aux\n"
        "\\openout7 = `main.ist'.\n";
    const auto names = logtext::facts_of(log).openouts;
    EXPECT_EQ(names, (std::vector<std::string>{"chap1.aux", "notes.nlo", "answers.tex", "main.ist"}));
    EXPECT_EQ(unpublished_of(names), (std::vector<std::string>{"answers.tex"}));
}

TEST(Family, DiffDestinationOnlyAndPublish) {
    qvtest::TempDir src("src"), dst("dst");
    src.write("main.aux", "new");
    src.write("main.toc", "same");
    src.write("sub/c.aux", "sub");
    dst.write("main.aux", "old");
    dst.write("main.toc", "same");
    dst.write("old.toc", "stale");
    auto changed = diff_family(src.path(), dst.path());
    ASSERT_EQ(changed, (std::vector<fs::path>{"main.aux", "sub/c.aux"}));
    EXPECT_EQ(dst_only_family(src.path(), dst.path()), (std::vector<fs::path>{"old.toc"}));
    EXPECT_TRUE(dst_only_family(src.path(), src.path()).empty());

    ASSERT_TRUE(publish_files(src.path(), opened(dst.path()), changed));
    EXPECT_EQ(qvtest::read_file(dst / "main.aux"), "new");
    EXPECT_EQ(qvtest::read_file(dst / "sub/c.aux"), "sub");
    EXPECT_TRUE(diff_family(src.path(), dst.path()).empty());
    for (auto& e : fs::recursive_directory_iterator(dst.path()))
        EXPECT_EQ(e.path().native().find("vornd-tmp"), std::string::npos) << e.path();
}

// A reader of the published folder sees each family file old or new, never in between.
TEST(Family, ReadersNeverSeeAHalfPublishedFile) {
    qvtest::TempDir a("a"), b("b"), dst("dst");
    const std::string big_a(1 << 20, 'a'), big_b(1 << 20, 'b');
    a.write("main.aux", big_a);
    b.write("main.aux", big_b);
    ASSERT_TRUE(publish_files(a.path(), opened(dst.path()), {"main.aux"}));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            std::string got = qvtest::read_file(dst / "main.aux");
            if (got != big_a && got != big_b) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(publish_files(i % 2 ? a.path() : b.path(), opened(dst.path()), {"main.aux"}));
    while (reads < 5) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(Family, PublishFailuresNameTheStepAndLeaveNoTemporary) {
    qvtest::TempDir src("src"), dst("dst");
    src.write("a.aux", "x");
    // The destination is a folder: the rename fails and its temporary file is removed.
    fs::create_directories(dst / "a.aux" / "inner");
    auto st = publish_files(src.path(), opened(dst.path()), {"a.aux"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("renaming ")) << st.error().message();
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(dst.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
    // A missing source.
    auto st2 = publish_files(src.path(), opened(dst.path()), {"missing.aux"});
    ASSERT_FALSE(st2);
    EXPECT_TRUE(st2.error().message().starts_with("reading \"")) << st2.error().message();
    // A parent that is a file.
    src.write("p/q.aux", "x");
    qvtest::write_file(dst / "p", "file");
    auto st3 = publish_files(src.path(), opened(dst.path()), {"p/q.aux"});
    ASSERT_FALSE(st3);
    EXPECT_TRUE(st3.error().message().starts_with("creating \"")) << st3.error().message();
}

}  // namespace
