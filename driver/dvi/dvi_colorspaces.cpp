// Named colour spaces (see dvi_colorspaces.h).
#include "dvi_colorspaces.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "dvi_context.h"
#include "dvi_pdfparse.h"
#include "vstack.h"

namespace {

// n must be 1, 3 or 4: anything but 1 and 3 is treated as CMYK and reads v[3].
void to_rgb(const float* v, int n, float rgb[3]) {
    if (n == 1) {
        rgb[0] = rgb[1] = rgb[2] = v[0];
    } else if (n == 3) {
        std::memcpy(rgb, v, 3 * sizeof(float));
    } else {
        for (int i = 0; i < 3; i++) rgb[i] = (1 - v[i]) * (1 - v[3]);
    }
}

// Reads colour space values from the parser's stack. `why` holds the reason after base_components
// returns 0 and means nothing after a success.
struct space_reader {
    qvl_ctx* ctx;
    vstack* vs;
    const dvi_context* c;
    std::string why;

    const char* name_of(vstack_val v) const { return val_kind(v) == VAL_NAME ? val_as_name(ctx, vs, v) : nullptr; }

    // Components of a base space: a device name, a registered name, or
    // [/ICCBased @stream] (or its calibrated cousins); 0 with a reason.
    int base_components(vstack_val v) {
        if (const char* n = name_of(v)) {
            // Device names are tried before the registry, so a registered space of the same name
            // does not shadow them.
            if (int k = dvi_device_components(n)) return k;
            const int32_t at = dvi_colour_space_find(c, n);
            // An indexed space (base not 0) does not qualify: its single number is an index, not a
            // gray level.
            if (at > 0 && c->spaces[at - 1].base == 0) return c->spaces[at - 1].components;
            why = std::string("unknown colour space /") + n;
            return 0;
        }
        // The comma form stores the reason and returns 0 in one statement.
        if (val_kind(v) != VAL_ARRAY || val_length(v) < 1) return why = "not a colour space", 0;
        const char* family = name_of(val_array_get(ctx, vs, v, 0));
        if (!family) return why = "not a colour space", 0;
        // An array such as [/DeviceRGB] or [/CalRGB ...] is judged by its family name alone;
        // calibration parameters are not read.
        if (int k = dvi_device_components(family)) return k;
        if (!std::strcmp(family, "ICCBased") && val_length(v) >= 2) {
            const char* stream = name_of(val_array_get(ctx, vs, v, 1));
            // The stream is found under its name with the '@', the key dvi_colour_stream
            // registers, so the stream special has to come before the put that refers to it.
            const int32_t at = stream ? dvi_colour_space_find(c, stream) : 0;
            if (at > 0) return c->spaces[at - 1].components;
            return why = "ICC profile stream not given (pdf:stream or pdf:fstream with /N)", 0;
        }
        why = std::string("colour space family /") + family;
        return 0;
    }
};

// Strictly less, to leave room for the terminating zero. entry_for copies with strcpy and relies
// on its callers having checked this.
bool name_fits(size_t length) { return length > 0 && length < size_t(DVI_NAME_MAX); }

// Finds or adds the entry for a name. A name given again keeps its slot and so its number, which
// matters because spaces are referred to by number. Growth may move the array, so the returned
// pointer lasts only until the next call. Null when a new name would exceed DVI_SPACES_MAX.
dvi_colour_space* entry_for(qvl_ctx* ctx, dvi_context* c, const char* name) {
    for (int32_t i = 0; i < c->space_count; i++)
        if (!std::strcmp(c->spaces[i].name, name)) {
            qvl_free(ctx, c->spaces[i].lookup);
            c->spaces[i].lookup = nullptr;
            return &c->spaces[i];
        }
    if (c->space_count >= DVI_SPACES_MAX) return nullptr;
    if (c->space_count == c->space_capacity) {
        const int32_t cap = c->space_capacity ? c->space_capacity * 2 : 8;
        c->spaces = static_cast<dvi_colour_space*>(qvl_realloc(ctx, c->spaces, size_t(cap) * sizeof(dvi_colour_space)));
        c->space_capacity = cap;
    }
    dvi_colour_space* e = &c->spaces[c->space_count++];
    std::memset(e, 0, sizeof *e);
    std::strcpy(e->name, name);
    return e;
}

// One /ColorSpace entry: registered, or reported with its reason. Arrays that
// are patterns are pgf's business elsewhere and pass in silence.
void put_space(qvl_ctx* ctx, dvi_context* c, vstack* vs, const char* name, vstack_val value) {
    space_reader r{ctx, vs, c, {}};
    if (val_kind(value) == VAL_ARRAY && val_length(value) > 0) {
        const char* family = r.name_of(val_array_get(ctx, vs, value, 0));
        if (family && !std::strcmp(family, "Pattern")) return;
        if (family && (!std::strcmp(family, "Indexed") || !std::strcmp(family, "I"))) {
            // The form is [/Indexed base hival table]. All four parts are checked before entry_for
            // is called, so a bad array leaves an earlier space of that name alone.
            if (val_length(value) != 4) return (void)std::fprintf(stderr, "[colorspace] /%s not drawn: bad /Indexed array\n", name);
            const int base = r.base_components(val_array_get(ctx, vs, value, 1));
            if (!base) return (void)std::fprintf(stderr, "[colorspace] /%s not drawn: %s\n", name, r.why.c_str());
            const vstack_val hival_v = val_array_get(ctx, vs, value, 2);
            const vstack_val table = val_array_get(ctx, vs, value, 3);
            // A value that is not a number becomes -1 and fails the range test below; the floor
            // comparison refuses fractions such as 1.5.
            const double hival = val_kind(hival_v) == VAL_NUMBER ? val_number(ctx, vs, hival_v) : -1;
            if (!(hival >= 0 && hival <= double(DVI_INDEX_MAX)) || hival != std::floor(hival))
                return (void)std::fprintf(stderr, "[colorspace] /%s not drawn: bad highest index\n", name);
            // One group of base bytes per index from 0 to hival: with /DeviceRGB and a highest
            // index of 1, (1 + 1) * 3 = 6 bytes. A longer table is accepted and its tail not
            // copied.
            const size_t need = size_t(hival + 1) * size_t(base);
            if ((val_kind(table) != VAL_STRING && val_kind(table) != VAL_HEXSTRING) || val_length(table) < need)
                return (void)std::fprintf(stderr, "[colorspace] /%s not drawn: lookup table shorter than %zu bytes\n",
                                          name, need);
            dvi_colour_space* e = entry_for(ctx, c, name);
            if (!e) return;
            e->components = 1;
            e->base = base;
            e->hival = int32_t(hival);
            // The entry owns its own copy, because the parsed string belongs to vs, which is freed
            // at the end of the put.
            e->lookup = static_cast<uint8_t*>(qvl_malloc(ctx, need));
            std::memcpy(e->lookup, val_string(ctx, vs, table), need);
            return;
        }
    } else if (!r.name_of(value)) {
        return;
    }
    const int k = r.base_components(value);
    if (!k) return (void)std::fprintf(stderr, "[colorspace] /%s not drawn: %s\n", name, r.why.c_str());
    if (dvi_colour_space* e = entry_for(ctx, c, name)) e->components = k;
}

// Every entry of the dictionary whose value looks like a colour space.
void put_dict(qvl_ctx* ctx, dvi_context* c, vstack* vs, vstack_val dict, bool all_entries) {
    // The length counts keys and values separately, hence the half.
    const int n = int(val_length(dict) / 2);
    for (int i = 0; i < n; i++) {
        const vstack_val k = val_dict_get_key(ctx, vs, dict, i);
        const vstack_val v = val_dict_get_value(ctx, vs, dict, i);
        if (val_kind(k) != VAL_NAME) continue;
        const char* name = val_as_name(ctx, vs, k);
        if (!std::strcmp(name, "ColorSpace") && val_kind(v) == VAL_DICT) {
            // The one place that descends: a /ColorSpace dictionary nested under some other key is
            // not looked into.
            put_dict(ctx, c, vs, v, true);
            continue;
        }
        if (!name_fits(std::strlen(name))) continue;
        if (all_entries) {
            put_space(ctx, c, vs, name, v);
        } else if (val_kind(v) == VAL_ARRAY && val_length(v) > 0) {
            const vstack_val first = val_array_get(ctx, vs, v, 0);
            const char* family = val_kind(first) == VAL_NAME ? val_as_name(ctx, vs, first) : "";
            // The families differ from each other, so at most one matches and the value is put
            // once.
            for (const char* known : {"ICCBased", "Indexed", "CalRGB", "CalGray"})
                if (!std::strcmp(family, known)) put_space(ctx, c, vs, name, v);
        }
    }
}

}  // namespace

