// The host-protocol reference, docs/protocol.md, against the daemon's own tables: every
// op, every event and every reason code has its entry there (`name` in a heading or in
// the first cell of a table row), so a new one cannot go undocumented without this test
// failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "qvtest/support.h"
#include "reasons.h"

using namespace vornd;

namespace {

// The `quoted` names where the reference defines something: in a heading, or in the
// first cell of a table row (a mention elsewhere documents nothing).
std::set<std::string> documented_names() {
    std::set<std::string> names;
    std::istringstream in(qvtest::read_file(qvtest::source_dir() / "docs" / "protocol.md"));
    for (std::string line; std::getline(in, line);) {
        std::string_view defining = line;
        if (line.starts_with("|"))
            defining = defining.substr(0, line.find('|', 1));
        else if (!line.starts_with("#"))
            continue;
        for (std::size_t open = defining.find('`'); open != std::string_view::npos;) {
            std::size_t close = defining.find('`', open + 1);
            if (close == std::string_view::npos) break;
            names.emplace(defining.substr(open + 1, close - open - 1));
            open = defining.find('`', close + 1);
        }
    }
    return names;
}

template <class Names>
std::vector<std::string> missing(const std::set<std::string>& documented, const Names& names) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (!documented.count(std::string(n))) out.emplace_back(n);
    return out;
}

}  // namespace

TEST(ProtocolReference, NamesEveryOpEventAndReasonCode) {
    const std::set<std::string> documented = documented_names();
    ASSERT_FALSE(documented.empty()) << "docs/protocol.md defines no `name`";

    EXPECT_EQ(missing(documented, protocol::op_names()), std::vector<std::string>{}) << "ops not in docs/protocol.md";
    EXPECT_EQ(missing(documented, protocol::event_names()), std::vector<std::string>{})
        << "events not in docs/protocol.md";

    // A code with a variable last part is written with a placeholder
    // (`auth:tool_missing:<tool>`), but an engine-mode fallback is written once per cause.
    std::vector<std::string> undocumented;
    for (int k = 0; k < reasons::kReasonCount; ++k) {
        const auto kind = static_cast<reasons::Kind>(k);
        if (kind == reasons::Kind::AuthEngineModeFallback) continue;
        const std::string code(reasons::code_text(kind));
        const bool found =
            code.ends_with(":")
                ? std::any_of(documented.begin(), documented.end(),
                              [&](const std::string& n) { return n.starts_with(code + "<") && n.ends_with(">"); })
                : documented.count(code) > 0;
        if (!found) undocumented.push_back(code);
    }
    for (int c = 0; c < reasons::kFallbackCauseCount; ++c) {
        const auto cause = *reasons::fallback_cause_from_index(static_cast<std::uint8_t>(c));
        const std::string code = reasons::Reason::engine_mode_fallback(cause).code();
        if (!documented.count(code)) undocumented.push_back(code);
    }
    EXPECT_EQ(undocumented, std::vector<std::string>{}) << "reason codes not in docs/protocol.md";
}
