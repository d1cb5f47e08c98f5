/*
 * Turns a line of JSON text into a typed event by its leading tag, and classifies plain text lines
 * by prefix and substring. parse_tex_line checks the syntax and outer shape, then parse_array
 * picks a branch by tag and reads the rest by position through Elems. An Elems reader gives
 * nothing for an absent or wrongly typed element, and the branch decides whether that rejects the
 * message or falls back to a default. The events hold their own copies of strings, so they outlive
 * the parsed array.
 */
#include "project_msg.h"

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vornd::project {

namespace {

using json = nlohmann::json;

// Elements after the tag, read by position.
class Elems {
public:
    // Only a reference is kept, so the array must outlive this reader.
    explicit Elems(const json& a) : a_(a) {}
    // Index 0 is the element after the tag: for ["x",5], at(0) points to 5 and at(1) is null.
    // Positions in the branches below are therefore one less than the JSON index.
    const json* at(std::size_t i) const { return i + 1 < a_.size() ? &a_[i + 1] : nullptr; }
    // A non-negative integer (low 32 or 64 bits kept by the caller).
    std::optional<std::uint64_t> uint(std::size_t i) const {
        const json* v = at(i);
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        // The parser stores non-negative integer literals as unsigned, so a parsed value that gets
        // here is negative and is refused.
        if (v->is_number_integer()) {
            auto x = v->get<std::int64_t>();
            if (x < 0) return std::nullopt;
            return static_cast<std::uint64_t>(x);
        }
        // A whole number written as a float is accepted: 3.0 gives 3, while 3.5 differs from its
        // truncated value and is refused.
        if (v->is_number_float()) {
            double d = v->get<double>();
            if (d < 0 || d != static_cast<double>(static_cast<std::uint64_t>(d)) || d >= 18446744073709551616.0)
                return std::nullopt;
            return static_cast<std::uint64_t>(d);
        }
        return std::nullopt;
    }
    std::optional<std::uint32_t> u32(std::size_t i) const {
        auto v = uint(i);
        if (!v) return std::nullopt;
        // Keeps the low 32 bits without a range check, so 4294967297 reads as 1.
        return static_cast<std::uint32_t>(*v);
    }
    std::optional<double> num(std::size_t i) const {
        const json* v = at(i);
        if (!v || !v->is_number()) return std::nullopt;
        return v->get<double>();
    }
    std::optional<std::string> str(std::size_t i) const {
        const json* v = at(i);
        if (!v || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    }
    // A JSON integer that fits a signed 64-bit value (negative allowed).
    std::optional<std::int64_t> sint(std::size_t i) const {
        const json* v = at(i);
        if (!v) return std::nullopt;
        // is_number_integer is also true for unsigned values, hence the second test; those need
        // the upper bound check below. Floats are refused here, unlike in uint, so 3.0 gives
        // nothing.
        if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return std::nullopt;
    }

private:
    const json& a_;
};

// Requires a non-empty array whose first element is a string, which parse_tex_line has checked.
// Events are built by position, so reordering the fields of a TexEvent struct changes what these
// branches store.
std::optional<TexEvent> parse_array(const json& a) {
    const std::string tag = a[0].get<std::string>();
    Elems e(a);
    using T = TexEvent;
    if (tag == "typeset-started") {
        auto g = e.u32(0);
        if (!g) return std::nullopt;
        // The second element is optional and is passed on as absent rather than as zero.
        return T{T::TypesetStarted{*g, e.u32(1)}};
    }
    if (tag == "typeset-done") {
        auto g = e.u32(0), p = e.u32(1);
        if (!g || !p) return std::nullopt;
        // The status starts as Ok and stays so when the third element is missing or is a word not
        // listed here: ["typeset-done",3,12] gives Ok.
        TypesetStatus st;
        auto s = e.str(2);
        if (s && *s == "halted") {
            st.kind = TypesetStatus::Kind::Halted;
            st.message = e.str(3).value_or("");
        } else if (s && *s == "exited") {
            st.kind = TypesetStatus::Kind::Exited;
        } else if (s && (*s == "file-limit" || *s == "output-limit")) {
            st.kind = *s == "file-limit" ? TypesetStatus::Kind::FileLimit : TypesetStatus::Kind::OutputLimit;
            st.message = e.str(3).value_or("");
        }
        return T{T::TypesetDone{*g, *p, st}};
    }
    if (tag == "window-done") {
        auto g = e.u32(0), p = e.u32(1);
        if (!g || !p) return std::nullopt;
        auto f = e.u32(2), l = e.u32(3);
        std::optional<std::pair<std::uint32_t, std::uint32_t>> w;
        // The pair is set only when both ends are present; a lone end is dropped and the event
        // still goes out.
        if (f && l) w = std::make_pair(*f, *l);
        return T{T::WindowDone{*g, *p, w}};
    }
    if (tag == "changes-seen") {
        auto g = e.u32(0);
        auto s = e.uint(1);
        if (!g || !s) return std::nullopt;
        return T{T::ChangesSeen{*g, *s}};
    }
    if (tag == "typeset-progress") {
        auto g = e.u32(0), p = e.u32(1);
        if (!g || !p) return std::nullopt;
        return T{T::TypesetProgress{*g, *p}};
    }
    if (tag == "render-miss") {
        auto pg = e.u32(0), g = e.u32(1), p = e.u32(2);
        if (!pg || !g || !p) return std::nullopt;
        return T{T::RenderMiss{*pg, *g, *p}};
    }
    if (tag == "page-no-room") {
        auto pg = e.u32(0), g = e.u32(1);
        if (!pg || !g) return std::nullopt;
        return T{T::NoRoom{*pg, *g, e.str(2).value_or("")}};
    }
    if (tag == "page-raster") {
        // Nine counts the tag plus positions 0 to 7. Position 8, the PNG reason, may be absent,
        // and details.png_reason then keeps its default.
        if (a.size() < 9) return std::nullopt;
        auto pg = e.u32(0), g = e.u32(1);
        auto path = e.str(2);
        auto dpi = e.num(5);
        auto w = e.u32(6), h = e.u32(7);
        if (!pg || !g || !path || !dpi || !w || !h) return std::nullopt;
        PageFile f{*pg, *g, *path, {}};
        f.details.width_pt = e.num(3).value_or(0);
        f.details.height_pt = e.num(4).value_or(0);
        f.details.dpi = *dpi;
        f.details.width = *w;
        f.details.height = *h;
        if (auto r = e.str(8)) f.details.png_reason = raster::png_reason_from_engine(*r);
        return T{f};
    }
    if (tag == "page-pdf") {
        // Six counts the tag plus positions 0 to 4. Position 5 is not read, and 6 and 7 default to
        // zero.
        if (a.size() < 6) return std::nullopt;
        auto pg = e.u32(0), g = e.u32(1);
        auto path = e.str(2);
        auto wpt = e.num(3), hpt = e.num(4);
        if (!pg || !g || !path || !wpt || !hpt) return std::nullopt;
        PageFile f{*pg, *g, *path, {}};
        f.details.width_pt = *wpt;
        f.details.height_pt = *hpt;
        // At 72 dots per inch one dot equals one PDF point.
        f.details.dpi = 72.0;
        f.details.image_cap_dpi = e.num(6).value_or(0);
        f.details.flattened = e.u32(7).value_or(0);
        f.details.is_pdf = true;
        return T{f};
    }
    if (tag == "first-changed") {
        auto g = e.u32(0), p = e.u32(1);
        if (!g || !p) return std::nullopt;
        return T{T::FirstChanged{*g, *p}};
    }
    if (tag == "page-dirty") {
        // The page comes first here, whereas "first-changed" sends it second.
        auto p = e.u32(0), g = e.u32(1);
        if (!p || !g) return std::nullopt;
        return T{T::PageDirty{*p, *g}};
    }
    if (tag == "truncate") {
        auto s = e.str(0);
        if (!s) return std::nullopt;
        return T{T::Truncate{*s, e.uint(1).value_or(0)}};
    }
    if (tag == "append") {
        auto s = e.str(0);
        if (!s) return std::nullopt;
        // The message carries the offset before the text, the struct after it:
        // ["append","s",40,"abc"] becomes stream "s", text "abc", offset 40.
        return T{T::Append{*s, e.str(2).value_or(""), e.uint(1).value_or(0)}};
    }
    if (tag == "synctex") {
        std::size_t base = 0;
        std::optional<std::uint64_t> id;
        if (auto first = e.uint(0)) {
            id = first;
            base = 1;
        }
        auto path = e.str(base);
        auto line = e.sint(base + 1);
        if (!path || !line) return std::nullopt;
        return T{T::Synctex{id, *path, *line, e.sint(base + 2).value_or(-1)}};
    }
    if (tag == "synctex-miss") {
        auto id = e.uint(0);
        if (!id) return std::nullopt;
        return T{T::SynctexMiss{*id}};
    }
    if (tag == "figure-dropped" || tag == "font-dropped") {
        auto g = e.u32(0), p = e.u32(1);
        auto n = e.str(2);
        if (!g || !p || !n) return std::nullopt;
        return T{T::Dropped{*g, *p, *n, e.str(3).value_or("unknown"), tag == "font-dropped"}};
    }
    if (tag == "pk-ready") {
        auto g = e.u32(0);
        if (!g) return std::nullopt;
        return T{T::PkReady{*g}};
    }
    if (tag == "engine-group") {
        auto g = e.u32(0);
        if (!g) return std::nullopt;
        return T{T::EngineGroup{*g}};
    }
    if (tag == "figure-conversion") {
        auto g = e.u32(0), ms = e.u32(1);
        if (!g || !ms) return std::nullopt;
        return T{T::FigureConversion{*g, *ms}};
    }
    // An unlisted tag still yields an event, so a caller can tell it from a malformed message,
    // which yields nothing.
    return T{T::Unknown{tag}};
}

// substr clamps the length, so a line shorter than the prefix compares unequal instead of
// throwing.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

}  // namespace

std::optional<TexEvent> parse_tex_line(std::string_view line) {
    // With exceptions turned off, bad JSON comes back as a discarded value, tested first on the
    // next line; the emptiness test must also precede v[0].
    json v = json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_array() || v.empty() || !v[0].is_string()) return std::nullopt;
    return parse_array(v);
}

std::string_view halt_cause(std::string_view m) {
    static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
        {"terminal input forbidden", "terminal_input"},
        {"halted on overflow", "capacity_exceeded"},
        {"failed to open input file", "missing_input"},
        {"halted after 100 potentially-recoverable errors", "error_limit"},
        {"halted on confusion", "internal_error"},
        {"halted on potentially-recoverable error", "halt_on_error"},
    };
    // The first matching prefix wins. No prefix here begins another, so their order does not
    // matter now, but a new rule could change that. The returned view refers to a string literal
    // and does not depend on the message's lifetime.
    for (const auto& [prefix, cause] : kRules)
        if (starts(m, prefix)) return cause;
    return "fatal_error";
}

