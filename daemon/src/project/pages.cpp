// The project's picture of the preview driver, kept from every message it writes, and
// what rests on it: page delivery, dropped figures, pages changed between generations,
// and the verdict on a finished fast compile.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "jsonx.h"
#include "pathx.h"
#include "project.h"
#include "projpath.h"
#include "protocol.h"
#include "sys.h"
#include "text.h"

namespace vornd::project {

using protocol::Event;
using protocol::event_name;

namespace {

// Turns a zero-based page index into the number of pages it proves. Wrapping UINT32_MAX to 0 would
// make the std::max calls in note_tex ignore that page.
std::uint32_t plus_one(std::uint32_t p) { return p == UINT32_MAX ? p : p + 1; }  // saturates

// The dot is looked for after the last "/", so a dot in a folder name doesn't count: "a.b/page"
// has no extension and "x/p1.png" has "png". The dot itself is not part of the result, and case is
// kept.
std::string_view ext_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// A closing newline adds no empty last line: "a\r\nb\n" gives "a" and "b". A "\r" is removed just
// where a "\n" follows it, so an unfinished last line keeps its own.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.emplace_back(l);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::string trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// One of the driver's bounds on what a run may write, from its decimal byte count (as
// text::size_text writes it); "its bound" when the driver did not say.
std::string bound_text(const std::string& bytes) {
    std::uint64_t n = 0;
    const char* end = bytes.data() + bytes.size();
    // The whole string has to be one number that fits 64 bits; "12x", a sign or an overflow falls
    // back to the vague wording instead of showing a wrong size.
    auto [at, ec] = std::from_chars(bytes.data(), end, n);
    if (bytes.empty() || ec != std::errc() || at != end) return "its bound";
    return text::size_text(n);
}

// Tries 1 to 17 significant digits and stops at the first text that reads back as the same double:
// 72.5 fails with one and two digits and ends as "72.5". Seventeen digits are enough for every
// finite double. Round values can come out in exponent form, as 150 does: "1.5e+02".
std::string shortest(double v) {
    char buf[64];
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

}  // namespace

// Folds one driver event into the project's state. Generation and sequence marks go through
// std::max, so a late event of an older run can't move them back. Which branches refresh
// spawned_at, and which also set heard_since_spawn, differs on purpose of the state they feed: a
// new branch has to decide both.
void Project::note_tex(const TexEvent& ev) {
    const auto now = clock->now();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, TexEvent::TypesetStarted>) {
                keep_engine_group();
                newest_gen = std::max(newest_gen, e.gen);
                fresh = false;
                // The count starts over here. Apart from TypesetDone, which sets the final number,
                // the other branches can only raise it, and only for a generation no older than
                // newest_gen.
                pages_seen = e.pages.value_or(0);
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::TypesetDone>) {
                done_gen = std::max(done_gen, e.gen);
                // Keeps newest_gen from falling behind done_gen, even when a run's end is heard
                // without its start.
                newest_gen = std::max(newest_gen, done_gen);
                fresh = false;
                n_pages = e.pages;
                typeset_status = e.status;
                pages_seen = e.pages;
                // Forgets drops on pages the finished document no longer has. Pages count from
                // zero, so with e.pages at 3 the records of pages 0 to 2 stay and those from 3 on
                // go.
                for (auto it = dropped.begin(); it != dropped.end();)
                    it = it->first.first >= e.pages ? dropped.erase(it) : std::next(it);
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::WindowDone>) {
                // An event without a window applies to whatever is in view; one that names a
                // window counts only if that is still the current view, so the end of work on a
                // view since left marks nothing done.
                if (!e.window || (view_window && *view_window == *e.window)) {
                    window_done_gen = std::max(window_done_gen, e.gen);
                    if (e.gen >= newest_gen) pages_seen = std::max(pages_seen, e.pages);
                }
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::ChangesSeen>) {
                acked_seq = std::max(acked_seq, e.seq);
                aux.acked(e.gen, e.seq);
                // The wait ends only when the acknowledged sequence reaches the pending one. With
                // change 7 pending, an ack of 5 keeps it pending, while 7 or 9 clears it and notes
                // the generation that took it in.
                if (pending_change && e.seq >= *pending_change) {
                    pending_change.reset();
                    acked_gen = e.gen;
                    pending_since.reset();
                } else if (pending_change) {
                    // An ack that falls short still shows the driver reading changes, so the wait
                    // is timed afresh from now.
                    pending_since = now;
                } else {
                    pending_since.reset();
                }
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::TypesetProgress>) {
                // Progress refreshes spawned_at below but, unlike a page or a finished run, leaves
                // heard_since_spawn as it was.
                if (e.gen >= newest_gen) pages_seen = std::max(pages_seen, e.pages);
                spawned_at = now;
            } else if constexpr (std::is_same_v<E, TexEvent::FigureConversion>) {
                // A child converting figures is at work, not wedged, and the engine it
                // left waiting meanwhile was not running away.
                if (pending_change) pending_since = now;
                // The total is capped at the time since the last change, as reported conversion
                // times can add up to more than the time that passed: two reports of 2 s within 3
                // s of the change give 3 s, not 4.
                figure_wait =
                    std::min<Clock::duration>(figure_wait + std::chrono::milliseconds(e.ms), now - changed_at);
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::RenderMiss>) {
                spawned_at = now;
            } else if constexpr (std::is_same_v<E, PageFile>) {
                // Noted before the raster store judges the file, so dirty_pages_between lists the
                // page even if the record is refused.
                gen_pages[e.gen].insert(e.page);
                // Both generation and page have to match the mark, and the file must be in a form
                // the current format can deliver. This is worked out before record_page, which
                // takes it as an argument.
                bool first_changed = first_changed_mark == std::make_pair(e.gen, e.page) &&
                                     deliverable_file(raster_format, e.details.is_pdf, e.path);
                auto outcome = raster.record_page(e.page, e.gen, e.path, e.details, first_changed);
                // A refused file changes neither the mark nor the drops. The first-changed mark
                // then stays for a later file of the same page and generation, and an accepted
                // file also ends the out-of-room state.
                if (outcome.kind == raster::RecordOutcome::Kind::Accepted) {
                    pages_out_of_room.reset();
                    if (first_changed) first_changed_mark.reset();
                    // Clears this page's drops from older generations. A drop of the same
                    // generation stays, since it describes the very page just accepted.
                    for (auto it = dropped.begin(); it != dropped.end();)
                        it = it->first.first == e.page && it->second.gen < e.gen ? dropped.erase(it) : std::next(it);
                }
                // Moved last, because outcome.kind is read above.
                last_record = std::move(outcome);
                if (e.gen >= newest_gen) pages_seen = std::max(pages_seen, plus_one(e.page));
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::PageDirty>) {
                // A dirty page counts as changed and as seen although no file has come for it yet.
                gen_pages[e.gen].insert(e.page);
                if (e.gen >= newest_gen) pages_seen = std::max(pages_seen, plus_one(e.page));
                spawned_at = now;
                heard_since_spawn = true;
            } else if constexpr (std::is_same_v<E, TexEvent::NoRoom>) {
                pages_out_of_room =
                    "page " + std::to_string(e.page) + " of generation " + std::to_string(e.gen) + ": " + e.error;
                spdlog::error("the preview could not write a page file: {}", *pages_out_of_room);
            } else if constexpr (std::is_same_v<E, TexEvent::FirstChanged>) {
                first_changed_mark = std::make_pair(e.gen, e.page);
            } else if constexpr (std::is_same_v<E, TexEvent::Dropped>) {
                std::string key;
                // The key is what the user is shown and what tells two drops on a page apart.
                // Figures, and fonts given as a path, are reduced by drop_record_name; a bare font
                // name needs the test below first.
                if (!e.is_font) {
                    key = drop_record_name(e.name);
                } else if (e.name.find_first_of("/\\") != std::string::npos) {
                    key = drop_record_name(e.name);
                } else {
                    auto dot = e.name.rfind('.');
                    bool pk = false;
                    if (dot != std::string::npos && dot > 0) {
                        std::string_view ext = std::string_view(e.name).substr(dot + 1);
                        // Recognises a bitmap font's extension, digits followed by "pk":
                        // "cmr10.600pk" qualifies, "x.pk" doesn't for want of digits, nor does
                        // "x.otf".
                        if (ext.size() > 2 && ext.substr(ext.size() - 2) == "pk") {
                            pk = std::all_of(ext.begin(), ext.end() - 2, [](char c) { return c >= '0' && c <= '9'; });
                        }
                    }
                    // A name without a dot, such as "cmr10", or a pk name is no file of the
                    // project, so it is kept as it stands instead of being looked up as a path.
                    key = (e.name.find('.') == std::string::npos || pk) ? e.name : drop_record_name(e.name);
                }
                // A repeat of the same name on the same page overwrites the record, so its
                // generation is the latest reported and an older page file can't clear it.
                dropped[{e.page, key}] = DroppedFigure{e.reason, e.gen, e.is_font};
                spawned_at = now;
            } else if constexpr (std::is_same_v<E, TexEvent::Append>) {
                if (e.stream == "log") preview_log.write(e.offset, e.text);
            } else if constexpr (std::is_same_v<E, TexEvent::Truncate>) {
                if (e.stream == "log") preview_log.truncate(e.offset);
            }
        },
        ev.v);
}

