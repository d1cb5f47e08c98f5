// quarvelle-headless: command line, start-up, the main loop and shutdown.
#include "headless.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "dvi_figures.h"
#include "dvi_hooks.h"
#include "dvi_interp.h"
#include "editor_commands.h"
#include "editor_messages.h"
#include "engine.h"
#include "engine_docs.h"
#include "fence_tmp.h"
#include "file_changes.h"
#include "incdvi.h"
#include "pdfium_fence.h"
#include "pdfpage.h"
#include "platform.h"
#include "protocol_parser.h"
#include "providers_link.h"
#include "raster.h"
#include "snap_backend.h"
#include "synctex.h"
#include "vstack.h"

namespace {

volatile std::sig_atomic_t quit_signal = 0;

void handle_term_signal(int) { quit_signal = 1; }

const char* const usage_text[] = {
    "Usage: quarvelle-headless [-I path]* [-json] [-lines] [-texlive] [-tectonic] [-stream] [--raster-dir dir] "
    "[--raster-dpi n] [--raster-format png|raw|pdf] [--pdfpage-max-bytes n] root_file.tex\n"
    "       quarvelle-headless --raster-formats\n",
    " -I path    Add a path to included directories.\n"
    "    Files are looked up relative to document directory and all included paths\n",
    " -json      Use json rather than s-exp communication protocol\n",
    " -lines     Use line-based rather than byte-based synchronization\n",
    " -texlive   Load TeX packages from TeXlive installation (using kpsewhich command)\n",
    " -tectonic  Load TeX packages from tectonic installation (using tectonic command)\n",
    " -stream    Skip filesystem lookups; files are pushed via editor commands\n",
    " --raster-dir dir     Write page rasters into dir (created if missing); without it, only page-dirty messages "
    "are emitted\n",
    " --raster-dpi n       Initial raster resolution (default 110)\n",
    " --raster-format f    png (default), raw (packed RGB24) or pdf (one-page PDFs, PNG for a page the writer "
    "cannot write)\n",
    " --pdfpage-max-bytes n  pdf: a page over n bytes is written again with its images at most 2x the raster dpi "
    "where they are drawn, then half that each time down to 72 dpi (or the raster dpi when lower); still over, it "
    "goes out as PNG (default 2097152)\n",
    " --raster-formats     Print the --raster-format values this build accepts on one line, the pdf features it "
    "has on a second, and exit\n"
    " --pdfpage-reasons    pdf: send a page over the drawing budget (its own drawing and its figures) as PNG "
    "(too_complex); for a driver whose client reads the reasons\n"
    " --pdfpage-flatten    pdf: also flatten figures too costly to draw as vectors (implies --pdfpage-reasons); "
    "each figure is rendered by a child process (this binary with --pdfpage-render-figure)\n",
};

void print_usage() {
    for (const char* t : usage_text) std::fputs(t, stderr);
}

int usage_error(const char* message = nullptr) {
    if (message) std::fputs(message, stderr);
    print_usage();
    return 1;
}

[[noreturn]] void fatal_perror(const char* what) {
    std::perror(what);
    std::abort();
}

// A whole argument that is a positive number.
bool positive_double(const char* s, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(v) || !(v > 0)) return false;
    *out = v;
    return true;
}

bool positive_int64(const char* s, int64_t* out) {
    const char* end = s + std::strlen(s);
    int64_t v = 0;
    auto r = std::from_chars(s, end, v);
    if (r.ec != std::errc() || r.ptr != end || v <= 0) return false;
    *out = v;
    return true;
}

int raster_formats_mode() {
    static const char* const names[] = {"png", "raw", "pdf"};
    bool first = true, pdf = false;
    for (const char* n : names) {
        int f;
        if (!raster_format_of_string(n, &f)) continue;
        std::printf("%s%s", first ? "" : " ", n);
        first = false;
        pdf = pdf || f == RASTER_PDF;
    }
    std::printf("\n");
    if (pdf) std::printf("pdf-reasons%s\n", pdfpage_flatten_available() ? " pdf-flatten" : "");
    std::fflush(stdout);
    return 0;
}

struct settings {
    std::vector<std::string> includes;
    bool json = false;
    bool lines = false;
    bool texlive = false;
    bool tectonic = false;
    bool stream = false;
    const char* raster_dir = nullptr;
    double raster_dpi = 110;
    int raster_format = RASTER_PNG;
    int64_t pdf_max_bytes = 2097152;
    const char* document = nullptr;
};

