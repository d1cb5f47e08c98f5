// Font loading and character nodes (TFM and native fonts).
//
// State: `gave_char_warning_help` (a global) turns true once the
// two hint lines after the first lost character were sent to the host, and stays
// so for the process. Everything else loaded here lives in the font arrays and
// font_info, which only grow during a run: a loaded font is never unloaded.
// Single-threaded, like the rest of the engine.
#include "xetex-fontload.h"
#include "xetex-nativeload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/file_kinds.h"
#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

namespace {

// The program of a TFM font's ligature/kern instructions is addressed from
// kern_base + kern_base_offset on: a kern instruction's op byte is 128 or more,
// so kern_base + 256 × op byte + remainder lands in the kern table.
constexpr int32_t kern_base_offset = 256 * 128;
constexpr int32_t lig_tag = 1;
constexpr int32_t list_tag = 2;
constexpr int32_t ext_tag = 3;
// No boundary-character program (bchar_label).
constexpr int32_t non_address = 0;
// A TFM file has at most 65,535 words.
constexpr size_t max_tfm_bytes = 4 * 65535;

// Why a TFM file could not be used; thrown while reading it.
struct bad_tfm {};

// The bytes of an open TFM file, read whole through the host and handed out one at
// a time; running out where a byte is needed makes the file bad.
class tfm_bytes {
public:
    explicit tfm_bytes(input_handle* h) {
        char chunk[16384];
        for (;;) {
            ssize_t n = ttstub_input_read(h, chunk, sizeof chunk);
            if (n <= 0) break;
            data_.insert(data_.end(), chunk, chunk + n);
            if (data_.size() > max_tfm_bytes) break;
        }
    }
    int32_t byte() {
        if (pos_ >= data_.size()) throw bad_tfm{};
        return data_[pos_++];
    }
    // A 16-bit number whose high byte must be below 128.
    int32_t sixteen() {
        int32_t hi = byte();
        if (hi > 127) throw bad_tfm{};
        return hi * 256 + byte();
    }

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// The four bytes of a word in the quarters' order: the first byte at byte 6.
four_quarters read_four(tfm_bytes& in) {
    four_quarters q;
    q.s3 = static_cast<uint16_t>(in.byte());
    q.s2 = static_cast<uint16_t>(in.byte());
    q.s1 = static_cast<uint16_t>(in.byte());
    q.s0 = static_cast<uint16_t>(in.byte());
    return q;
}

// Converts TFM fix_words to scaled values at size z: alpha and beta as the TFM
// format prescribes, so that each product fits 31 bits.
class fix_word_scaler {
public:
    explicit fix_word_scaler(scaled z) {
        alpha_ = 16;
        while (z >= 0x800000) {
            z /= 2;
            alpha_ += alpha_;
        }
        beta_ = 256 / alpha_;
        alpha_ *= z;
        z_ = z;
    }
    scaled read(tfm_bytes& in) const {
        int32_t a = in.byte();
        int32_t b = in.byte();
        int32_t c = in.byte();
        int32_t d = in.byte();
        scaled sw = (((((d * z_) / 256) + (c * z_)) / 256) + (b * z_)) / beta_;
        if (a == 0) return sw;
        if (a == 255) return sw - alpha_;
        throw bad_tfm{};
    }

private:
    int32_t z_;
    int32_t alpha_;
    int32_t beta_;
};

// Reads the TFM file's data into font_info as font font_ptr + 1 at size s. Throws
// bad_tfm for any inconsistency; stops the run when the font tables are full.
internal_font_number read_tfm(tfm_bytes& in, str_number nom, str_number aire, scaled s) {
    // Sizes of the file's parts.
    int32_t lf = in.sixteen();
    int32_t lh = in.sixteen();
    int32_t bc = in.sixteen();
    int32_t ec = in.sixteen();
    if (bc > ec + 1 || ec > 255) throw bad_tfm{};
    if (bc > 255) {
        bc = 1;
        ec = 0;
    }
    int32_t nw = in.sixteen();
    int32_t nh = in.sixteen();
    int32_t nd = in.sixteen();
    int32_t ni = in.sixteen();
    int32_t nl = in.sixteen();
    int32_t nk = in.sixteen();
    int32_t ne = in.sixteen();
    int32_t np = in.sixteen();
    if (lf != 6 + lh + (ec - bc + 1) + nw + nh + nd + ni + nl + nk + ne + np) throw bad_tfm{};
    if (nw == 0 || nh == 0 || nd == 0 || ni == 0) throw bad_tfm{};

    // Room in the font tables, claimed before anything is written.
    lf = lf - 6 - lh;
    if (np < 7) lf += 7 - np;
    if (font_ptr == font_max || fmem_ptr + lf > font_mem_size) _tt_abort("not enough memory to load another font");
    const internal_font_number f = font_ptr + 1;
    char_base[f] = fmem_ptr - bc;
    width_base[f] = char_base[f] + ec + 1;
    height_base[f] = width_base[f] + nw;
    depth_base[f] = height_base[f] + nh;
    italic_base[f] = depth_base[f] + nd;
    lig_kern_base[f] = italic_base[f] + ni;
    kern_base[f] = lig_kern_base[f] + nl - kern_base_offset;
    exten_base[f] = kern_base[f] + kern_base_offset + nk;
    param_base[f] = exten_base[f] + ne;

    // Header: checksum and design size; the rest of the header is skipped.
    if (lh < 2) throw bad_tfm{};
    font_check[f] = read_four(in);
    scaled z = in.byte();
    if (z > 127) throw bad_tfm{};
    z = z * 256 + in.byte();
    z = z * 256 + in.byte();
    z = z * 16 + in.byte() / 16;
    if (z < unity) throw bad_tfm{};
    for (; lh > 2; --lh) read_four(in);
    font_dsize[f] = z;
    if (s != -1000) z = s >= 0 ? s : xn_over_d(z, -s, 1000);
    font_size[f] = z;

    auto check_byte_range = [&](int32_t c) {
        if (c < bc || c > ec) throw bad_tfm{};
    };
    auto check_existence = [&](int32_t c) {
        check_byte_range(c);
        if (!char_exists(char_info(f, c))) throw bad_tfm{};
    };

    // Character information.
    for (int32_t k = fmem_ptr; k < width_base[f]; ++k) {
        four_quarters q = read_four(in);
        font_info[k].b16 = q;
        const int32_t a = q.s3, b = q.s2, c = q.s1, d = q.s0;
        if (a >= nw || b / 16 >= nh || b % 16 >= nd || c / 4 >= ni) throw bad_tfm{};
        switch (c % 4) {
        case lig_tag:
            if (d >= nl) throw bad_tfm{};
            break;
        case ext_tag:
            if (d >= ne) throw bad_tfm{};
            break;
        case list_tag: {
            // A list of successors must not lead back to this character.
            check_byte_range(d);
            const int32_t current = k + bc - fmem_ptr;
            int32_t next = d;
            bool ends_elsewhere = false;
            while (next < current) {
                const memory_word& ci = char_info(f, next);
                if (char_tag(ci) != list_tag) {
                    ends_elsewhere = true;
                    break;
                }
                next = ci.b16.s0;
            }
            if (!ends_elsewhere && next == current) throw bad_tfm{};
            break;
        }
        default:
            break;
        }
    }

    // Widths, heights, depths and italic corrections; each table starts with 0.
    const fix_word_scaler scale(z);
    for (int32_t k = width_base[f]; k < lig_kern_base[f]; ++k) font_info[k].b32.s1 = scale.read(in);
    if (font_info[width_base[f]].b32.s1 != 0 || font_info[height_base[f]].b32.s1 != 0 ||
        font_info[depth_base[f]].b32.s1 != 0 || font_info[italic_base[f]].b32.s1 != 0)
        throw bad_tfm{};

    // Ligature/kern program.
    int32_t bch_label = 0x7FFF;
    int32_t bchar = 256;
    if (nl > 0) {
        int32_t a = 0, c = 0, d = 0;
        for (int32_t k = lig_kern_base[f]; k < kern_base[f] + kern_base_offset; ++k) {
            four_quarters q = read_four(in);
            font_info[k].b16 = q;
            a = q.s3;
            const int32_t b = q.s2;
            c = q.s1;
            d = q.s0;
            if (a > 128) {
                if (256 * c + d >= nl) throw bad_tfm{};
                if (a == 255 && k == lig_kern_base[f]) bchar = b;
            } else {
                if (b != bchar) check_existence(b);
                if (c < 128) check_existence(d);
                else if (256 * (c - 128) + d >= nk) throw bad_tfm{};
                if (a < 128 && k - lig_kern_base[f] + a + 1 >= nl) throw bad_tfm{};
            }
        }
        if (a == 255) bch_label = 256 * c + d;
    }
    for (int32_t k = kern_base[f] + kern_base_offset; k < exten_base[f]; ++k) font_info[k].b32.s1 = scale.read(in);

    // Extensible recipes: top, middle, bottom (when present) and repeater exist.
    for (int32_t k = exten_base[f]; k < param_base[f]; ++k) {
        four_quarters q = read_four(in);
        font_info[k].b16 = q;
        if (q.s3 != 0) check_existence(q.s3);
        if (q.s2 != 0) check_existence(q.s2);
        if (q.s1 != 0) check_existence(q.s1);
        check_existence(q.s0);
    }

    // Parameters: the slant is a pure number, the others are scaled; at least seven.
    for (int32_t k = 1; k <= np; ++k) {
        if (k == 1) {
            int32_t sw = in.byte();
            if (sw > 127) sw -= 256;
            sw = sw * 256 + in.byte();
            sw = sw * 256 + in.byte();
            font_info[param_base[f]].b32.s1 = sw * 16 + in.byte() / 16;
        } else {
            font_info[param_base[f] + k - 1].b32.s1 = scale.read(in);
        }
    }
    for (int32_t k = np + 1; k <= 7; ++k) font_info[param_base[f] + k - 1].b32.s1 = 0;

    // The font is good: make it known.
    font_params[f] = np >= 7 ? np : 7;
    hyphen_char[f] = int_par(default_hyphen_char_code);
    skew_char[f] = int_par(default_skew_char_code);
    bchar_label[f] = bch_label < nl ? bch_label + lig_kern_base[f] : non_address;
    // A font without a right boundary character has none (too_big_char), like \nullfont.
    font_bchar[f] = bchar < 256 ? bchar : too_big_char;
    font_false_bchar[f] = font_bchar[f];
    if (bchar >= bc && bchar <= ec && char_exists(char_info(f, bchar))) font_false_bchar[f] = non_char;
    font_name[f] = nom;
    font_area[f] = aire;
    font_bc[f] = static_cast<UTF16_code>(bc);
    font_ec[f] = static_cast<UTF16_code>(ec);
    font_glue[f] = null_pointer;
    font_used[f] = false;
    font_layout_engine[f] = nullptr;
    font_mapping[f] = nullptr;
    font_flags[f] = 0;
    font_letter_space[f] = 0;
    --param_base[f];
    fmem_ptr += lf;
    font_ptr = f;
    return f;
}

// The start of a tracing line about font loading: log only unless \tracingonline
// is positive, and captured as a host warning.
void begin_font_trace() {
    begin_diagnostic();
    diagnostic_begin_capture_warning_here();
}
void end_font_trace() {
    capture_to_diagnostic(nullptr);
    end_diagnostic(false);
}

// Character c as print shows it, as UTF-8 text. A string in progress in the pool
// (a mapping's scratch text) is set aside meanwhile.
std::string printed_char(int32_t c) {
    const pool_pointer start = str_start[str_ptr - first_pool_string];
    const std::u16string pending(str_pool + start, str_pool + pool_ptr);
    pool_ptr = start;
    const uint8_t old = selector;
    selector = new_string;
    if (c < first_pool_string) print(c);
    else print_char(c);
    selector = old;
    const str_number s = make_string();
    char* text = gettexstring(s);
    std::string out = text;
    std::free(text);
    --str_ptr;
    pool_ptr = start;
    for (char16_t u : pending) str_pool[pool_ptr++] = u;
    return out;
}

}  // namespace

void print_size_request(scaled s) {
    if (s >= 0) {
        print_cstr(" at ");
        print_scaled(s);
        print_cstr("pt");
    } else if (s != -1000) {
        print_cstr(" scaled ");
        print_int(-s);
    }
}

internal_font_number read_font_info(int32_t u, str_number nom, str_number aire, scaled s) {
    internal_font_number g = 0;
    bool file_opened = false;
    bool name_too_long = false;

    pack_file_name(nom, aire, cur_ext);
    if (int_par(xetex_tracing_fonts_code) > 0) {
        begin_font_trace();
        print_nl_cstr("Requested font \"");
        print_cstr(name_of_file);
        print_char('"');
        if (s < 0) {
            print_cstr(" scaled ");
            print_int(-s);
        } else {
            print_cstr(" at ");
            print_scaled(s);
            print_cstr("pt");
        }
        end_font_trace();
    }

    if (quoted_filename) {
        g = load_native_font(u, nom, aire, s);
        if (g != 0) return g;
    }

    name_too_long = length(nom) > 255 || length(aire) > 255;
    if (!name_too_long) {
        pack_file_name(nom, aire, empty_string);
        check_for_tfm_font_mapping();
        input_handle* tfm = tt_xetex_open_input(static_cast<file_kind>(qv::file_kinds::kTfm));
        if (tfm == nullptr) {
            if (!quoted_filename) {
                g = load_native_font(u, nom, aire, s);
                if (g != 0) return g;
            }
        } else {
            file_opened = true;
            tfm_bytes bytes(tfm);
            ttstub_input_close(tfm);
            try {
                g = read_tfm(bytes, nom, aire, s);
            } catch (const bad_tfm&) {
                g = 0;
            }
            if (g != 0) font_mapping[g] = load_tfm_font_mapping();
        }
    }

    if (g == 0 && int_par(suppress_fontnotfound_error_code) == 0) {
        error_here_with_diagnostic("Font ");
        sprint_cs(u);
        print_char('=');
        print_file_name(nom, aire, cur_ext);
        print_size_request(s);
        if (file_opened) print_cstr(" not loadable: Bad metric (TFM) file");
        else if (name_too_long) print_cstr(" not loadable: Metric (TFM) file name too long");
        else print_cstr(" not loadable: Metric (TFM) file or installed font not found");
        capture_to_diagnostic(nullptr);
        set_help_lines({"I wasn't able to read the size data for this font,",
                        "so I will ignore the font specification.",
                        "[Wizards can fix TFM files using TFtoPL/PLtoTF.]",
                        "You might try inserting a different font spec;",
                        "e.g., type `I\\font<same font id>=<substitute font name>'."});
        error();
    }

    if (int_par(xetex_tracing_fonts_code) > 0 && (g == 0 || file_opened)) {
        begin_font_trace();
        print_nl_cstr(" -> ");
        if (g == 0) {
            print_cstr("font not found, using \"");
            print(font_name[0]);
            print_char('"');
        } else {
            print_cstr(last_open[0] != '\0' ? last_open : name_of_file);
        }
        end_font_trace();
    }
    return g;
}

int32_t new_character(internal_font_number f, UTF16_code c) {
    if (is_native_font(f)) return new_native_character(f, c);
    const int32_t ec = effective_char(false, f, c);
    if (font_bc[f] <= ec && ec <= font_ec[f] && char_exists(char_info(f, ec))) {
        int32_t p = get_avail();
        font(p) = static_cast<uint16_t>(f);
        character(p) = c;
        return p;
    }
    char_warning(f, c);
    return null_pointer;
}

void char_warning(internal_font_number f, int32_t c) {
    const int32_t level = int_par(tracing_lost_chars_code);
    if (level > 0) {
        const int32_t old_online = int_par(tracing_online_code);
        if (level > 1) int_par(tracing_online_code) = 1;
        if (level > 2) {
            error_here_with_diagnostic("Missing character: There is no ");
        } else {
            begin_diagnostic();
            diagnostic_begin_capture_warning_here();
            print_nl_cstr("Missing character: There is no ");
        }
        print_usv(c);
        print_cstr(" (");
        if (is_native_font(f)) print_ucs_code(c);
        else print_hex(c);
        print_cstr(") in font ");
        print(font_name[f]);
        if (level > 2) {
            capture_to_diagnostic(nullptr);
            int_par(tracing_online_code) = old_online;
            set_help_lines({});
            error();
        } else {
            print_char('!');
            capture_to_diagnostic(nullptr);
            end_diagnostic(false);
            int_par(tracing_online_code) = old_online;
        }
    }
    char* font = gettexstring(font_name[f]);
    ttstub_issue_warning("could not represent character \"%s\" (0x%x) in font \"%s\"", printed_char(c).c_str(),
                         static_cast<unsigned>(c), font);
    std::free(font);
    if (!gave_char_warning_help) {
        ttstub_issue_warning("  you may need to load the `fontspec` package and use (e.g.) \\setmainfont to");
        ttstub_issue_warning("  choose a different font that covers the unrepresentable character(s)");
        gave_char_warning_help = true;
    }
}

}  // namespace qx
