// quarvelle-xetex: the engine program. Started by the preview driver ("-quarvelle",
// every file over the channel named by QUARVELLE_FD), by the build daemon
// ("-bake-format", which makes the format a driver run would use ready and reports
// it on standard output), or by hand on one document in its folder.
//
// Order of a run: arguments -> distribution -> format (possibly a preview bake in a
// child) -> either the bake report and exit, or the driver connection -> SyncTeX
// switches -> the run -> the channel's end -> the report line and exit status.
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "channel_client.h"
#include "format_cache.h"
#include "qvsys/std_streams.h"
#include "tectonic_provider.h"
#include "texlive_provider.h"
#include "xetex-globals.h"
#include "xetex-ini.h"

namespace {

void usage(const char* program) {
    std::fprintf(stderr,
                 "Usage: %s [-texlive] [-tectonic] [-quarvelle] [-regenerate-format] <path.tex>\n"
                 "       %s [-texlive] -bake-format [-prune-formats]\n"
                 "Run XeTeX engine on <path.tex> using packages from a TeX distribution.\n"
                 "\n"
                 "Options:\n"
                 "  -texlive     Use TeXlive packages (need kpsewhich command)\n"
                 "  -tectonic    Use Tectonic packages (need tectonic command)\n"
                 "  -quarvelle   Internal (route I/O through Quarvelle)\n"
                 "  -regenerate-format  Force generation of a fresh format file\n"
                 "  -dump-fonts  List the fonts the font manager sees, then exit\n"
                 "  -bake-format Make the format a -quarvelle run would use ready in the\n"
                 "               format cache (the live preview's own format with TeX\n"
                 "               Live), print \"quarvelle-bake: format preview|plain\n"
                 "               <path>\" on stdout and exit\n"
                 "  -prune-formats  With -bake-format: remove the live preview's formats\n"
                 "               baked from other preview ini texts (older engines)\n"
                 "               and unchanged for 30 days\n"
                 "Default: try TeXlive first, then Tectonic, then fails\n",
                 program, program);
}

// Prints the message and then the usage text on standard error, and returns 1 so that main can end
// with "return usage_error(...)". With an argument, the message is a printf format and must hold
// exactly one %s; without one it is written as it stands, so a percent sign in it is harmless.
int usage_error(const char* program, const char* message, const char* argument = nullptr) {
    if (argument != nullptr)
        std::fprintf(stderr, message, argument);
    else
        std::fputs(message, stderr);
    usage(program);
    return 1;
}

// SOURCE_DATE_EPOCH as a base-10 integer (leading blanks and a sign allowed, reading
// stops at the first other character, no digits at all is 0); the clock when unset.
int64_t build_time() {
    // For example, "  -12x" gives -12: the blanks are skipped, the sign is noted, and reading
    // stops at the x.
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr) return static_cast<int64_t>(std::time(nullptr));
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        // The bound keeps value * 10 + 9 within int64_t. Once value has reached it, further digits
        // are read but dropped, not clamped to the maximum: twenty nines give the number made of
        // the first eighteen.
        if (value < (INT64_MAX - 9) / 10) value = value * 10 + (*text - '0');
        ++text;
    }
    // value is never negative here, so negating it cannot overflow.
    return negative ? -value : value;
}

// A history outside the four cases gives empty text, and the report line in main then ends without
// a newline.
const char* report_text(int history) {
    switch (history) {
    case qx::spotless: return "Spotless execution.\n";
    case qx::warning_issued: return "Warnings issued.\n";
    case qx::error_message_issued: return "Errors issued.\n";
    case qx::fatal_error_stop: return "Aborted with a fatal error.\n";
    default: return "";
    }
}

}  // namespace

// Descriptors 0, 1 and 2 open before any initialiser of this program or of its libraries runs.
QV_OPEN_CLOSED_STANDARD_STREAMS_FIRST();