void dvi_colour_spaces_put(qvl_ctx* ctx, dvi_context* c, const char* start, const char* end) {
    const char* dict = start;
    while (dict + 1 < end && !(dict[0] == '<' && dict[1] == '<')) dict++;
    if (dict + 1 >= end) return;
    // Object references ("@name") are read as names, as the registry keeps streams.
    const std::string text = dvi_refs_as_names(dict, end);
    // A cheap filter: puts that mention no colour space return before a stack is made and the text
    // parsed.
    if (text.find("ColorSpace") == std::string::npos && text.find("/ICCBased") == std::string::npos &&
        text.find("/Indexed") == std::string::npos && text.find("/Cal") == std::string::npos)
        return;
    vstack* vs = vstack_new(ctx);
    qvl_try(ctx) {
        vstack_val first;
        if (dvi_parse_put_value(ctx, vs, text, &first) && val_kind(first) == VAL_DICT)
            put_dict(ctx, c, vs, first, false);
    }
    qvl_catch(ctx) {
        // A put that does not parse defines nothing; the page goes on.
    }
    // Reached on success and after a caught error alike, so vs is freed once in both cases.
    // Nothing kept in the registry may point into it.
    vstack_free(ctx, vs);
}

// For "@icc (file) << /N 3 >>" the name read is "@icc", ending at a space or parenthesis, and the
// space gets 3 components.
int dvi_colour_stream(qvl_ctx* ctx, dvi_context* c, const char* p, const char* end) {
    while (p < end && *p == ' ') p++;
    if (p >= end || *p != '@') return 0;
    const char* name = p;
    while (p < end && *p != ' ' && *p != '(') p++;
    if (!name_fits(size_t(p - name))) return 0;
    // The dictionary follows the stream's string: /N there, not in the data.
    const char* dict = end;
    // Searches backwards for the last "<<", so such bytes inside the string do not matter when a
    // dictionary follows. With none found, dict stays at end, the scan below does nothing and the
    // result is 0.
    for (const char* q = end; q - 1 > p; q--)
        if (q[-1] == '<' && q - 2 >= p && q[-2] == '<') {
            dict = q;
            break;
        }
    int components = 0;
    for (const char* q = dict; q + 2 < end; q++) {
        // The blank after N keeps /Name and similar keys out.
        if (q[0] != '/' || q[1] != 'N' || !(q[2] == ' ' || q[2] == '\t')) continue;
        const char* v = q + 3;
        while (v < end && *v == ' ') v++;
        // One digit followed by a delimiter or the end: "/N 3>>" counts, "/N 12" does not. If
        // several match, the last one wins.
        if (v < end && *v >= '1' && *v <= '4' && (v + 1 == end || v[1] == ' ' || v[1] == '>' || v[1] == '/'))
            components = *v - '0';
    }
    // Catches both a missing /N (still 0) and the value 2, which has no device space to stand in
    // for it.
    if (components != 1 && components != 3 && components != 4) return 0;
    const std::string key(name, p);
    dvi_colour_space* e = entry_for(ctx, c, key.c_str());
    if (!e) return 0;
    e->components = components;
    return 1;
}

