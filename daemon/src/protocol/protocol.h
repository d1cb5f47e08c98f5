// The host protocol's input side and its event builders.
//
// The host writes one JSON object a line. parse_line turns a (trimmed, non-empty) line
// into a typed op, an unknown op, or a rejection carrying the exact text the host sees.
// Op records are read member by member in byte order of the member names; the first
// member that does not fit ends the reading with a fault text ("invalid type: integer
// `7`, expected a string"), then the first missing required member does ("missing field
// `op_id`"). Unknown members are skipped.
//
// Events are JSON objects written as compact lines with members in byte order; the
// builders in namespace ev make the shapes shared by every op.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornd::protocol {

using nlohmann::json;

// The protocol version this daemon speaks.
inline constexpr std::uint64_t kProtocolVersion = 2;

struct StageFile {
    std::string path;
    std::optional<std::string> text;
    std::optional<std::string> base64;
};

struct ActivePos {
    std::string path;
    std::uint64_t line = 0;
};

struct RasterOptions {
    std::optional<std::string> format;  // "png" when not given
    std::optional<double> dpi;          // 110 when not given
    bool page_reasons = false;
    bool flatten_figures = false;
};

struct OpenOptions {
    std::optional<RasterOptions> raster;
    std::optional<std::uint64_t> epoch;  // 1769900000 when not given
};

struct Hello {
    std::string op_id;
    std::uint64_t protocol = 0;
    std::optional<std::string> client;
};
struct Open {
    std::string op_id;
    std::string project_id;
    std::string root;
    std::optional<std::string> engine;
    std::optional<OpenOptions> options;
};
struct Stage {
    std::string op_id;
    bool clean = false;
    std::vector<StageFile> files;
};
struct Compile {
    std::string op_id;
    std::string edit_id;
    std::string wait = "fast";
    std::vector<std::string> changed;
    std::optional<ActivePos> active;
};
struct SynctexForward {
    std::string op_id;
    std::string path;
    std::uint64_t line = 0;
};
struct SynctexInverse {
    std::string op_id;
    std::uint64_t page = 0;
    double x = 0;
    double y = 0;
    std::optional<std::string> source;
};
struct View {
    std::string op_id;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
struct Render {
    std::string op_id;
    std::uint32_t page = 0;
};
struct SetRaster {
    std::string op_id;
    std::optional<std::string> format;
    std::optional<double> dpi;
};
struct Cancel {
    std::string op_id;
    std::string scope;
    std::optional<std::string> edit_id;
};
struct Status {
    std::string op_id;
};
struct ViewerJoined {
    std::string op_id;
};
struct BootstrapTl {
    std::string op_id;
    std::optional<std::string> scheme;
    std::optional<std::vector<std::string>> packages;
};
struct Close {
    std::string op_id;
};

// One host op; the alternatives are in the order of their tags.
struct Op {
    using Kind = std::variant<Hello, Open, Stage, Compile, SynctexForward, SynctexInverse, View, Render, SetRaster,
                              Cancel, Status, ViewerJoined, BootstrapTl, Close>;
    Kind kind;

    const std::string& op_id() const;
    // The wire name of the op ("synctex_forward").
    std::string_view name() const;
    template <class K>
    const K* get() const {
        return std::get_if<K>(&kind);
    }
};

// The 14 op names in tag order.
const std::vector<std::string_view>& op_names();
bool is_op_name(std::string_view name);

// Reads the op named `name` from the object `v` (the member "op" is not read); the fault
// text when a member does not fit or a required one is missing.
std::variant<Op, std::string> read_op(std::string_view name, const json& v);

struct UnknownOp {
    std::optional<std::string> name;   // the member "op" when it is a string
    std::optional<std::string> op_id;  // the member "op_id" when it is a string
};
struct Rejected {
    std::string message;
    std::optional<std::string> op_id;
};
using ParsedLine = std::variant<Op, UnknownOp, Rejected>;

// One trimmed, non-empty host line. No state, no other effect.
ParsedLine parse_line(std::string_view line);

// The message an unknown op is answered with: unknown op "name" (or "<missing>").
std::string unknown_op_message(const std::optional<std::string>& name);

// The dpi rounded to an integer (halves away from zero), or the refusal message.
std::variant<double, std::string> check_raster_dpi(double dpi);

// A float in plain decimal notation with the fewest digits that read back ("3000",
// "0.25", "-1", "inf", "NaN").
std::string plain_decimal(double v);

// Unicode white space trimmed from both ends.
std::string_view trim_unicode_ws(std::string_view s);

// Every event the daemon writes, by its wire name (the member "ev"). Whatever makes an
// event takes the name from here, so this is the whole set a host can meet; the
// protocol reference (docs/protocol.md) is checked against it.
enum class Event : std::uint8_t {
    Done,
    Start,
    OpenProgress,
    Page,
    PageDirty,
    PageCount,
    Log,
    RenderHeld,
    ProtocolError,
    AuthStart,
    AuthProgress,
    AuthDone,
    AuthFailed,
    BaselineRefreshed,
    Pkg,
    StreamStart,
    StreamPage,
    StreamDone,
    TlBootstrap,
    Prebake,  // the line `vornd prebake` prints
};

std::string_view event_name(Event e);
// The wire names of every Event, in its order.
std::span<const std::string_view> event_names();

namespace ev {

// {"ev":"done","ok":true,"op_id":…} with every member of `fields` (an object) laid over it.
json done_ok(const std::string& op_id, const json& fields = json());
json done_err(const std::string& op_id, const std::string& code, const std::string& message);
json start(const std::string& op_id, const std::string& edit_id);
json open_progress(const std::string& op_id, const std::string& phase);
json page_dirty(const std::optional<std::string>& op_id, const std::optional<std::string>& edit_id, std::uint32_t page,
                std::uint32_t gen, std::uint32_t n_pages, bool first_changed);
json log(const std::string& op_id, const std::string& edit_id, std::uint64_t truncate, const std::string& append);
json page_count(std::uint32_t gen, std::uint32_t n_pages);
json render_held(const std::string& op_id, std::uint32_t page, std::uint32_t gen, std::uint32_t pages_known,
                 std::uint64_t held_ms);

}  // namespace ev

// Reading helpers that treat members of the wrong JSON type as absent. Integers count
// whether the value holds them signed or unsigned; negative ones are absent.
std::optional<std::uint32_t> as_u32(const json& obj, const char* key);
std::optional<std::uint64_t> as_u64(const json& obj, const char* key);
std::optional<std::string> as_string(const json& obj, const char* key);

}  // namespace vornd::protocol
