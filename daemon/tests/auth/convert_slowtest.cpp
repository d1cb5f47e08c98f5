// The conversion to PDF against a converter whose output is not whole: no such PDF is
// answered ok, and the last good PDF stays at the path the last reply named, byte for byte.
#include <gtest/gtest.h>

#include "auth/jobfixture.h"
#include "lastpdf.h"
#include "qvtest/support.h"

using namespace jobfixture;
using vornd::reasons::Kind;

namespace {

std::string two_pages(const std::string& words) {
    return "\\documentclass{article}\\begin{document}" + words + "\\newpage Page two.\\end{document}\n";
}

// Each row damages the PDF of a later job as tests/fakes/xdvipdfmx-damaging does; the volume
// has room, so the answer is the converter's error.
TEST(ConvertJob, APdfThatIsNotWholeIsNotAnsweredOkAndTheLastGoodPdfStays) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "qpdf");
    struct Case {
        const char* mode;
        const char* says;  // in the error's message
    };
    const Case cases[] = {
        {"cut", "exited 0 but the PDF it wrote is not whole"},
        {"hole", "exited 0 but the PDF it wrote is not whole"},
        {"page", "1 page where the document has 2"},
        {"fail", "failed (exit 1)"},
    };
    Project p;
    p.write("main.tex", two_pages("The good one."));
    auto& cfg = p.config("main.tex");
    auto good = p.run();
    ASSERT_TRUE(good) << good.error().report();
    ASSERT_TRUE(good->ok);
    ASSERT_TRUE(good->pdf_path);
    const fs::path pdf = *good->pdf_path;
    const std::string good_bytes = qvtest::read_file(pdf);

    p.write("main.tex", two_pages("The damaged one."));
    cfg.xdvipdfmx = qvtest::fakes_dir() / "xdvipdfmx-damaging";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        qvtest::ScopedEnv mode("VORN_FAKE_CONVERT", c.mode);
        auto r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_FALSE(r->ok);
        EXPECT_FALSE(r->pdf_path);
        ASSERT_TRUE(r->reason);
        EXPECT_EQ(r->reason->code(), "auth:convert_error");
        ASSERT_EQ(r->errors.size(), 1u);
        EXPECT_NE(r->errors[0].message.find(c.says), std::string::npos) << r->errors[0].message;
        EXPECT_TRUE(qvtest::read_file(pdf) == good_bytes) << "the last good PDF changed";
        EXPECT_FALSE(fs::exists(vornd::auth::last_pdf_paths(p.build(), "main")[1]));
    }

    // The same converter leaving a whole PDF: taken, and the last one gone.
    qvtest::ScopedEnv whole("VORN_FAKE_CONVERT", "ok");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(pdf_text(pdf), "The damaged one. 1 Page two. 2");
    EXPECT_FALSE(fs::exists(vornd::auth::last_pdf_paths(p.build(), "main")[1]));
}

}  // namespace
