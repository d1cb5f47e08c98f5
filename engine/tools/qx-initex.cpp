// qx-initex FILE.tex: runs INITEX on FILE.tex in the current directory, like
// `xetex -ini -etex FILE.tex` (e-TeX is always on in this engine). Other files are
// found through TeX Live. Writes FILE.log (and FILE.xdv / FILE.fmt when the run
// ships pages or dumps). Exit status as xetex's: 0 after a run that was spotless or
// only warned (an overfull box, a diagnostic written to the log alone), 1 after an
// error or a fatal stop, 2 for a usage error. Under the driver (-quarvelle) it ends
// like quarvelle-xetex, whose place it takes there: 0 only after a spotless run.
//
// qx-initex -fmt=FORMAT.fmt FILE.tex: a document run instead, starting from the
// format file FORMAT.fmt (made by qx-initex from an ini file ending in \dump), like
// `xetex -fmt=FORMAT FILE.tex`.
//
// qx-initex -quarvelle FILE.tex: the same run with every file but the format over
// the driver channel named by QUARVELLE_FD, ended with FINI (HALT after a fatal
// error), as the engine runs under the preview driver; for tests and benchmarks of
// the channel at the macro level.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "channel_client.h"
#include "xetex.h"

namespace {

int usage() {
    std::fputs("Usage: qx-initex [-texlive] [-quarvelle] [-fmt=FORMAT.fmt] FILE.tex\n"
               "Runs INITEX on FILE.tex in the current directory (files found through TeX Live),\n"
               "or with -fmt a document run from that format file; writes FILE.log.\n"
               "Exit status 0 for a spotless run, 1 otherwise.\n",
               stderr);
    return 2;
}

// SOURCE_DATE_EPOCH when it is a decimal number of seconds, else the current time.
int64_t build_date() {
    const char* s = std::getenv("SOURCE_DATE_EPOCH");
    if (s && *s) {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(s, &end, 10);
        if (errno == 0 && end && *end == '\0' && v >= 0) return v;
        std::fprintf(stderr, "qx-initex: ignoring SOURCE_DATE_EPOCH=\"%s\": not a number of seconds\n", s);
    }
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
    // The preview driver starts its engine as "-texlive -quarvelle FILE.tex"; TeX Live
    // is the only distribution here, so "-texlive" is accepted and changes nothing.
    bool driver = false;
    const char* format = nullptr;
    while (argc > 2) {
        std::string_view option = argv[1];
        if (option == "-quarvelle")
            driver = true;
        else if (option.substr(0, 5) == "-fmt=" && option.size() > 5)
            format = argv[1] + 5;
        else if (option != "-texlive")
            return usage();
        --argc;
        ++argv;
    }
    if (argc != 2) return usage();
    std::string_view name = argv[1];
    if (name.empty() || name == "-h" || name == "--help" || name.front() == '-') return usage();

    qx::in_initex_mode = format == nullptr;
    qx::use_texlive = true;
    qx::use_tectonic = false;
    qx::use_quarvelle = driver;
    if (driver && !qx::connect_to_driver()) return 1;
    // Under a driver an INITEX run records no SyncTeX; standalone, VORN_STREAM_SYNCTEX
    // starting with "1" turns it on (uncompressed, without input-end records), as for
    // the engine itself.
    const char* stream_synctex = std::getenv("VORN_STREAM_SYNCTEX");
    qx::synctex_enabled = !driver && stream_synctex != nullptr && stream_synctex[0] == '1';
    qx::synctex_quarvelle_extension = false;
    qx::synctex_use_gz = false;
    qx::primary_document = argv[1];
    // Not a format bake: no format is named, so the log and \openout files are
    // written in the current directory rather than the format cache.
    qx::format_name = nullptr;

    qx::run_history h = qx::tt_run_engine(format != nullptr ? format : "quarvelle.fmt", argv[1], build_date());
    if (driver) {
        if (h == qx::fatal_error_stop)
            qx::qvl_halt(qx::quarvelle, "fatal error");
        else
            qx::qvl_fini(qx::quarvelle);
    }
    if (driver) return h == qx::spotless ? 0 : 1;
    return h == qx::spotless || h == qx::warning_issued ? 0 : 1;
}
