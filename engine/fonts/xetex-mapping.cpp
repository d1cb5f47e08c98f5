// Font mappings through TECkit.
#include "xetex-mapping.h"

#include <cstdlib>
#include <cstring>

#include "xetex-globals.h"
#include "xetex-stub.h"

namespace qx {

int32_t apply_mapping(void* /*cnv*/, const UTF16_code* /*txt*/, int32_t /*txt_len*/) { not_implemented("apply_mapping"); }
int32_t apply_tfm_font_mapping(void* /*cnv*/, int32_t /*c*/) { not_implemented("apply_tfm_font_mapping"); }

namespace {
// The mapping name cut from the name of the TFM font being loaded, from
// check_for_tfm_font_mapping to load_tfm_font_mapping.
char* saved_mapping_name = nullptr;
}  // namespace

void check_for_tfm_font_mapping() {
    std::free(saved_mapping_name);
    saved_mapping_name = nullptr;
    char* cut = std::strstr(name_of_file, ":mapping=");
    if (cut == nullptr) return;
    *cut = '\0';
    name_length = static_cast<int32_t>(cut - name_of_file);
    const char* rest = cut + std::strlen(":mapping=");
    while (*rest != '\0' && static_cast<unsigned char>(*rest) <= ' ') ++rest;
    if (*rest != '\0') saved_mapping_name = strdup(rest);
}

void* load_tfm_font_mapping() {
    if (saved_mapping_name == nullptr) return nullptr;
    not_implemented("load_tfm_font_mapping");
}

}  // namespace qx