// Parses the options; returns -1 to go on, or an exit status.
int parse_arguments(int argc, char** argv, settings* s) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a[0] != '-') {
            if (s->document) {
                std::fprintf(stderr, "[error] Expecting a single document argument, got %s and %s\n", s->document, a);
                return usage_error();
            }
            s->document = a;
        } else if (!std::strcmp(a, "-I")) {
            if (!next) return usage_error("[error] Expecting a path after -I\n");
            s->includes.emplace_back(qvl_path_from_native(next));
            i++;
        } else if (!std::strcmp(a, "-json")) {
            s->json = true;
        } else if (!std::strcmp(a, "-lines")) {
            s->lines = true;
        } else if (!std::strcmp(a, "-texlive")) {
            s->texlive = true;
        } else if (!std::strcmp(a, "-tectonic")) {
            s->tectonic = true;
        } else if (!std::strcmp(a, "-stream")) {
            s->stream = true;
        } else if (!std::strcmp(a, "--raster-dir")) {
            if (!next) return usage_error("[error] Expecting a path after --raster-dir\n");
            s->raster_dir = next;
            i++;
        } else if (!std::strcmp(a, "--raster-dpi")) {
            if (!next || !positive_double(next, &s->raster_dpi))
                return usage_error("[error] Expecting a positive number after --raster-dpi\n");
            i++;
        } else if (!std::strcmp(a, "--raster-format")) {
            if (!next || !raster_format_of_string(next, &s->raster_format))
                return usage_error("[error] Expecting png, raw or pdf after --raster-format (pdf: this build only)\n");
            i++;
        } else if (!std::strcmp(a, "--pdfpage-max-bytes")) {
            if (!next || !positive_int64(next, &s->pdf_max_bytes))
                return usage_error("[error] Expecting a positive number after --pdfpage-max-bytes\n");
            i++;
        } else if (!std::strcmp(a, "--pdfpage-reasons")) {
            pdfpage_set_page_rule(1);
        } else if (!std::strcmp(a, "--pdfpage-flatten")) {
            pdfpage_set_flatten(1);
        } else {
            std::fprintf(stderr, "[error] Unknown option %s\n", a);
            return usage_error();
        }
    }
    if (!s->document) return usage_error();
    if (s->texlive && s->tectonic) return usage_error("[error] -texlive and -tectonic are mutually exclusive.\n");
    return -1;
}

