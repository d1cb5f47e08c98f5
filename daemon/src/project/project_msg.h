// The preview driver's messages as the daemon reads them: one JSON array per standard
// output line becomes a TexEvent; each standard-error line gets a log level; a halted
// typeset's message gets a cause word. All pure but fence_line_level, which updates the
// caller's set of lines already seen (one set per standard-error reader thread).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "raster.h"

namespace vornd::project {

struct TypesetStatus {
    // FileLimit: the driver stopped the run at its bound on what a run may write to its
    // files; OutputLimit: at its bound on what the run's pages and their SyncTeX records
    // may take (the bound in bytes is the message of either).
    enum class Kind { Ok, Halted, Exited, FileLimit, OutputLimit };
    Kind kind = Kind::Ok;
    std::string message;  // Halted, FileLimit and OutputLimit only
    friend bool operator==(const TypesetStatus&, const TypesetStatus&) = default;
};

struct PageFile {
    std::uint32_t page = 0;
    std::uint32_t gen = 0;
    std::string path;
    raster::PageDetails details;
};

struct TexEvent {
    struct TypesetStarted {
        std::uint32_t gen;
        std::optional<std::uint32_t> pages;
    };
    struct TypesetDone {
        std::uint32_t gen, pages;
        TypesetStatus status;
    };
    struct WindowDone {
        std::uint32_t gen, pages;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> window;
    };
    struct ChangesSeen {
        std::uint32_t gen;
        std::uint64_t seq;
    };
    struct TypesetProgress {
        std::uint32_t gen, pages;
    };
    struct RenderMiss {
        std::uint32_t page, gen, pages;
    };
    struct FirstChanged {
        std::uint32_t gen, page;
    };
    struct PageDirty {
        std::uint32_t page, gen;
    };
    struct Truncate {
        std::string stream;
        std::uint64_t offset;
    };
    struct Append {
        std::string stream;
        std::string text;
        std::uint64_t offset;
    };
    struct Synctex {
        std::optional<std::uint64_t> id;
        std::string path;
        std::int64_t line;
        std::int64_t column;
    };
    struct SynctexMiss {
        std::uint64_t id;
    };
    struct Dropped {
        std::uint32_t gen, page;
        std::string name, reason;
        bool is_font;
    };
    struct PkReady {
        std::uint32_t gen;
    };
    // The driver spent `ms` converting a figure while drawing a page: it read no
    // command and served no engine request meanwhile.
    struct FigureConversion {
        std::uint32_t gen, ms;
    };
    struct Unknown {
        std::string tag;
    };
    // The process group the driver starts the engine's processes in, led by a keeper of
    // the driver's (the group a runaway run's stop goes to).
    struct EngineGroup {
        std::uint32_t group;
    };
    // A page the driver left without a file for want of room (ENOSPC or EDQUOT); `error`
    // is the system's text for it. Taken from standard output alone: a document can print
    // a line on the driver's standard error that reads like the driver's own.
    struct NoRoom {
        std::uint32_t page, gen;
        std::string error;
    };
    using Kind = std::variant<TypesetStarted, TypesetDone, WindowDone, ChangesSeen, TypesetProgress, RenderMiss,
                              PageFile, FirstChanged, PageDirty, Truncate, Append, Synctex, SynctexMiss, Dropped,
                              PkReady, FigureConversion, Unknown, NoRoom, EngineGroup>;
    Kind v;

    template <class K>
    const K* get() const {
        return std::get_if<K>(&v);
    }
};

// One standard-output line of the driver, or nothing when it is not one the daemon reads.
std::optional<TexEvent> parse_tex_line(std::string_view line);

// The cause word of a halted typeset's message ("fatal_error" when no rule matches).
std::string_view halt_cause(std::string_view message);

// The log level of a driver diagnostic: 0 debug, 1 info, 2 warn. Lines that warn only
// once are remembered in `seen`.
int fence_line_level(std::string_view line, std::set<std::string>& seen);

}  // namespace vornd::project