// A PDF page fits the "pdf" format alone. An image must be "rgb" for "raw" and "png" for any other
// format, "pdf" included, which is how a PNG can stand in for a PDF page.
bool Project::deliverable_file(std::string_view format, bool is_pdf, std::string_view path) {
    if (is_pdf) return format == "pdf";
    return ext_of(path) == (format == "raw" ? "rgb" : "png");
}

bool Project::deliverable(const PageFile& f) const { return deliverable_file(raster_format, f.details.is_pdf, f.path); }

// Hands out the stored page if its file suits the current format, and marks it delivered. Nothing
// is returned, and no state changes, when the page is unknown or its file is of another format,
// for instance after raster_format changed.
std::optional<Delivery> Project::deliver_latest(std::uint32_t page, bool drop_held_mark) {
    auto it = raster.pages().find(page);
    if (it == raster.pages().end()) return std::nullopt;
    const raster::PageSlot& slot = it->second;
    if (!deliverable_file(raster_format, slot.details.is_pdf, slot.path)) return std::nullopt;
    Delivery d{slot};
    // The delivery holds its own copy of the slot, so dropping the previous page here leaves the
    // stored slot intact.
    d.slot.previous.reset();
    // Logged and counted only until the slot is marked delivered; sending the same page again must
    // not raise the totals a second time.
    if (!slot.delivered) {
        const auto& det = slot.details;
        if (det.png_reason) {
            spdlog::warn("page {} gen {}: a PNG page ({}) in place of a one-page PDF (the engine's [raster] line says why)",
                         page, slot.gen, slot.path);
            ++png_fallbacks;
        }
        if (det.image_cap_dpi > 0) {
            spdlog::debug("page {} gen {}: a pdf page with its images capped to {} dpi ({})", page, slot.gen,
                          shortest(det.image_cap_dpi), slot.path);
            ++capped_images;
            // Keeps the lowest cap met so far, so caps of 300 and then 150 leave 150.
            image_cap_min = image_cap_min ? std::min(*image_cap_min, det.image_cap_dpi) : det.image_cap_dpi;
        }
        if (det.flattened != 0) {
            spdlog::debug("page {} gen {}: a pdf page with {} figure placement(s) flattened ({})", page, slot.gen,
                          det.flattened, slot.path);
            // Goes up by one for the page, however many placements were flattened on it.
            ++flattened_figures;
        }
    }
    // Read before mark_delivered, because slot is a reference into the raster store.
    const std::uint32_t gen = slot.gen;
    raster.mark_delivered(page);
    if (drop_held_mark) {
        // A held mark newer than this page stands for a change the page doesn't show yet:
        // delivering generation 7 removes a mark of 7 or less and leaves one of 8.
        auto h = held_dirty.find(page);
        if (h != held_dirty.end() && h->second.gen <= gen) held_dirty.erase(h);
    }
    return d;
}