int main(int argc, char** argv) {
    const char* program = argv[0];
    bool want_texlive = false;
    bool want_tectonic = false;
    bool dump_fonts = false;
    bool options_done = false;
    const char* document = nullptr;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The empty test comes before arg[0], so an empty argument is taken as the document. After
        // "--" a name such as "-a.tex" is a document too, while a lone "-" before it falls through
        // to the unknown option error.
        if (options_done || arg.empty() || arg[0] != '-') {
            if (document != nullptr)
                return usage_error(program, "Extraneous argument: %s\nOnly one input file can be provided\n", argv[i]);
            document = argv[i];
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-texlive") {
            want_texlive = true;
        } else if (arg == "-tectonic") {
            want_tectonic = true;
        } else if (arg == "-quarvelle") {
            qx::use_quarvelle = true;
        } else if (arg == "-regenerate-format") {
            qx::regenerate_format = true;
        } else if (arg == "-dump-fonts") {
            dump_fonts = true;
        } else if (arg == "-bake-format") {
            qx::bake_format_only = true;
        } else if (arg == "-prune-formats") {
            qx::prune_formats = true;
        } else {
            return usage_error(program, "Unknown option: %s\n", argv[i]);
        }
    }

    if (dump_fonts) {
        std::fputs("-dump-fonts: not in the macOS build (CoreText font manager)\n", stderr);
        return 1;
    }
    // Conflicts are judged once the whole command line is read, so the order of the options does
    // not matter.
    if (want_texlive && want_tectonic) return usage_error(program, "Provide either -tectonic or -texlive.\n");
    if ((qx::bake_format_only && (qx::use_quarvelle || document != nullptr)) ||
        (qx::prune_formats && !qx::bake_format_only))
        return usage_error(program,
                           "-bake-format takes no document and no -quarvelle; -prune-formats needs -bake-format.\n");

    // A distribution asked for by option is used or the run fails, with no fallback to the other.
    // Only without either option are both probed, TeXlive first.
    if (want_texlive) {
        if (!qv::providers::texlive_available())
            return usage_error(program, "Cannot find TeXlive (ensure kpsewhich command is executable).\n");
        qx::use_texlive = true;
    } else if (want_tectonic) {
        if (!qv::providers::tectonic_available())
            return usage_error(program, "Cannot find Tectonic (ensure tectonic command is executable).\n");
        qx::use_tectonic = true;
    } else if (qv::providers::texlive_available()) {
        qx::use_texlive = true;
    } else if (qv::providers::tectonic_available()) {
        qx::use_tectonic = true;
    } else {
        return usage_error(program,
                           "Neither TeXlive (via kpsewhich command) nor Tectonic (via tectonic command) are "
                           "available.\nCannot run without a TeX distribution.\n\n");
    }
    // Notices go to standard error, which leaves standard output to the bake report.
    std::fputs(qx::use_texlive ? "Using TeXlive.\n" : "Using Tectonic.\n", stderr);
    qx::format_name = "xelatex.ini";

    const char* keep = std::getenv("VORN_QVL_KEEP_METADATA");
    // Only the exact value "1" counts here; VORN_STREAM_SYNCTEX below is judged by its first
    // character alone.
    bool keep_metadata = keep != nullptr && std::strcmp(keep, "1") == 0;
    // A bake must choose as a -quarvelle run would, or it would make ready a format that run does
    // not load. Both therefore take the preview format with TeXlive unless metadata is kept, and a
    // run by hand takes the plain one.
    qx::preview_format = (qx::use_quarvelle || qx::bake_format_only) && qx::use_texlive && !keep_metadata;
    if (keep_metadata && qx::use_texlive) qx::plain_reason = "keep_metadata";

    bool ready = qx::preview_format ? qx::select_preview_format() : qx::ensure_format();
    if (!ready) {
        std::fputs("Failed to generate format.\n", stderr);
        return 1;
    }

    if (qx::bake_format_only) {
        const char* path = qx::format_path(".fmt");
        // Sets the file's times to now, so a preview format still being asked for does not reach
        // the 30 unchanged days after which an engine with another ini text may prune it. A
        // failure here does not affect the report.
        if (path != nullptr && qx::preview_format) ::utimes(path, nullptr);
        // Copied before the prunes run, so the report does not rely on the returned pointer
        // staying valid across them.
        std::string reported = path == nullptr ? "" : path;
        // Ends any line left unfinished on standard output, so that the report lines start at the
        // beginning of a line.
        std::fputs("\n", stdout);
        if (qx::prune_formats) {
            // The prefix carries the hash that tells this engine's preview formats from those of
            // other ini texts. Where this process never formed it, only the unfinished files are
            // swept.
            if (qx::preview_prefix_formed()) qx::prune_stale_preview_formats();
            qx::prune_unfinished_formats();
        }
        // Printed ahead of the format line, which stays the last line of the report.
        if (!qx::preview_format && qx::plain_reason != nullptr)
            std::printf("quarvelle-bake: plain-reason %s\n", qx::plain_reason);
        std::printf("quarvelle-bake: format %s %s\n", qx::preview_format ? "preview" : "plain", reported.c_str());
        // Output is buffered, so a failed write may show only at the flush; ferror also catches
        // one that failed earlier. Status 0 thus means the report was written out.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }

    if (qx::use_quarvelle) {
        if (!qx::connect_to_driver()) return 1;
    } else {
        // Read only in a run without the driver. The value "1" or "10" turns on SyncTeX, written
        // uncompressed.
        const char* stream = std::getenv("VORN_STREAM_SYNCTEX");
        if (stream != nullptr && stream[0] == '1') {
            qx::synctex_enabled = true;
            qx::synctex_use_gz = false;
        }
    }

    // A bake has already returned, and it is the one mode that runs without a document.
    if (document == nullptr) return usage_error(program, "Expecting a .tex input file.\n");

    // Initex mode is for building formats; this run loads a finished one.
    qx::in_initex_mode = false;
    qx::primary_document = document;
    int history = qx::tt_run_engine("quarvelle.fmt", document, build_time());

    if (qx::use_quarvelle) {
        // The channel ends one way or the other: a fatal stop halts it and returns at once, while
        // every other history, errors included, finishes it normally and goes on to the report.
        if (history == qx::fatal_error_stop) {
            qx::qvl_halt(qx::quarvelle, "fatal error");
            std::fputs("Document generation: Aborted with a fatal error.\n", stderr);
            return 1;
        }
        qx::qvl_fini(qx::quarvelle);
    }
    std::fprintf(stderr, "Document generation: %s", report_text(history));
    return history == qx::spotless ? 0 : 1;
}
