// Helpers shared by the tests of the TeX font readers: a driver context, file
// builders for TFM, VF and PK bytes, resource hooks over folders, and where
// TeX Live keeps its fonts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "dvi_hooks.h"

namespace texfont {

namespace fs = std::filesystem;

// A context that collects warnings instead of printing them.
struct Ctx {
    qvl_ctx* ctx;
    std::vector<std::string> warnings;
    Ctx();
    ~Ctx();
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    operator qvl_ctx*() const { return ctx; }
};

// An input stream over bytes (a temporary file read from the start).
qvl_stream* stream_of(qvl_ctx* ctx, const std::string& bytes);

std::string be(uint64_t v, int n);

// A TFM file. Tables are given as fix_words; the length header is computed
// unless `lf` is set.
struct TfmSpec {
    int bc = 1, ec = 0;  // no characters
    int lh = 2;
    uint32_t checksum = 0;
    int32_t design_size = 10 << 20;
    std::vector<uint32_t> char_info;  // ec - bc + 1 words
    std::vector<int32_t> widths{0}, heights{0}, depths{0}, italics{0};
    int nl = 0, nk = 0, ne = 0;
    std::vector<int32_t> params;
    std::optional<int> lf;
};
std::string tfm_bytes(const TfmSpec& spec);
uint32_t char_info(int width, int height, int depth, int italic);

// A VF file: preamble, then the given command bytes, then post.
std::string vf_bytes(const std::string& commands, const std::string& comment = "", bool post = true);
std::string vf_fnt_def(int32_t number, const std::string& name, int32_t s = 10 << 20, int32_t d = 10 << 20,
                       int bytes = 1, const std::string& area = "");
std::string vf_short_char(int code, uint32_t width, const std::string& dvi);
std::string vf_long_char(uint32_t code, int32_t width, const std::string& dvi);

// A PK glyph given as rows of '#' (black) and '.' (white).
struct PkGlyph {
    uint32_t code;
    int32_t tfm_width;
    int32_t hoff, voff;
    std::vector<std::string> rows;
};
// A PK file whose glyphs are stored as plain bitmaps (long form).
std::string pk_bytes(const std::vector<PkGlyph>& glyphs, int32_t design_size = 10 << 20, int32_t hppp = 544093,
                     int32_t vppp = 544093);
// One packet in short form with a run-length raster given as nibbles.
std::string pk_short_packet(int dyn_f, bool black_first, int code, int w, int h, int hoff, int voff,
                            const std::vector<int>& nibbles);
std::string pk_preamble(int32_t design_size = 10 << 20, int32_t hppp = 544093, int32_t vppp = 544093);

// Hooks that find files by name under folders (searched recursively, first
// found wins); TFM and VF names get their extension added.
struct FolderHooks {
    std::map<std::string, fs::path> files;
    explicit FolderHooks(const std::vector<fs::path>& roots);
    dvi_hooks hooks();  // env points at this object; free_env is NULL
};

// TeX Live's font folders, or nullopt when TeX Live is not installed.
std::optional<fs::path> texmf_dist();
std::vector<fs::path> files_under(const fs::path& dir, const std::string& extension);
// Makes a PK font with mktexpk under the given TEXMFVAR folder (also its
// working folder); the PK file's path, or nullopt when it cannot be made.
std::optional<fs::path> make_pk(const fs::path& texmfvar, const std::string& font, int dpi);
// kpsewhich's answer for a file name, or nullopt.
std::optional<fs::path> kpsewhich(const std::string& name);

}  // namespace texfont
