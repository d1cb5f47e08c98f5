// Formats for the format-file tests.
#include "run/fmt_fixture.h"

#include <cstring>
#include <fstream>

#include "bridge_output.h"

namespace qxtest {

using namespace qx;

// Registers of both kinds, a macro with parameters, two TFM fonts, patterns of two
// languages, exceptions, boxes in memory and more multi-letter names than the primary
// hash area holds (so the hash extension is dumped too).
const char* const rich_format_ini = R"(\catcode`\{=1 \catcode`\}=2 \catcode`\#=6
\def\a#1{(#1)}\long\def\b{\a{x}}\catcode`\@=11 \def\x@y{}\global\let\z\a
\count255=17 \dimen3=2pt \skip7=1pt plus 2fil minus 3fill \toks200={tok}\count3000=5 \dimen4000=1sp
\font\tenrm=cmr10 \font\big=cmr10 at 20pt \tenrm \fontdimen2\tenrm=3pt \skewchar\tenrm=`\-
\lccode`\A=`\a
\patterns{a1b 2c1d .ab3}\language1 \patterns{x1y}\language0
\hyphenation{ab-cd ef-gh-ij}
\setbox3=\hbox{\tenrm ab\kern1pt fi}\setbox4=\vbox{\hrule height 1pt}\setbox300=\copy3
\count1=0
\def\loop{\ifnum\count1<15100 \expandafter\def\csname n\number\count1\endcsname{}%
  \advance\count1 1 \expandafter\loop\fi}\loop
\dump
)";


namespace {

// The per-font arrays have different element types; as int32_t they fit into one vector of
// vectors. Takes entries 0 to n-1.
template <typename T>
std::vector<int32_t> widen(const T* a, int32_t n) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(a[i]));
    return out;
}

// Words (or hash entries) from..to-1 as their 8 bytes each.
template <typename W>
std::vector<uint64_t> words(const W* from, const W* to) {
    // The copy is made byte by byte at 8 bytes an element, so a word of another size must not
    // compile.
    static_assert(sizeof(W) == 8);
    std::vector<uint64_t> out(static_cast<size_t>(to - from));
    // An empty range occurs when the hash has no extension; data() may then be null, which memcpy
    // does not accept.
    if (!out.empty()) std::memcpy(out.data(), from, out.size() * 8);
    return out;
}

}  // namespace

// Has to run while the engine's tables are still allocated, that is, before tt_cleanup. Parts that
// a format does not carry are zeroed in the copy, so a copy made after a dump and one made after a
// load can be compared with ==.
FormatTables copy_format_tables() {
    FormatTables t;
    t.mem = words(mem, mem + mem_top + 1);
    // Free blocks keep only their two header words in a format.
    int32_t q = rover;
    do {
        for (int32_t k = q + 2; k < q + node_size(q); ++k) t.mem[k] = 0;
        q = rlink(q);
    } while (q != rover);
    for (int32_t k = lo_mem_max + 1; k < hi_mem_min; ++k) t.mem[k] = 0;

    t.eqtb = words(eqtb + 1, eqtb + eqtb_size + hash_high + 1);
    // The date parameters are set by the run that loads, not carried.
    for (int32_t code : {time_code, day_code, month_code, year_code}) t.eqtb[int_base + code - 1] = 0;
    t.hash = words(hash + hash_base, hash + undefined_control_sequence);
    std::vector<uint64_t> extension = words(hash + eqtb_size + 1, hash + eqtb_size + 1 + hash_high);
    t.hash.insert(t.hash.end(), extension.begin(), extension.end());
    t.prim = words(prim, prim + prim_size + 1);
    // One entry more than there are strings, because the end of the last string is the start of
    // the next: three strings give four positions.
    t.str_start.assign(str_start, str_start + (str_ptr - first_pool_string + 1));
    t.pool.assign(str_pool, str_pool + pool_ptr);
    t.font_info = words(font_info, font_info + fmem_ptr);
    // Font 0, the null font, has entries too, so the count is one more than the highest font
    // number.
    int32_t fonts = font_ptr + 1;
    t.per_font = {widen(font_size, fonts),     widen(font_dsize, fonts),   widen(font_params, fonts),
                  widen(hyphen_char, fonts),   widen(skew_char, fonts),    widen(font_name, fonts),
                  widen(font_area, fonts),     widen(font_bc, fonts),      widen(font_ec, fonts),
                  widen(char_base, fonts),     widen(width_base, fonts),   widen(height_base, fonts),
                  widen(depth_base, fonts),    widen(italic_base, fonts),  widen(lig_kern_base, fonts),
                  widen(kern_base, fonts),     widen(exten_base, fonts),   widen(param_base, fonts),
                  widen(font_glue, fonts),     widen(bchar_label, fonts),  widen(font_bchar, fonts),
                  widen(font_false_bchar, fonts)};
    for (int32_t f = 0; f < fonts; ++f) {
        const four_quarters& c = font_check[f];
        t.per_font.push_back({c.s0, c.s1, c.s2, c.s3});
    }
    auto& h = t.hyphenation;
    for (int32_t k = 0; k <= hyph_size; ++k) {
        // Empty slots are skipped, and each filled one is stored with its position k, so a word
        // that moved to another slot shows up as a difference.
        if (hyph_word[k] == 0) continue;
        h.insert(h.end(), {k, hyph_word[k], hyph_list[k], hyph_link[k]});
    }
    for (int32_t k = 0; k <= trie_max; ++k) h.insert(h.end(), {trie_trl[k], trie_tro[k], trie_trc[k]});
    for (int32_t k = 1; k <= trie_op_ptr; ++k) h.insert(h.end(), {hyf_distance[k], hyf_num[k], hyf_next[k]});
    // For a language without patterns, op_start is recorded as 0 whatever the array holds, so a
    // leftover value there makes no difference.
    for (int32_t k = 0; k < 256; ++k) h.insert(h.end(), {trie_used[k], trie_used[k] ? op_start[k] : 0});
    t.scalars = {pool_ptr,  str_ptr,   lo_mem_max, rover,      hi_mem_min,  avail,     mem_end,      var_used,
                 dyn_used,  par_loc,   write_loc,  hash_used,  hash_high,   cs_count,  fmem_ptr,     font_ptr,
                 hyph_count, hyph_next, trie_max,  hyph_start, max_hyph_char, trie_op_ptr, sa_root[0], sa_root[1],
                 sa_root[2], sa_root[3], sa_root[4], sa_root[5], sa_root[6]};
    return t;
}

MadeFormat make_format(const std::filesystem::path& dir, const std::string& name, const std::string& tex) {
    const std::filesystem::path source = dir / (name + ".tex");
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the engine opens it.
    std::ofstream(source) << tex;
    output_capture capture;
    set_output_capture(&capture);
    in_initex_mode = true;
    use_texlive = true;
    use_tectonic = false;
    use_quarvelle = false;
    format_name = nullptr;
    // primary_document keeps only a pointer into this string, so the string must live for the
    // whole run; the pointer is cleared before it goes away.
    const std::string source_name = source.string();
    primary_document = source_name.c_str();
    MadeFormat made;
    tt_start_run("quarvelle.fmt", 0);
    start_input(source.c_str());
    history = spotless;
    // Returns when the document ends with \dump. The format itself is written in the final
    // cleanup, as INITEX does.
    main_control();
    tt_final_cleanup();
    // Copied after the dump, which may still tidy memory, and before the calls below close the
    // files and release the tables.
    made.tables = copy_format_tables();
    close_files_and_terminate();
    tt_cleanup();
    primary_document = nullptr;
    set_output_capture(nullptr);
    made.bytes = capture.files[".fmt"];
    // The log is recognised by its ending, and the length test demands a name in front of it.
    for (const auto& [file, bytes] : capture.files)
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".log") == 0) made.log = bytes;
    return made;
}

void start_from_format(const std::filesystem::path& path) {
    // make_format leaves this flag true in the same process, so it must be reset for the run to
    // load a format instead of starting empty.
    in_initex_mode = false;
    use_texlive = true;
    format_name = nullptr;
    // Nothing is cleaned up here: a caller that goes on living has to call tt_cleanup, as
    // load_format does.
    tt_start_run(path.c_str(), 0);
}

FormatTables load_format(const std::filesystem::path& path) {
    output_capture capture;
    set_output_capture(&capture);
    start_from_format(path);
    FormatTables tables = copy_format_tables();
    tt_cleanup();
    // The capture is a local object, so the engine must let go of it before this function returns.
    set_output_capture(nullptr);
    return tables;
}

}  // namespace qxtest
