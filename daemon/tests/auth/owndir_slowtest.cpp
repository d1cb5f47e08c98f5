// The daemon's own folder beside the build folder, with real jobs against TeX Live: a
// link planted between two jobs at one of its files, at one of its folders or in its
// place (as a LuaTeX document's lfs.link makes one) never takes a write of the job's
// outside the mirror, and the job is ok.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "auth/jobfixture.h"
#include "owndir.h"
#include "qvtest/support.h"

using namespace jobfixture;

namespace {

// The names in a folder, and the bytes of its files.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = e.is_regular_file() ? qvtest::read_file(e.path()) : "(not a file)";
    return out;
}

TEST(OwnDirSlow, ALinkPlantedInTheDaemonsFolderBetweenJobsTakesNoWriteOutside) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    using Plant = std::function<void(const fs::path& own, const fs::path& outside)>;
    auto link_at = [](const char* name) -> Plant {
        return [name](const fs::path& own, const fs::path& outside) {
            fs::remove_all(own / name);
            fs::create_symlink(outside / "target", own / name);
        };
    };
    auto folder_link_at = [](const char* name) -> Plant {
        return [name](const fs::path& own, const fs::path& outside) {
            fs::remove_all(own / name);
            fs::create_directory_symlink(outside, own / name);
        };
    };
    const struct Row {
        const char* name;
        const char* root;  // the root file, in a subfolder for the project-root image
        Plant plant;
    } rows[] = {
        {"a link at the engine's tool log", "main.tex", link_at("vornd-xelatex-1.tool.txt")},
        {"a link at the converter's tool log", "main.tex", link_at("vornd-xdvipdfmx.tool.txt")},
        {"a link at the converter's PDF", "main.tex", link_at("job/vornd-new.pdf")},
        {"a link at the image file being copied", "paper/main.tex", link_at("image.copying")},
        {"a second name of an outside file at the engine's tool log", "main.tex",
         [](const fs::path& own, const fs::path& outside) {
             fs::remove(own / "vornd-xelatex-1.tool.txt");
             fs::create_hard_link(outside / "target", own / "vornd-xelatex-1.tool.txt");
         }},
        {"a link in place of the job's folder", "main.tex", folder_link_at("job")},
        {"a link in place of the daemon's folder", "main.tex",
         [](const fs::path& own, const fs::path& outside) {
             fs::remove_all(own);
             fs::create_directory_symlink(outside, own);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p;
        const fs::path outside = p.dir / "outside";
        fs::create_directories(outside);
        qvtest::write_file(outside / "target", "outside bytes\n");
        p.write("shared.tex", "Shared text.\n");
        p.write(row.root, "\\documentclass{article}\\begin{document}Hello \\input{shared}\\end{document}\n");
        p.config(row.root);
        auto first = p.run();
        ASSERT_TRUE(first) << first.error().report();
        ASSERT_TRUE(first->ok);
        const fs::path own = vornd::auth::own_dir(p.build());
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(own)));
        row.plant(own, outside);
        // An edit, so that the project-root image copies its file again.
        p.write("shared.tex", "Shared text, edited.\n");
        auto next = p.run();
        ASSERT_TRUE(next) << next.error().report();
        EXPECT_TRUE(next->ok) << (next->reason ? next->reason->code() : "");
        ASSERT_TRUE(next->pdf_path);
        EXPECT_EQ(pdf_text(*next->pdf_path), "Hello Shared text, edited. 1");
        EXPECT_EQ(listing(outside), (std::map<std::string, std::string>{{"target", "outside bytes\n"}}));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(own)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / "vornd-xelatex-1.tool.txt")));
    }
}

}  // namespace
