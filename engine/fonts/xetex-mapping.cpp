// Font mappings through TECkit.
#include "xetex-mapping.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <teckit/TECkit_Engine.h>

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/file_kinds.h"
#include "xetex-globals.h"
#include "xetex-nativeload.h"

namespace qx {

namespace {

// The mapping name cut from the name of the TFM font being loaded, from
// check_for_tfm_font_mapping to load_tfm_font_mapping.
char* saved_mapping_name = nullptr;

// The size in bytes of mapped_text.
uint32_t mapped_text_bytes = 0;

// The old contents are dropped, not copied. This suits apply_mapping, which converts its text
// again from the start after each growth.
void grow_mapped_text(uint32_t bytes) {
    std::free(mapped_text);
    mapped_text = static_cast<UTF16_code*>(std::malloc(bytes));
    mapped_text_bytes = bytes;
}

}  // namespace

// The name is a range, not a terminated string, so a caller can pass a piece of a longer font
// name. The third argument of TECkit_CreateConverter picks the direction: 0 runs the mapping in
// reverse, 1 forwards.
void* load_mapping_file(const char* name, const char* name_end, bool byte_mapping) {
    std::string file_name(name, static_cast<size_t>(name_end - name));
    file_name += ".tec";
    input_handle* map = ttstub_input_open(file_name.c_str(), static_cast<file_kind>(qv::file_kinds::kMiscFonts), 0);
    if (map == nullptr) {
        font_mapping_warning(file_name.c_str(), static_cast<int32_t>(file_name.size()), 1);
        return nullptr;
    }
    size_t size = ttstub_input_get_size(map);
    // An empty file still gets one byte, since malloc(0) may return null.
    auto* bytes = static_cast<Byte*>(std::malloc(size > 0 ? size : 1));
    ssize_t got = ttstub_input_read(map, reinterpret_cast<char*>(bytes), size);
    if (got < 0 || static_cast<size_t>(got) != size) _tt_abort("could not read mapping file \"%s\"", file_name.c_str());
    ttstub_input_close(map);

    TECkit_Converter cnv = nullptr;
    if (byte_mapping) {
        TECkit_CreateConverter(bytes, static_cast<UInt32>(size), 0, kForm_UTF16LE, kForm_Bytes, &cnv);
    } else {
        TECkit_CreateConverter(bytes, static_cast<UInt32>(size), 1, kForm_UTF16LE, kForm_UTF16LE, &cnv);
    }
    // A null converter is the only sign of failure looked at here. A successful load is reported
    // only when font tracing is above 1.
    if (cnv == nullptr) {
        font_mapping_warning(file_name.c_str(), static_cast<int32_t>(file_name.size()), 2);
    } else if (get_tracing_fonts_state() > 1) {
        font_mapping_warning(file_name.c_str(), static_cast<int32_t>(file_name.size()), 0);
    }
    std::free(bytes);
    return cnv;
}

// For "cmr10:mapping= foo", name_of_file becomes "cmr10", name_length becomes 5 and "foo" is kept.
// A name left from an earlier call is freed first, and a suffix with nothing but blanks after the
// "=" keeps no name.
void check_for_tfm_font_mapping() {
    std::free(saved_mapping_name);
    saved_mapping_name = nullptr;
    char* cut = std::strstr(name_of_file, ":mapping=");
    if (cut == nullptr) return;
    *cut = '\0';
    // The length must follow the cut, or it would still count the removed suffix.
    name_length = static_cast<int32_t>(cut - name_of_file);
    const char* rest = cut + std::strlen(":mapping=");
    while (*rest != '\0' && static_cast<unsigned char>(*rest) <= ' ') ++rest;
    if (*rest != '\0') saved_mapping_name = strdup(rest);
}

void* load_tfm_font_mapping() {
    void* rval = nullptr;
    if (saved_mapping_name != nullptr) {
        rval = load_mapping_file(saved_mapping_name, saved_mapping_name + std::strlen(saved_mapping_name), true);
        // The name is dropped even when loading failed, so that it cannot be applied to the next
        // TFM font.
        std::free(saved_mapping_name);
        saved_mapping_name = nullptr;
    }
    return rval;
}

// Converts one UTF-16 unit and returns the first byte produced, or 0 when the mapping yields none.
int32_t apply_tfm_font_mapping(void* cnv, int32_t c) {
    UniChar in = static_cast<UniChar>(c);
    Byte out[2];
    UInt32 inUsed = 0;
    UInt32 outUsed = 0;
    TECkit_ConvertBuffer(static_cast<TECkit_Converter>(cnv), reinterpret_cast<const Byte*>(&in), sizeof(in), &inUsed,
                         out, sizeof(out), &outUsed, 1);
    // The reset keeps state from this character out of the next conversion with the same
    // converter.
    TECkit_ResetConverter(static_cast<TECkit_Converter>(cnv));
    return outUsed > 0 ? out[0] : 0;
}

// Returns the number of UTF-16 units left in mapped_text, or 0 when conversion fails for any
// reason but a full buffer. txt must not point into mapped_text, because growing frees that
// buffer.
int32_t apply_mapping(void* cnv, const UTF16_code* txt, int32_t txt_len) {
    auto converter = static_cast<TECkit_Converter>(cnv);
    // With no buffer the recorded size is stale. Zeroing it forces the allocation below.
    if (mapped_text == nullptr) mapped_text_bytes = 0;
    // Two bytes for each unit plus 32 spare: 10 units give a step of 52 bytes, and a full buffer
    // of that size grows to 104, then 156.
    uint32_t step = static_cast<uint32_t>(txt_len) * 2 + 32;
    if (mapped_text_bytes < step) grow_mapped_text(step);
    while (true) {
        UInt32 inUsed = 0;
        UInt32 outUsed = 0;
        TECkit_Status status = TECkit_ConvertBuffer(converter, reinterpret_cast<const Byte*>(txt),
                                                    static_cast<UInt32>(txt_len) * 2, &inUsed,
                                                    reinterpret_cast<Byte*>(mapped_text), mapped_text_bytes, &outUsed, 1);
        // The reset comes before the status test because a retry must begin again at the first
        // unit with a clean converter.
        TECkit_ResetConverter(converter);
        if (status == kStatus_NoError) return static_cast<int32_t>(outUsed / 2);
        if (status != kStatus_OutputBufferFull) return 0;
        grow_mapped_text(mapped_text_bytes + step);
    }
}

}  // namespace qx
