/*
 * Turns input lines into typed ops and builds the JSON of outgoing events. parse_line checks the
 * JSON, finds the op's name and hands the object to read_op, which uses the name's position in
 * op_names as the index into the Op::Kind variant. The members_of list of that record binds JSON
 * members to its fields, and the read_value overload for each field's type checks and stores the
 * value. Reading stops at the first fault, whose text is passed up to the caller. The as_ readers
 * are lenient instead: a member that is absent or of the wrong type gives nullopt.
 */
#include "protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "protocol_json.h"
#include "text.h"

namespace vornd::protocol {

namespace {

using Fault = std::optional<std::string>;

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // Keeps a whole number recognizable as a float: 3 becomes "3.0", while a text with an exponent
    // stays as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// How a value shows in a type fault: "integer `7`", "string \"x\"", "map".
std::string found_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case json::value_t::string: return "string " + text::quoted(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// For the number 7 where text is wanted: "invalid type: integer `7`, expected a string".
std::string type_fault(const json& v, std::string_view expected) {
    return "invalid type: " + found_text(v) + ", expected " + std::string(expected);
}

// One JSON member and the closure that stores it. The closure refers to a field of the record
// being filled, so a list of members must not outlive that record.
struct Member {
    const char* name;
    bool required;
    std::function<Fault(const json&)> read;
};

// Walks the members in byte order of their names (the order the reader keeps), reads
// the known ones, then reports the first required member that was absent.
Fault read_record(const json& obj, const std::vector<Member>& members) {
    // The value must already be known to be an object, since get_ref throws on another type;
    // read_struct and read_as test that first.
    std::vector<bool> present(members.size(), false);
    // Keys that match no member are passed over. Since values are read before absences are
    // checked, a bad value wins over a missing member: a render op with "op_id": 5 and no page
    // reports the type of op_id.
    for (const auto& [key, value] : obj.get_ref<const json::object_t&>()) {
        for (std::size_t k = 0; k < members.size(); ++k) {
            if (key != members[k].name) continue;
            present[k] = true;
            if (Fault f = members[k].read(value)) return f;
            break;
        }
    }
    // Absent members are reported in list order, not in key order: an empty stage object names
    // op_id, though files sorts first.
    for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].required && !present[k]) return "missing field `" + std::string(members[k].name) + "`";
    return std::nullopt;
}

Fault read_value(const json& v, std::string& out) {
    if (!v.is_string()) return type_fault(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

Fault read_value(const json& v, std::uint64_t& out) {
    // is_number_integer is also true for unsigned values, so this test has to come first. What
    // reaches the next one is stored as signed and is refused as out of range, while a float such
    // as 3.0 gets a type fault.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return std::nullopt;
    }
    if (v.is_number_integer()) return "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64";
    return type_fault(v, "u64");
}

Fault read_value(const json& v, std::uint32_t& out) {
    // The range is tested on the 64-bit value, before the cast could cut it: 4294967296 is refused
    // rather than read as 0.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return std::nullopt;
    }
    if (v.is_number_unsigned()) return "invalid value: integer `" + std::to_string(v.get<std::uint64_t>()) + "`, expected u32";
    if (v.is_number_integer()) return "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u32";
    return type_fault(v, "u32");
}

Fault read_value(const json& v, double& out) {
    // Integers are accepted too, so 300 reads as 300.0.
    if (!v.is_number()) return type_fault(v, "f64");
    out = v.get<double>();
    return std::nullopt;
}

Fault read_value(const json& v, bool& out) {
    if (!v.is_boolean()) return type_fault(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

Fault read_value(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return type_fault(v, "a sequence");
    out.clear();
    for (const auto& e : v) {
        std::string s;
        // A bad element ends the whole list. The elements stored so far stay in out, but read_as
        // discards the record on a fault.
        if (Fault f = read_value(e, s)) return f;
        out.push_back(std::move(s));
    }
    return std::nullopt;
}

// Declared ahead because read_struct calls them for nested records before their definitions
// appear.
std::vector<Member> members_of(StageFile& r);
std::vector<Member> members_of(ActivePos& r);
std::vector<Member> members_of(OpenOptions& r);
std::vector<Member> members_of(RasterOptions& r);

template <class R>
Fault read_struct(const json& v, R& out, std::string_view struct_name) {
    // The struct name serves only the fault text, as in "expected struct ActivePos".
    if (!v.is_object()) return type_fault(v, "struct " + std::string(struct_name));
    return read_record(v, members_of(out));
}

Fault read_value(const json& v, StageFile& out) { return read_struct(v, out, "StageFile"); }
Fault read_value(const json& v, ActivePos& out) { return read_struct(v, out, "ActivePos"); }
Fault read_value(const json& v, OpenOptions& out) { return read_struct(v, out, "OpenOptions"); }
Fault read_value(const json& v, RasterOptions& out) { return read_struct(v, out, "RasterOptions"); }

Fault read_value(const json& v, std::vector<StageFile>& out) {
    if (!v.is_array()) return type_fault(v, "a sequence");
    out.clear();
    for (const auto& e : v) {
        StageFile f;
        if (Fault fault = read_value(e, f)) return fault;
        out.push_back(std::move(f));
    }
    return std::nullopt;
}

// Optional members: null stands for "not given".
template <class T>
Fault read_value(const json& v, std::optional<T>& out) {
    // An explicit null also clears a value the field held before, which an absent member would
    // leave alone.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Read into a temporary so that a fault leaves out unchanged.
    T t{};
    if (Fault f = read_value(v, t)) return f;
    out = std::move(t);
    return std::nullopt;
}

// Presence is all that req and opt decide. Whether null is accepted depends on the field's type:
// an opt member whose field is not a std::optional still refuses it.
template <class T>
Member req(const char* name, T& field) {
    return {name, true, [&field](const json& v) { return read_value(v, field); }};
}
template <class T>
Member opt(const char* name, T& field) {
    return {name, false, [&field](const json& v) { return read_value(v, field); }};
}

std::vector<Member> members_of(StageFile& r) { return {req("path", r.path), opt("text", r.text), opt("base64", r.base64)}; }
std::vector<Member> members_of(ActivePos& r) { return {req("path", r.path), req("line", r.line)}; }
std::vector<Member> members_of(OpenOptions& r) { return {opt("raster", r.raster), opt("epoch", r.epoch)}; }
std::vector<Member> members_of(RasterOptions& r) {
    return {opt("format", r.format), opt("dpi", r.dpi), opt("page_reasons", r.page_reasons),
            opt("flatten_figures", r.flatten_figures)};
}

// The "op" member itself is in none of these lists, so read_record passes over it. A new member
// must be added to its record's list, or it is silently ignored.
std::vector<Member> members_of(Hello& r) { return {req("op_id", r.op_id), req("protocol", r.protocol), opt("client", r.client)}; }
std::vector<Member> members_of(Open& r) {
    return {req("op_id", r.op_id), req("project_id", r.project_id), req("root", r.root), opt("engine", r.engine),
            opt("options", r.options)};
}
std::vector<Member> members_of(Stage& r) { return {req("op_id", r.op_id), opt("clean", r.clean), req("files", r.files)}; }
std::vector<Member> members_of(Compile& r) {
    return {req("op_id", r.op_id), req("edit_id", r.edit_id), opt("wait", r.wait), opt("changed", r.changed),
            opt("active", r.active)};
}
std::vector<Member> members_of(SynctexForward& r) { return {req("op_id", r.op_id), req("path", r.path), req("line", r.line)}; }
std::vector<Member> members_of(SynctexInverse& r) {
    return {req("op_id", r.op_id), req("page", r.page), req("x", r.x), req("y", r.y), opt("source", r.source)};
}
std::vector<Member> members_of(View& r) { return {req("op_id", r.op_id), req("first", r.first), req("last", r.last)}; }
std::vector<Member> members_of(Render& r) { return {req("op_id", r.op_id), req("page", r.page)}; }
std::vector<Member> members_of(SetRaster& r) { return {req("op_id", r.op_id), opt("format", r.format), opt("dpi", r.dpi)}; }
std::vector<Member> members_of(Cancel& r) { return {req("op_id", r.op_id), req("scope", r.scope), opt("edit_id", r.edit_id)}; }
std::vector<Member> members_of(Status& r) { return {req("op_id", r.op_id)}; }
std::vector<Member> members_of(ViewerJoined& r) { return {req("op_id", r.op_id)}; }
std::vector<Member> members_of(BootstrapTl& r) {
    return {req("op_id", r.op_id), opt("scheme", r.scheme), opt("packages", r.packages)};
}
std::vector<Member> members_of(Close& r) { return {req("op_id", r.op_id)}; }

template <class T>
std::variant<Op, std::string> read_as(const json& v) {
    // Optional members that are absent keep the record's defaults. The member list is a temporary
    // that is gone before rec is moved from, so no closure is left pointing at it.
    T rec;
    if (!v.is_object()) return type_fault(v, "a map");
    if (Fault f = read_record(v, members_of(rec))) return *f;
    return Op{std::move(rec)};
}

template <std::size_t... I>
std::variant<Op, std::string> read_by_index(std::size_t index, const json& v, std::index_sequence<I...>) {
    using Reader = std::variant<Op, std::string> (*)(const json&);
    // One reader for each alternative of Op::Kind, in variant order, so an index known only at run
    // time can choose a type fixed at compile time. The index must be below the number of
    // alternatives.
    static constexpr Reader readers[] = {&read_as<std::variant_alternative_t<I, Op::Kind>>...};
    return readers[index](v);
}

bool is_unicode_ws(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

const std::vector<std::string_view>& op_names() {
    // The order must be that of the alternatives in Op::Kind, because Op::name goes from index to
    // name and read_op from name to index. A swapped pair would read one op's members into another
    // op's record.
    static const std::vector<std::string_view> names = {
        "hello", "open",   "stage",      "compile", "synctex_forward", "synctex_inverse", "view",
        "render", "set_raster", "cancel", "status",  "viewer_joined",   "bootstrap_tl",    "close"};
    return names;
}

namespace {
constexpr std::array<std::string_view, 20> kEventNames = {
    "done",
    "start",
    "open_progress",
    "page",
    "page_dirty",
    "page_count",
    "log",
    "render_held",
    "protocol_error",
    "auth_start",
    "auth_progress",
    "auth_done",
    "auth_failed",
    "baseline_refreshed",
    "pkg",
    "stream_start",
    "stream_page",
    "stream_done",
    "tl_bootstrap",
    "prebake",
};
// Catches an entry added on one side only. It cannot see two names in the wrong order, and
// event_name relies on each name standing at its enumerator's position.
static_assert(kEventNames.size() == static_cast<std::size_t>(Event::Prebake) + 1);
}  // namespace

std::string_view event_name(Event e) { return kEventNames[static_cast<std::size_t>(e)]; }

std::span<const std::string_view> event_names() { return kEventNames; }

bool is_op_name(std::string_view name) {
    for (auto n : op_names())
        if (n == name) return true;
    return false;
}

const std::string& Op::op_id() const {
    // Each op record therefore needs a std::string op_id. The reference points into this Op and
    // lives no longer than it does.
    return std::visit([](const auto& r) -> const std::string& { return r.op_id; }, kind);
}

std::string_view Op::name() const { return op_names()[kind.index()]; }

std::variant<Op, std::string> read_op(std::string_view name, const json& v) {
    const auto& names = op_names();
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return read_by_index(k, v, std::make_index_sequence<std::variant_size_v<Op::Kind>>{});
    return "unknown op " + text::quoted(name);
}

ParsedLine parse_line(std::string_view line) {
    auto parsed = read_json_strict(line);
    // A line that does not parse gives no op id, so this rejection cannot be tied to an op.
    if (auto* fault = std::get_if<JsonFault>(&parsed)) return Rejected{"not valid JSON: " + fault->describe(), std::nullopt};
    const json& v = std::get<json>(parsed);
    // Read leniently before the op itself, so that a rejection can still name the op when another
    // member is faulty.
    std::optional<std::string> op_id = as_string(v, "op_id");
    std::optional<std::string> name = as_string(v, "op");
    // Unknown names are sorted out here and become UnknownOp rather than a Rejected carrying
    // read_op's text.
    if (v.is_object() && name && is_op_name(*name)) {
        auto r = read_op(*name, v);
        if (auto* op = std::get_if<Op>(&r)) return std::move(*op);
        return Rejected{"invalid " + *name + " op: " + std::get<std::string>(r), std::move(op_id)};
    }
    // Also reached by valid JSON that is no object and by an "op" that is no string. The name is
    // then empty and unknown_op_message shows "<missing>".
    return UnknownOp{std::move(name), std::move(op_id)};
}

std::string unknown_op_message(const std::optional<std::string>& name) {
    return "unknown op " + text::quoted(name ? std::string_view(*name) : std::string_view("<missing>"));
}

std::string plain_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation can be long: 1e300 takes 301 digits and 5e-324 takes 326 characters, so the
    // buffer leaves room to spare.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::variant<double, std::string> check_raster_dpi(double dpi) {
    constexpr double kMax = 2400;
    // The upper bound applies before rounding, so 2400.3 is refused although it would round to
    // 2400. NaN and the infinities are refused here as well.
    if (std::isfinite(dpi) && dpi <= kMax) {
        double rounded = std::round(dpi);
        // std::round takes halves away from zero: 0.5 becomes 1 and passes, 0.4 becomes 0 and is
        // refused, as are negative values. The caller gets the rounded number.
        if (rounded >= 1) return rounded;
    }
    return "dpi " + plain_decimal(dpi) + " outside 0.5..=2400 (rounded to an integer, 1..=2400)";
}

std::string_view trim_unicode_ws(std::string_view s) {
    // Decodes the code point at i (its length in n); bytes that are not UTF-8 decode as
    // U+FFFD, which is no white space.
    auto decode_at = [&](std::size_t i, std::size_t& n) -> std::uint32_t {
        n = text::utf8_sequence_length(s, i);
        // Length 0 means no valid sequence starts here. Counting it as one byte keeps both loops
        // moving.
        if (n == 0) return n = 1, 0xFFFD;
        unsigned char c = s[i];
        if (n == 1) return c;
        // The mask keeps the payload bits of the lead byte. For E3 80 80, n is 3 and 0xE3 & 0x0F
        // gives 3; two shifts by six bits then give U+3000, which is white space.
        std::uint32_t cp = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        return cp;
    };
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t n;
        if (!is_unicode_ws(decode_at(b, n))) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Walks back over continuation bytes to the lead byte of the last character, but never
        // before b.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n;
        // The decoded character must end exactly at e. In a text ending in a space and a stray
        // 0x80, the walk back lands on the space, whose single byte ends too early, so nothing is
        // trimmed.
        if (!is_unicode_ws(decode_at(start, n)) || start + n != e) break;
        e = start;
    }
    // The result is a view into the caller's text, empty when all of it was white space.
    return s.substr(b, e - b);
}

std::optional<std::uint32_t> as_u32(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;  // signed or unsigned
    // Negatives must go before the unsigned read below, which would turn -1 into
    // 18446744073709551615.
    if (it->is_number_unsigned() ? false : it->get<std::int64_t>() < 0) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint64_t> as_u64(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::string> as_string(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace ev {

json done_ok(const std::string& op_id, const json& fields) {
    json e = {{"ev", event_name(Event::Done)}, {"op_id", op_id}, {"ok", true}};
    // Merged last, so a member of fields named like one set above replaces it. Anything but an
    // object, such as null, adds nothing.
    if (fields.is_object())
        for (const auto& [k, v] : fields.items()) e[k] = v;
    return e;
}

json done_err(const std::string& op_id, const std::string& code, const std::string& message) {
    // The braces around pairs of a string key and a value make objects, so "error" is a nested
    // object with a code and a message.
    return {{"ev", event_name(Event::Done)},
            {"op_id", op_id},
            {"ok", false},
            {"error", {{"code", code}, {"message", message}}}};
}

// The edit_id is what makes ClientMarks::observe number a new run; it ignores a start without one.
json start(const std::string& op_id, const std::string& edit_id) {
    return {{"ev", event_name(Event::Start)}, {"op_id", op_id}, {"edit_id", edit_id}};
}

json open_progress(const std::string& op_id, const std::string& phase) {
    return {{"ev", event_name(Event::OpenProgress)}, {"op_id", op_id}, {"phase", phase}};
}

json page_dirty(const std::optional<std::string>& op_id, const std::optional<std::string>& edit_id, std::uint32_t page,
                std::uint32_t gen, std::uint32_t n_pages, bool first_changed) {
    json e = {{"ev", event_name(Event::PageDirty)}, {"page", page}, {"gen", gen}, {"n_pages", n_pages}};
    // Absent ids are left out rather than written as null: ClientMarks tests with
    // contains("op_id"), which would take a null for an op.
    if (op_id) e["op_id"] = *op_id;
    if (edit_id) e["edit_id"] = *edit_id;
    if (first_changed) e["first_changed"] = true;
    return e;
}

json log(const std::string& op_id, const std::string& edit_id, std::uint64_t truncate, const std::string& append) {
    return {{"ev", event_name(Event::Log)},
            {"op_id", op_id},
            {"edit_id", edit_id},
            {"truncate", truncate},
            {"append", append}};
}

// Has no op_id, so the event writer's filter for finished ops does not apply to it.
json page_count(std::uint32_t gen, std::uint32_t n_pages) {
    return {{"ev", event_name(Event::PageCount)}, {"gen", gen}, {"n_pages", n_pages}};
}

// Names its op, so the event writer drops it if that op's "done" went out first.
json render_held(const std::string& op_id, std::uint32_t page, std::uint32_t gen, std::uint32_t pages_known,
                 std::uint64_t held_ms) {
    return {{"ev", event_name(Event::RenderHeld)}, {"op_id", op_id},    {"page", page}, {"gen", gen},
            {"pages_known", pages_known},          {"held_ms", held_ms}};
}

}  // namespace ev

}  // namespace vornd::protocol