int dvi_device_components(const char* name) {
    if (!std::strcmp(name, "DeviceGray") || !std::strcmp(name, "G") || !std::strcmp(name, "CalGray")) return 1;
    if (!std::strcmp(name, "DeviceRGB") || !std::strcmp(name, "RGB") || !std::strcmp(name, "CalRGB")) return 3;
    if (!std::strcmp(name, "DeviceCMYK") || !std::strcmp(name, "CMYK")) return 4;
    return 0;
}

int32_t dvi_colour_space_find(const dvi_context* c, const char* name) {
    // Numbers start at 1 because 0 means "not found" here. In the graphics state 0 means device
    // colour, so check the result before storing it.
    for (int32_t i = 0; i < c->space_count; i++)
        if (!std::strcmp(c->spaces[i].name, name)) return i + 1;
    return 0;
}

// Space 0 also gives 0: device colours are told apart by how many numbers come, not by a fixed
// count.
int dvi_colour_space_components(const dvi_context* c, int32_t space) {
    if (space < 1 || space > c->space_count) return 0;
    return c->spaces[space - 1].components;
}

// rgb is written only when the result is true.
bool dvi_colour_space_rgb(const dvi_context* c, int32_t space, const float* v, int n, float rgb[3]) {
    if (space == 0) {
        if (n != 1 && n != 3 && n != 4) return false;
        to_rgb(v, n, rgb);
        return true;
    }
    if (space < 1 || space > c->space_count) return false;
    const dvi_colour_space& s = c->spaces[space - 1];
    if (n != s.components) return false;
    if (!s.base) {
        to_rgb(v, n, rgb);
        return true;
    }
    // Infinite and NaN values become index 0. Clamping happens in float before the conversion to
    // int, so a huge value cannot overflow it.
    const float x = std::isfinite(v[0]) ? std::round(v[0]) : 0;
    const int index = int(std::fmin(std::fmax(x, 0.0f), float(s.hival)));
    float base[4];
    // With hival 1 and base 3, the value 1.6 rounds to 2, is clamped to 1 and reads bytes 3 to 5.
    // The clamp is what keeps the read inside the table's (hival + 1) * base bytes.
    for (int i = 0; i < s.base; i++) base[i] = s.lookup[index * s.base + i] / 255.0f;
    to_rgb(base, s.base, rgb);
    return true;
}