// The include paths as one block: each path and its NUL, then one more NUL.
std::string include_block(const std::vector<std::string>& includes) {
    std::string block;
    for (const auto& p : includes) {
        block += p;
        block += '\0';
    }
    block += '\0';
    return block;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes all bytes to a file; true when the open, every write and the close worked.
bool dump_bytes(const char* output, const unsigned char* bytes, size_t n) {
    FILE* f = qvl_fopen(output, "wb");
    if (!f) return false;
    bool ok = n == 0 || std::fwrite(bytes, 1, n, f) == n;
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

// Standard Base64 (RFC 4648): trailing '=' dropped, blanks and line ends
// skipped, any other character refused.
bool decode_base64(const char* text, size_t length, std::string* out) {
    while (length > 0 && text[length - 1] == '=') length--;
    uint32_t acc = 0;
    int bits = 0;
    out->clear();
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == ' ' || c == '\n' || c == '\r')
            continue;
        else
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// State of the main loop kept across turns.
struct loop_state {
    qvl_ctx* ctx = nullptr;
    qvl_engine* engine = nullptr;
    raster_state* raster = nullptr;
    vstack* vs = nullptr;
    prot_parser parser{};
    editor_context ec{};
    std::string document_dir;

    int generation = 1;
    bool paused = false;
    unsigned long long sequence = 0;
    std::vector<int> render_requests;
    int last_epoch = 0;
    uint64_t shipped_at_generation = 0;
    bool typesetting = false;
    bool figure_only = false;
    bool window_moved = false;
    bool window_completed = false;
    bool raster_pending = false;
    bool last_cut = false;
    int last_pages = -1;
    uint64_t last_shipped = 0;
    bool inverse_answered = false;
    bool woke_for_engine = false;  // the last idle wait ended for the engine's request
    // When the loop last said anything, and the engine's files_written then.
    uint64_t said_ns = 0;
    uint64_t written_told = 0;

    // per turn
    bool rescan = false;
    bool sent = false;  // a message went out this turn
};

bool has_window(const loop_state& st) { return raster_window_last(st.raster) != RASTER_NO_WINDOW; }

// Whether a page of the raster window was completed since the engine had `before`
// pages (pages from `before` on are new or written again).
bool window_page_completed(const loop_state& st, int before) {
    if (!has_window(st)) return false;
    const int pages = st.engine->cls->page_count(st.engine);
    return pages > before && pages - 1 >= raster_window_first(st.raster) && before <= raster_window_last(st.raster);
}

uint64_t shipped_total(const loop_state& st) {
    return incdvi_shipped_total(st.engine->cls->get_incdvi(st.engine));
}

void dump(loop_state& st, const editor_command& c) {
    const unsigned char* bytes = nullptr;
    size_t n = 0;
    std::string shown;
    bool is_xdv = c.mode == EDIT_DUMP_XDV;
    if (is_xdv) {
        if (qvl_buffer* doc = st.engine->cls->get_document(st.engine)) {
            bytes = doc->data;
            n = doc->len;
        }
    } else {
        fileentry* e = st.engine->cls->file_as_read ? st.engine->cls->file_as_read(st.engine, c.u.dump.path) : nullptr;
        if (!e) e = st.engine->cls->find_file(st.engine, st.ctx, c.u.dump.path);
        if (e) bytes = fileentry_current_bytes(e, &n, &shown);
    }
    bool ok = dump_bytes(c.u.dump.output, bytes, n);
    editor_dumped(is_xdv, ok, n);
    std::fflush(editor_output());
}

void synctex_forward(loop_state& st, const editor_command& c) {
    char rel[4096];
    const char* path = c.u.synctex_forward.path;
    if (!relative_path(st.document_dir.c_str(), path, rel, sizeof rel)) {
        std::fprintf(stderr, "[command] synctex-forward %s: file has a different root, skipping\n", path);
        return;
    }
    size_t n = std::strlen(rel);
    if (n >= 1024 || (n == 0 && std::strlen(path) >= 1024)) {
        std::fprintf(stderr, "[command] synctex-forward: path too long (%zu bytes), skipping\n",
                     n ? n : std::strlen(path));
        return;
    }
    synctex_set_target(st.engine->cls->synctex(st.engine, nullptr), rel, c.u.synctex_forward.line);
}

void synctex_inverse(loop_state& st, const editor_command& c) {
    st.inverse_answered = true;
    qvl_buffer* bytes = nullptr;
    synctex_index* index = st.engine->cls->synctex(st.engine, &bytes);
    int id = c.u.synctex_inverse.request_id;
    if (!index || !bytes) {
        std::fputs("[command] synctex-inverse: no synctex data yet\n", stderr);
        editor_synctex_miss(id);
        return;
    }
    float k = st.engine->cls->scale_factor(st.engine);
    int x = static_cast<int>(c.u.synctex_inverse.x / k), y = static_cast<int>(c.u.synctex_inverse.y / k);
    if (!synctex_scan(st.ctx, index, bytes, st.document_dir.c_str(), c.u.synctex_inverse.page, x, y, id))
        editor_synctex_miss(id);
}

void dispatch(loop_state& st, const editor_command& c) {
    switch (c.mode) {
    case EDIT_OPEN:
        if (c.u.open.base64) {
            std::string bytes;
            if (!decode_base64(c.u.open.text, static_cast<size_t>(c.u.open.length), &bytes)) {
                std::fputs("[command] open-base64: invalid base64 data\n", stderr);
                return;
            }
            interpret_open(&st.ec, c.u.open.path, bytes.data(), static_cast<int>(bytes.size()));
        } else {
            interpret_open(&st.ec, c.u.open.path, c.u.open.text, c.u.open.length);
        }
        break;
    case EDIT_CLOSE:
        interpret_close(&st.ec, c.u.close.path);
        break;
    case EDIT_CHANGE:
        interpret_change(&st.ec, &c);
        break;
    case EDIT_REGISTER:
        interpret_register(&st.ec, c.u.reg.path);
        break;
    case EDIT_RESCAN:
        st.rescan = true;
        break;
    case EDIT_PAUSE:
        std::fputs("[command] pause: engine stepping suspended\n", stderr);
        st.paused = true;
        break;
    case EDIT_RESUME:
        std::fputs("[command] resume: engine stepping enabled\n", stderr);
        st.engine->cls->step(st.engine, st.ctx, 1);
        st.paused = false;
        st.rescan = true;
        break;
    case EDIT_RASTER_CONFIG: {
        int format;
        if (!raster_format_of_string(c.u.raster_config.format, &format)) {
            std::fprintf(stderr, "[command] raster-config: unknown format %s (expecting png, raw or pdf)\n",
                         c.u.raster_config.format);
        } else if (raster_configure(st.raster, format, c.u.raster_config.dpi, c.u.raster_config.scale)) {
            st.raster_pending = true;
        }
        break;
    }
    case EDIT_RASTER_WINDOW:
        if (raster_set_window(st.raster, c.u.raster_window.first, c.u.raster_window.last)) {
            if (st.engine->cls->set_view)
                st.engine->cls->set_view(st.engine, raster_window_first(st.raster), raster_window_last(st.raster));
            st.raster_pending = true;
            st.window_moved = true;
        }
        break;
    case EDIT_RENDER_PAGE:
        st.render_requests.push_back(c.u.render_page.page);
        break;
    case EDIT_SYNCTEX_FORWARD:
        synctex_forward(st, c);
        break;
    case EDIT_SYNCTEX_INVERSE:
        synctex_inverse(st, c);
        break;
    case EDIT_DUMP_XDV:
    case EDIT_DUMP_FILE:
        dump(st, c);
        break;
    default:
        if (editor_mode_is_ui_only(c.mode)) std::fputs("[command] UI-only verb ignored by quarvelle-headless\n", stderr);
        break;
    }
}

// Parses one chunk of standard input and runs its commands; returns the
// number of command elements handled. After an error the rest of the chunk is
// still read: a syntax error skips what is left of its value, never past its
// line (prot_recover), an error in a command skips the rest of the value that
// held it.
int handle_chunk(loop_state& st, const char* chunk, size_t n) {
    int handled = 0;
    const char* pos = chunk;
    const char* end = chunk + n;
    while (pos < end) {
        bool parsing = false;
        qvl_try(st.ctx) {
            while (pos < end) {
                parsing = true;
                const char* next = prot_parse(st.ctx, &st.parser, st.vs, pos, end);
                parsing = false;
                if (!next) {
                    pos = end;
                    break;
                }
                pos = next;
                vstack_val values = vstack_get_values(st.ctx, st.vs);
                if (val_kind(values) != VAL_ARRAY)
                    qvl_throw(st.ctx, QVL_ERR_MALFORMED, "%s: value is not a %s", "val_array_length", "array");
                int count = static_cast<int>(val_length(values));
                for (int i = 0; i < count; i++) {
                    editor_command cmd;
                    st.sequence++;
                    handled++;
                    if (editor_parse(st.ctx, st.vs, val_array_get(st.ctx, st.vs, values, i), &cmd)) dispatch(st, cmd);
                }
            }
        }
        qvl_catch(st.ctx) {
            std::fprintf(stderr, "error while reading stdin commands: %s\n", qvl_err_caught_message(st.ctx));
            vstack_reset(st.vs);
            if (parsing)
                pos = prot_recover(&st.parser, end);
            else
                prot_reinitialize(&st.parser);
        }
    }
    return handled;
}

// Begins a new generation when the batch changed the document or the figure
// epoch moved; returns true when it did.
bool generation_rule(loop_state& st, bool changed, int epoch) {
    bool epoch_moved = epoch != st.last_epoch;
    if (!changed && !epoch_moved) return false;
    st.generation++;
    st.shipped_at_generation = shipped_total(st);
    if (changed && !st.paused) st.engine->cls->step(st.engine, st.ctx, 1);
    if (epoch_moved) st.raster_pending = true;
    st.figure_only = epoch_moved && !changed;
    st.typesetting = false;
    st.window_completed = false;
    st.window_moved = false;
    return true;
}

void serve_render_requests(loop_state& st, size_t& served) {
    for (; served < st.render_requests.size(); served++) {
        raster_render_page(st.ctx, st.raster, st.engine, st.render_requests[served], st.generation);
        st.sent = true;
    }
}

void main_loop(loop_state& st) {
    qvl_engine* e = st.engine;
    const qvl_engine_class* ec = e->cls;
    for (;;) {
        st.rescan = false;
        st.sent = false;
        st.inverse_answered = false;
        st.render_requests.clear();
        bool eof = false;
        int turn_commands = 0;

        // Read everything standard input holds, inside one change batch.
        qvl_collect_dropped();
        qvl_reap_children();  // snapshots dropped by rollbacks and thinning, and their orphans
        ec->begin_changes(e, st.ctx);
        char chunk[4096];
        for (;;) {
            ssize_t n = qvl_stdin_read(chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("read stdin");
                break;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            std::fprintf(stderr, "stdin: %.*s\n", static_cast<int>(n), chunk);
            turn_commands += handle_chunk(st, chunk, static_cast<size_t>(n));
        }

        // A changed document or a moved figure epoch begins a new generation.
        int changed = ec->end_changes(e, st.ctx);
        int e1 = dvi_figure_epoch();
        int e2 = dvi_figure_epoch();
        if (!generation_rule(st, changed != 0, e1) && st.window_moved) {
            if (st.window_completed)
                std::fprintf(stderr, "[window] gen %d: window moved to %d..%d; completion re-armed\n", st.generation,
                             raster_window_first(st.raster), raster_window_last(st.raster));
            st.window_completed = false;
            st.window_moved = false;
        }
        st.last_epoch = e2;

        // A rescan command: look at the disk again, in a batch of its own.
        if (st.rescan) {
            ec->begin_changes(e, st.ctx);
            flush_changes(&st.ec);
            ec->detect_changes(e, st.ctx);
            int again = ec->end_changes(e, st.ctx);
            int epoch = dvi_figure_epoch();
            generation_rule(st, again != 0, epoch);
            st.last_epoch = epoch;
        }

        // Acknowledge the commands of this turn.
        if (turn_commands > 0) {
            editor_changes_seen(st.generation, st.sequence);
            editor_flush();
            std::fflush(editor_output());
            st.sent = true;
        }

        // Announce the start of typesetting once the engine runs.
        if (!st.typesetting && !st.paused) {
            int status = ec->get_status(e);
            if (status == 0 || (st.figure_only && status == 1)) {
                editor_typeset_started(st.generation, ec->page_count(e));
                st.typesetting = true;
                st.figure_only = false;
                st.sent = true;
            }
        }

        // A slice of stepping: at most about 5 ms of engine requests, ended as soon as a
        // page of the raster window is complete, so that the page an edit changed is drawn
        // and announced at once rather than after the rest of the slice.
        bool did_work = false;
        if (!st.paused && ec->get_status(e) == 0) {
            uint64_t t0 = qvl_monotonic_ns();
            const int pages_before = ec->page_count(e);
            int calls = 1;
            if (ec->step(e, st.ctx, 0)) {
                did_work = true;
                while (ec->get_status(e) == 0 && !window_page_completed(st, pages_before) &&
                       ec->step(e, st.ctx, 0)) {
                    calls++;
                    if (calls % 10 == 0 && qvl_monotonic_ns() - t0 > 5000000) break;
                }
            }
        }

        // A raster pass when pages changed or a pass was cut short, then the render requests.
        int pages = ec->page_count(e);
        uint64_t shipped = shipped_total(st);
        bool unchanged = pages == st.last_pages && shipped == st.last_shipped;
        size_t served = 0;
        bool run_pass;
        if (st.last_cut && unchanged && raster_change_announced(st.raster, st.generation)) {
            serve_render_requests(st, served);
            run_pass = st.raster_pending;
        } else if (!unchanged) {
            if (st.typesetting && has_window(st)) {
                editor_typeset_progress(st.generation, pages);
                st.sent = true;
            }
            run_pass = true;
        } else {
            run_pass = st.raster_pending;
        }
        if (run_pass) {
            if (raster_pass_yielding(st.ctx, st.raster, e, st.generation)) st.sent = true;
            st.last_cut = raster_pass_cut(st.raster) != 0;
            st.raster_pending = st.last_cut;
            st.last_pages = pages;
            st.last_shipped = shipped;
        } else {
            st.last_cut = false;
        }
        serve_render_requests(st, served);

        // The window is complete once a page past it shipped in this generation.
        if (st.typesetting && !st.window_completed && !st.last_cut && has_window(st) &&
            raster_window_last(st.raster) < pages && shipped_total(st) > st.shipped_at_generation) {
            unsigned long long run = shipped_total(st) - st.shipped_at_generation;
            std::fprintf(stderr, "[window] gen %d: window %d..%d complete at %d pages (%llu shipped this run)\n",
                         st.generation, raster_window_first(st.raster), raster_window_last(st.raster), pages, run);
            editor_window_done(st.generation, pages, raster_window_first(st.raster), raster_window_last(st.raster));
            st.window_completed = true;
            st.sent = true;
        }

        // The end of typesetting: a last raster pass, the page count trimmed, typeset-done.
        if (!st.last_cut && st.typesetting && ec->get_status(e) == 1) {
            if (raster_pass(st.ctx, st.raster, e, st.generation)) st.sent = true;
            pages = ec->page_count(e);
            raster_trim(st.raster, pages);
            unsigned long long run = shipped_total(st) - st.shipped_at_generation;
            if (has_window(st) && !st.window_completed)
                std::fprintf(stderr,
                             "[window] gen %d: window %d..%d completion skipped: %s (%d pages, %llu shipped this run); "
                             "resolving at typeset-done\n",
                             st.generation, raster_window_first(st.raster), raster_window_last(st.raster),
                             raster_window_last(st.raster) < pages ? "no page shipped in this run"
                                                                   : "document ends inside the window",
                             pages, run);
            const char* status = nullptr;
            const char* detail = nullptr;
            if (ec->end_status) status = ec->end_status(e, &detail);
            if (status)
                std::fprintf(stderr, "[typeset] gen %d ended %s%s%s (%d pages)\n", st.generation, status,
                             detail ? ": " : "", detail ? detail : "", pages);
            else
                detail = nullptr;
            if (std::getenv("QUARVELLE_FS_STATS")) filesystem_print_copy_stats();
            editor_typeset_done(st.generation, pages, status ? status : "ok", detail);
            st.typesetting = false;
            st.sent = true;
        }

        // A run that only writes its files (a \write in a long loop) ships no page and so
        // says nothing, and the daemon answers a compile waiting on a run that said nothing
        // for a few seconds as timed out. After a second of silence its writes are told as
        // progress, so the compile hears how the run ends (at the latest at the written
        // bound). The log and the terminal output are not work: printing has no bound.
        if (ec->files_written) {
            const uint64_t written = ec->files_written(e);
            const uint64_t now = qvl_monotonic_ns();
            if (!st.sent && st.typesetting && written != st.written_told && now - st.said_ns >= 1000000000) {
                editor_typeset_progress(st.generation, ec->page_count(e));
                st.sent = true;
            }
            if (st.sent) {
                st.said_ns = now;
                st.written_told = written;
            }
        }

        // A forward SyncTeX search that waited for its page.
        qvl_buffer* sbytes = nullptr;
        synctex_index* sindex = ec->synctex(e, &sbytes);
        int tpage;
        float tx, ty;
        if (synctex_find_target(st.ctx, sindex, sbytes, st.document_dir.c_str(), &tpage, &tx, &ty)) {
            float k = ec->scale_factor(e);
            editor_synctex_target(tpage, tx * k, ty * k);
            editor_flush();
        } else if (st.sent || st.inverse_answered) {
            editor_flush();
        }

        // Everything of this turn leaves before the loop may end.
        std::fflush(editor_output());
        if (eof || quit_signal) break;

        // PK fonts generated in the background.
        bool pk_ready = false;
        bool pk_pending = incdvi_poll_pk(st.ctx, ec->get_incdvi(e), &pk_ready);
        if (pk_ready) {
            editor_pk_ready(st.generation);
            editor_flush();
            std::fflush(editor_output());
        }

        // Wait: briefly while the engine runs, longer when idle; idle time goes to
        // the one-page PDF writer's pending work.
        // A wake-up for the engine that then gave stepping no work (the connection of a
        // process on its way out) is not repeated at once: that wait is a plain one.
        const bool engine_wake_idle = st.woke_for_engine && !did_work;
        st.woke_for_engine = false;
        if (!st.paused && ec->get_status(e) == 0) {
            // The engine's next request ends the wait too: a request that comes while
            // the loop sleeps would otherwise wait for the rest of the 10 ms.
            const int request_fd = did_work || engine_wake_idle || !ec->request_fd ? -1 : ec->request_fd(e);
            if (request_fd >= 0)
                st.woke_for_engine = (qvl_stdin_or_fd_wait(request_fd, 10) & QVL_WAIT_FD) != 0;
            else if (!did_work)
                qvl_stdin_wait(10);
        } else if ((!pdfpage_idle_pending() && !raster_awaiting(st.raster)) || st.raster_pending) {
            qvl_stdin_wait(pk_pending ? 100 : 1000);
        } else if (pdfpage_idle_pending()) {
            int did = pdfpage_idle_step(st.ctx, raster_session_k(st.raster));
            if (raster_figures_ready(st.raster))
                st.raster_pending = true;
            else if (!did)
                qvl_stdin_wait(20);
        } else if (raster_figures_ready(st.raster)) {
            st.raster_pending = true;
        }

        // A signal during the wait ends the loop without another turn.
        if (quit_signal) break;
    }
}

int headless_figure_drop_hook(const char* figure, const char* reason, void* user) {
    if (raster_current_page >= 0)
        editor_figure_dropped(*static_cast<int*>(user), raster_current_page, figure, reason);
    return 0;
}

void headless_on_font_dropped(const char* font, const char* reason) { raster_report_font_drop(font, reason); }

// Said at once, in the middle of a page: the daemon learns that the driver, deaf to
// its commands for a while yet, is at work, and that its engine was left waiting.
void headless_on_figure_conversion(unsigned ms, void* user) {
    editor_figure_conversion(*static_cast<int*>(user), ms);
    editor_flush();
    std::fflush(editor_output());
}

// The driver context, dropped on every way out of headless_main.
using ctx_holder = std::unique_ptr<qvl_ctx, decltype(&qvl_drop_ctx)>;

ctx_holder new_ctx_holder() { return ctx_holder(qvl_new_ctx(), &qvl_drop_ctx); }

}  // namespace

int headless_main(int argc, char** argv) {
    qvl_process_init(argc, argv);
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "--raster-formats")) return raster_formats_mode();

    char cwd[4096];
    if (!qvl_getcwd(cwd, sizeof cwd)) fatal_perror("get working directory");
    std::fprintf(stderr, "[info] working directory: %s\n", cwd);

    char exe[4096];
    if (!qvl_exe_path(exe) && !qvl_canon_path(argv[0], exe)) fatal_perror("finding executable path");
    std::fprintf(stderr, "[info] executable path: %s\n", exe);
    std::string exe_dir = directory_of(exe);
    pdfium_fence_set_exe_dir(exe_dir.c_str());

    if (argc < 2) return usage_error();
    if (!std::strcmp(argv[1], "--pdfpage-render-figure")) {
        ctx_holder fctx = new_ctx_holder();
        return pdfpage_render_figure_main(fctx.get(), argc - 2, argv + 2);
    }

    settings s;
    int rc = parse_arguments(argc, argv, &s);
    if (rc >= 0) return rc;
    std::string includes = include_block(s.includes);

    char raster_dir[4096];
    bool have_raster_dir = s.raster_dir != nullptr;
    int raster_dir_fd = -1;
    if (have_raster_dir) {
        if (qvl_mkdir(s.raster_dir, 0777) != 0 && errno != EEXIST) {
            std::perror("creating raster directory");
            return 1;
        }
        // Opened once, by the name given and without following a link: the page files go
        // into this folder even if a link is planted at its path later.
        raster_dir_fd = qvl_open_dir_nofollow(s.raster_dir);
        if (raster_dir_fd < 0) {
            std::perror("opening raster directory");
            return 1;
        }
        if (!qvl_canon_path(s.raster_dir, raster_dir)) {
            std::perror("resolving raster directory");
            return 1;
        }
        std::fprintf(stderr, "[info] raster directory: %s\n", raster_dir);
    } else {
        std::fprintf(stderr, "[info] no raster directory: pages will only be announced as dirty\n");
    }

    char docbuf[4096];
    std::string document_path;
    if (qvl_canon_path(s.document, docbuf)) {
        document_path = docbuf;
    } else if (s.stream) {
        const char* d = qvl_path_from_native(s.document);
        document_path = d[0] == '/' ? std::string(d) : std::string(cwd) + "/" + d;
    } else {
        fatal_perror("finding document path");
    }
    size_t slash = document_path.rfind('/');
    std::string document_dir = slash == 0 ? "/" : document_path.substr(0, slash);
    std::string document_name = document_path.substr(slash + 1);
    std::fprintf(stderr, "[info] document path: %s\n", document_dir.c_str());
    std::fprintf(stderr, "[info] document name: %s\n", document_name.c_str());
    if (qvl_chdir(document_dir.c_str()) != 0) fatal_perror("chdir to document path");

    size_t dot = document_name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : document_name.substr(dot + 1);
    bool tex_document = ext != "pdf" && ext != "dvi" && ext != "xdv";
    std::string engine_path = directory_of(exe) + "/quarvelle-xetex";
    qvl_stat_t est;
    if (!(qvl_stat(engine_path.c_str(), &est) == 0 && qvl_stat_ctime_s(&est) != 0)) engine_path = "quarvelle-xetex";

    // With the provider named on the command line the engine's arguments are known
    // here, and the engine takes longer to load its tables and format than the driver
    // takes to load its file index and font maps: started now, the two run side by
    // side, and the first launch takes this process over. Any way out before that
    // ends it.
    if (!qvl_engine_group_start())
        std::fprintf(stderr, "[process] no process group for the engine (%s): it shares the driver's\n",
                     std::strerror(errno));
    std::unique_ptr<snap_early_launch, decltype(&snap_early_launch_drop)> early(nullptr, &snap_early_launch_drop);
    if (tex_document && !s.stream && s.texlive != s.tectonic)
        early.reset(qvl_tex_engine_launch_early(engine_path.c_str(), s.texlive, includes.data(), document_name.c_str()));

    fence_tmp_begin_session(cwd);

    ctx_holder ctx_owner = new_ctx_holder();
    qvl_ctx* ctx = ctx_owner.get();
    editor_set_protocol(s.json ? 1 : 0);
    editor_set_line_output(s.lines);
    if (pid_t group = qvl_engine_group(); group > 0) {
        editor_engine_group(group);
        std::fflush(stdout);
    }

    bool use_texlive;
    if (s.texlive) {
        if (!texlive_available()) {
            std::fputs("[fatal] cannot find kpsewhich command for texlive integration (please make sure it is "
                       "installed and visible in PATH)\n",
                       stderr);
            return 1;
        }
        use_texlive = true;
    } else if (s.tectonic) {
        if (!tectonic_available()) {
            std::fputs("[fatal] cannot find tectonic (please make sure it is installed and visible in PATH)\n", stderr);
            return 1;
        }
        use_texlive = false;
    } else if (texlive_available()) {
        use_texlive = true;
    } else if (tectonic_available()) {
        use_texlive = false;
    } else {
        std::fputs("[fatal] cannot find tectonic nor kpsewhich (texlive)(please make sure at least one of them is "
                   "installed and visible in PATH)\n",
                   stderr);
        return 1;
    }

    std::fprintf(stderr, "[info] engine path: %s\n", engine_path.c_str());

    qvl_engine* engine = nullptr;
    if (ext == "pdf") {
        engine = qvl_create_pdf_engine(ctx, document_name.c_str());
    } else {
        // The engine copies what it needs, so the record goes on every path out of this block.
        auto drop = [ctx](dvi_hooks* h) { dvi_drop_hooks(ctx, h); };
        std::unique_ptr<dvi_hooks, decltype(drop)> hooks(
            use_texlive ? dvi_texlive_hooks_inc(ctx, document_dir.c_str(), includes.data())
                        : dvi_tectonic_hooks(ctx, document_dir.c_str()),
            drop);
        if (ext == "dvi" || ext == "xdv")
            engine = qvl_create_dvi_engine(ctx, document_name.c_str(), hooks.get());
        else
            engine = qvl_create_tex_engine(ctx, engine_path.c_str(), use_texlive, s.stream, includes.data(),
                                           document_name.c_str(), hooks.get());
    }
    if (engine && early) qvl_tex_engine_take_early(engine, early.release());
    if (!engine) {
        std::fputs("[fatal] could not create engine\n", stderr);
        return 1;
    }

    qvl_on_terminate(handle_term_signal);

    loop_state st;
    st.ctx = ctx;
    st.engine = engine;
    st.document_dir = document_dir;
    st.raster = raster_new(ctx, have_raster_dir ? raster_dir : nullptr, raster_dir_fd);
    raster_configure(st.raster, s.raster_format, static_cast<float>(s.raster_dpi), 1.0f);
    raster_set_pdf_max_bytes(st.raster, s.pdf_max_bytes);
    st.vs = vstack_new(ctx);
    prot_initialize(&st.parser, s.json ? PROT_JSON : PROT_SEXP);
    st.ec = editor_context{ctx, st.document_dir.c_str(), engine, includes.data()};
    st.paused = s.stream;
    pdfium_fence_set_drop_hook(headless_figure_drop_hook, &st.generation);
    dvi_set_font_drop_hook(headless_on_font_dropped);
    eps_set_conversion_hook(headless_on_figure_conversion, &st.generation);
    st.last_epoch = dvi_figure_epoch();

    qvl_stdin_init();
    if (!s.stream) engine->cls->step(engine, ctx, 1);
    if (!quit_signal) main_loop(st);

    std::fprintf(stderr, "[info] shutting down (%s)\n", quit_signal ? "signal" : "stdin EOF");
    engine->cls->destroy(engine, ctx);
    raster_free(ctx, st.raster);
    // Leave no engine process behind, not even as a zombie of init's.
    qvl_engine_group_end();
    if (!qvl_reap_children_until_none(2000)) std::fputs("[process] children still running at exit\n", stderr);
    vstack_free(ctx, st.vs);
    ctx_owner.reset();
    qvl_stdin_restore();
    return 0;
}