// Has three outcomes: Suppressed when the client's marks say it already shows this generation of
// the page, a Delivery when there is something to send, and nothing when deliver_latest has no
// fitting file. It passes false, so a held mark on the page survives this delivery.
std::optional<std::variant<Delivery, Suppressed>> Project::deliver_op_less(std::uint32_t page,
                                                                           const clientmarks::ClientMarks& marks) {
    auto it = raster.pages().find(page);
    if (it != raster.pages().end() && marks.shown(page, it->second.gen)) {
        spdlog::debug("an op-less page its authoritative page shows: not sent ({})",
                      jsonx::dump(json{{"ev", event_name(Event::Page)}, {"gen", it->second.gen}, {"page", page}}));
        return Suppressed{};
    }
    if (auto d = deliver_latest(page, false)) return *d;
    return std::nullopt;
}

// Uses the project's own name for the file where projpath::canonical finds one, otherwise the last
// path component, with "/" and "\" both taken as separators.
std::string Project::drop_record_name(std::string_view path) const {
    if (auto c = projpath::canonical(path, dirs_.mirror, dirs_.root_dir())) return *c;
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::pair<Reason, std::vector<std::string>>> Project::dropped_figures_degrade() const {
    if (dropped.empty()) return std::nullopt;
    bool any_font = false, lib = false;
    for (const auto& [k, d] : dropped) {
        any_font |= d.is_font;
        lib |= d.reason == "lib_unloadable";
    }
    // One reason is given for all the drops. A lost font outranks a missing library, which
    // outranks a single lost figure.
    Reason r = any_font ? Reason(reasons::Kind::FastFontDropped)
               : lib    ? Reason(reasons::Kind::FastPdfiumLibMissing)
                        : Reason(reasons::Kind::FastFigureDropped);
    std::set<std::string> names;
    // Names are limited to the kind the reason speaks of: if any font was dropped, figures are
    // left out. The set sorts them and merges a name dropped on several pages.
    for (const auto& [k, d] : dropped)
        if (d.is_font == any_font) names.insert(k.second);
    return std::make_pair(r, std::vector<std::string>(names.begin(), names.end()));
}

// The range leaves out "from" and takes in "to": from 3 to 5 joins the pages of generations 4 and
// 5, sorted and without repeats.
std::vector<std::uint32_t> Project::dirty_pages_between(std::uint32_t from, std::uint32_t to) const {
    std::set<std::uint32_t> pages;
    if (from >= to) return {};
    for (auto it = gen_pages.upper_bound(from); it != gen_pages.end() && it->first <= to; ++it)
        pages.insert(it->second.begin(), it->second.end());
    return {pages.begin(), pages.end()};
}

json Project::pdfium_lib_json(const std::optional<PdfiumLib>& lib) {
    if (!lib) return nullptr;
    const std::string p = pathx::slash(lib->path);
    switch (lib->kind) {
        case PdfiumLib::Kind::FromEnv: return json{{"path", p}, {"source", "env"}};
        case PdfiumLib::Kind::EnvMissing: return json{{"path", p}, {"source", "env_missing"}};
        case PdfiumLib::Kind::Sibling: return json{{"path", p}, {"source", "sibling"}};
        // This path is where the library was looked for, not where it was loaded from, hence the
        // different key and the system loader as source.
        case PdfiumLib::Kind::SiblingMissing: return json{{"looked_for", p}, {"source", "system_loader"}};
    }
    return nullptr;
}

// Says what went wrong with the finished run, or nothing if no fault is known. The engine's status
// is asked first, because an engine that exited, hit a bound or halted may also have made no
// pages, and its own cause tells more than "no pages".
std::optional<Verdict> Project::fast_verdict() const {
    using K = TypesetStatus::Kind;
    if (typeset_status.kind == K::Exited)
        return Verdict{reasons::Kind::FastEngineExited,
                       json{{"cause", "engine_exited"}, {"message", "the TeX engine stopped without finishing the document"}}};
    // Both bounds are the one reason and cause the host knows; the message says what the
    // bound that stopped the run counts.
    if (typeset_status.kind == K::FileLimit || typeset_status.kind == K::OutputLimit) {
        const std::string bound = bound_text(typeset_status.message);
        const std::string what = typeset_status.kind == K::FileLimit
                                     ? "the document wrote more than " + bound + " to its files"
                                     : "the document's pages and their SyncTeX records took more than " + bound;
        return Verdict{reasons::Kind::LimitFileSize,
                       json{{"cause", "file_size"},
                            {"message", what + " in one preview run: the preview stopped there until the next edit"}}};
    }
    if (typeset_status.kind == K::Halted) {
        const std::string& raw = typeset_status.message;
        const std::string cause(halt_cause(raw));
        auto lines = split_lines(text::lossy_utf8(preview_log.newest(8192)));
        // Looks at the last 30 lines at most: of 100 lines, indexes 70 to 99.
        std::size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
        std::optional<std::string> message;
        // Runs from the last line upwards, so the newest "! " error wins. Testing before the
        // decrement keeps the unsigned index from wrapping when from is 0.
        for (std::size_t i = lines.size(); i-- > from;) {
            const std::string& l = lines[i];
            if (l.size() >= 2 && l.compare(0, 2, "! ") == 0) {
                std::string t = trim_ws(std::string_view(l).substr(2));
                std::string_view bare = t;
                while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
                // "Emergency stop" alone says nothing about the cause, so the engine's own message
                // is added. The dots are stripped for this comparison; any other error keeps its
                // text.
                message = (bare == "Emergency stop" && !raw.empty()) ? "Emergency stop: " + raw : t;
                break;
            }
        }
        // A run that stopped to wait for input may leave no "! " line. The last two lines that
        // still hold text once the prompt's asterisks are stripped are used instead; a line of
        // bare "**" is skipped.
        if (!message && cause == "terminal_input") {
            std::vector<std::string> picked;
            for (std::size_t i = lines.size(); i-- > from && picked.size() < 2;) {
                std::string t = trim_ws(lines[i]);
                std::string_view v = t;
                while (!v.empty() && v.front() == '*') v.remove_prefix(1);
                while (!v.empty() && v.back() == '*') v.remove_suffix(1);
                std::string w = trim_ws(v);
                if (!w.empty()) picked.push_back(w);
            }
            if (!picked.empty()) {
                // Collected from the bottom up, so they are put back in reading order.
                std::reverse(picked.begin(), picked.end());
                message = picked.size() == 2 ? picked[0] + " " + picked[1] : picked[0];
            }
        }
        std::string msg = message.value_or(raw);
        if (msg.size() > 300) {
            // The limit is in bytes. The cut moves back to the start of a character: if a
            // three-byte one begins at 299, byte 300 is a continuation byte and the cut becomes
            // 299.
            std::size_t cut = 300;
            while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
            msg = msg.substr(0, cut) + "…";
        }
        return Verdict{reasons::Kind::FastHalted, json{{"cause", cause}, {"engine", raw}, {"message", msg}}};
    }
    if (n_pages != 0) return std::nullopt;
    std::optional<std::string> root_text;
    // Staged text takes precedence over the file in the mirror.
    if (auto it = staged.find(dirs_.root); it != staged.end())
        root_text = it->second;
    else if (auto r = sys::read_file(dirs_.mirror / dirs_.root))
        root_text = std::move(*r);
    // Without the root's text there is no telling whether pages were to be expected, so no verdict
    // is given.
    if (!root_text) return std::nullopt;
    for (const auto& line : split_lines(text::lossy_utf8(*root_text))) {
        std::string_view l = line;
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (l[i] != '%') continue;
            // An odd number of backslashes before "%" makes it a literal percent sign; an even
            // number, zero included, starts a comment. So "\%" is kept and "\\%" cuts the line,
            // and a commented-out \begin{document} doesn't count.
            std::size_t bs = 0;
            while (bs < i && l[i - 1 - bs] == '\\') ++bs;
            if (bs % 2 == 0) {
                l = l.substr(0, i);
                break;
            }
        }
        // Zero pages is a fault only if the root itself opens the document. Blanks may stand
        // between "\begin" and the brace, but both have to be on one line; other environments are
        // passed over and the search goes on.
        for (std::size_t at = l.find("\\begin"); at != std::string_view::npos; at = l.find("\\begin", at + 1)) {
            std::size_t k = at + 6;
            while (k < l.size() && (l[k] == ' ' || l[k] == '\t' || l[k] == '\r' || l[k] == '\f' || l[k] == '\v')) ++k;
            if (l.substr(k, 10) == "{document}")
                return Verdict{reasons::Kind::FastNoPages,
                               json{{"cause", "no_pages"}, {"message", "the document produced no pages"}}};
        }
    }
    return std::nullopt;
}

}  // namespace vornd::project