std::string dvi_refs_as_names(const char* start, const char* end) {
    std::string text;
    // Each reference adds one byte; the 16 spare bytes cover a few of them, and the string grows
    // by itself beyond that.
    text.reserve(size_t(end - start) + 16);
    for (const char* p = start; p < end; p++) {
        if (*p == '@') text += '/';
        text += *p;
    }
    return text;
}

// The result is read through vs, so the caller keeps vs until it is done with the value, as
// dvi_colour_spaces_put does.
bool dvi_parse_put_value(qvl_ctx* ctx, vstack* vs, const std::string& text, vstack_val* first) {
    const char* cursor = text.data();
    if (pdf_parse_command(ctx, vs, &cursor, text.data() + text.size()) != PDF_NONE || !vstack_at_top_level(vs))
        return false;
    const vstack_val all = vstack_get_values(ctx, vs);
    if (val_length(all) < 1) return false;
    *first = val_array_get(ctx, vs, all, 0);
    return true;
}

// Lookup tables go first, since they are reached through the array. The zeroed count leaves an
// empty registry in which lookups find nothing.
void dvi_colour_spaces_free(qvl_ctx* ctx, dvi_context* c) {
    for (int32_t i = 0; i < c->space_count; i++) qvl_free(ctx, c->spaces[i].lookup);
    qvl_free(ctx, c->spaces);
    c->spaces = nullptr;
    c->space_count = c->space_capacity = 0;
}
