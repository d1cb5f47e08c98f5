// A lualatex document whose Lua writes the words of a full disk on the engine's own
// standard error, as the engine's last line: LuaTeX runs that Lua in its own process, so
// the words must not count as the engine's report of a failed write. The job answers as
// the document deserves, on both of the lualatex kind's routes, with room to spare.
#include <gtest/gtest.h>

#include "jobfixture.h"
#include "owndir.h"

using namespace jobfixture;

namespace {

struct ForgeCase {
    const char* name;
    const char* body;
    bool native;         // straight to lualatex, as after a fallback the session remembers
    const char* reason;  // the answer's reason ("" for a plain ok)
};

constexpr const char* kLuaWords = "\\directlua{io.stderr:write(\"fclose: No space left on device\\string\\n\")}";

TEST(RoomReportSlow, ALuaDocumentCannotForgeTheEnginesReport) {
    REQUIRE_TEX("dvilualatex", "lualatex", "dvipdfmx");
    const ForgeCase cases[] = {
        {"a clean document, DVI route", "Clean.", false, ""},
        {"a clean document, native", "Clean.", true, ""},
        // The failed DVI pass sends the job to lualatex, which fails the same way.
        {"a document with an error", "\\undefinedcommand", false, "auth:latex_error"},
    };
    for (const ForgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        p.write("main.tex",
                std::string("\\documentclass{article}\\begin{document}") + c.body + kLuaWords + "\\end{document}\n");
        auto& cfg = p.config("main.tex", EngineKind::Lualatex);
        cfg.best_effort = false;
        if (c.native) cfg.sticky_cause = vornd::reasons::FallbackCause::HarfbuzzRenderer;
        auto r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->reason ? r->reason->code() : "", c.reason) << (r->errors.empty() ? "" : r->errors[0].message);
        EXPECT_EQ(r->ok, !*c.reason);
        const fs::path tool_log =
            vornd::auth::own_dir(p.build()) / (c.native ? "vornd-lualatex-1.tool.txt" : "vornd-dvilualatex-1.tool.txt");
        EXPECT_NE(qvtest::read_file(tool_log).find("fclose: No space left on device\n"), std::string::npos)
            << "the words did not reach the engine's standard error";
    }
}

}  // namespace