int fence_line_level(std::string_view line, std::set<std::string>& seen) {
    // Five is the length of "[pk] ", the shortest prefix tested below.
    if (line.size() < 5) return 0;
    // Compares whole lines, so two that differ in one character each count as new. Calling it
    // records the line, so call it only where a repeat should be silenced.
    auto first_time = [&] { return seen.insert(std::string(line)).second; };
    // These lines are not recorded and keep their level on each repeat; one with neither phrase
    // ends at level 0.
    if (starts(line, "[raster] page ")) {
        if (has(line, "PNG instead")) return 2;
        if (has(line, "images softer than the session's")) return 1;
    }
    if (starts(line, "dvi_exec_xdvglyphs: font ")) return first_time() ? 2 : 0;
    if (starts(line, "[pk] ")) {
        if (!first_time()) return 0;
        return has(line, ": unavailable") ? 2 : 1;
    }
    if (starts(line, "[fence]")) {
        // These checks come before first_time, so such lines never enter the set. A line matching
        // both this test and the next gets 0.
        if (has(line, "placing fence") || has(line, "tilehits=")) return 0;
        if (has(line, "pdfium loaded") || has(line, "eps converted and fenced")) return 1;
        return first_time() ? 2 : 0;
    }
    return 0;
}

}  // namespace vornd::project
