// Loading PDFium at run time: where the library is looked for, the functions the
// fence resolves by name, and the fence's on/off setting (state note in
// pdfium_fence.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdfium_fence_internal.h"
#include "platform.h"

// Finds the PDFium shared library, fills one table of function pointers from it and remembers the
// outcome for the life of the process. The first call of pdfium_load does the work: it opens a
// library, resolves the required names, then initialises PDFium; later calls only read the stored
// state. Other units call through the table directly, so they must see pdfium_load succeed first.
// The executable's directory has to be set before that first call to have any influence.
pdfium_api pdfium;

namespace {

enum class load_state { untried, loaded, failed };
load_state lib_state = load_state::untried;
void* lib_handle = nullptr;
std::string exe_dir;
// Holds the reason from the start, so it is also the answer before any load has been tried; a
// successful load clears it.
const char* unavailable_reason = "lib_unloadable";

const char* const kLibName = "libpdfium.so";

// A missing name leaves NULL in the field, which is how callers recognise an absent optional
// function.
template <class T>
bool resolve(const char* name, T& out) {
    out = reinterpret_cast<T>(qvl_dlsym(lib_handle, name));
    return out != nullptr;
}

// Stops at the first missing required name, so the table may be only partly filled when this
// returns false.
bool resolve_required() {
#define QVL_PDFIUM_REQUIRE(field, name)                                                   \
    if (!resolve(name, pdfium.field)) {                                                   \
        std::fprintf(stderr, "[fence] missing symbol %s — fence disabled\n", name); \
        return false;                                                                     \
    }
    QVL_PDFIUM_REQUIRE(InitLibrary, "FPDF_InitLibrary")
    QVL_PDFIUM_REQUIRE(LoadMemDocument, "FPDF_LoadMemDocument")
    QVL_PDFIUM_REQUIRE(CloseDocument, "FPDF_CloseDocument")
    QVL_PDFIUM_REQUIRE(GetPageCount, "FPDF_GetPageCount")
    QVL_PDFIUM_REQUIRE(LoadPage, "FPDF_LoadPage")
    QVL_PDFIUM_REQUIRE(ClosePage, "FPDF_ClosePage")
    QVL_PDFIUM_REQUIRE(BitmapCreateEx, "FPDFBitmap_CreateEx")
    QVL_PDFIUM_REQUIRE(BitmapFillRect, "FPDFBitmap_FillRect")
    QVL_PDFIUM_REQUIRE(BitmapDestroy, "FPDFBitmap_Destroy")
    QVL_PDFIUM_REQUIRE(RenderPageBitmapWithMatrix, "FPDF_RenderPageBitmapWithMatrix")
    QVL_PDFIUM_REQUIRE(CountObjects, "FPDFPage_CountObjects")
#undef QVL_PDFIUM_REQUIRE
    resolve("FPDFPage_GetMediaBox", pdfium.GetMediaBox);
    // Results of the optional lookups are ignored; page_boxes and page_probe test these pointers
    // and use defaults instead.
    resolve("FPDFPage_GetCropBox", pdfium.GetCropBox);
    resolve("FPDFPage_GetRotation", pdfium.GetRotation);
    resolve("FPDF_GetPageWidthF", pdfium.GetPageWidthF);
    resolve("FPDF_GetPageHeightF", pdfium.GetPageHeightF);
    return true;
}

const char* loader_message() {
    const char* m = qvl_dlerror();
    return m ? m : "unknown dlopen error";
}

// Finds the library: the variable alone when it is set, else beside the
// executable, else the system loader.
void* open_library() {
    // An empty value counts as unset. A path that is set but fails ends the search, so a wrong
    // setting shows up instead of being hidden by another library.
    if (const char* v = std::getenv("QUARVELLE_PDFIUM_LIB"); v && *v) {
        void* h = qvl_dlopen(v);
        if (!h) {
            std::fprintf(stderr,
                         "[fence] QUARVELLE_PDFIUM_LIB=%s is set but not loadable (%s) — fence disabled; no "
                         "fallback to a sibling or the system library while the variable is set\n",
                         v, loader_message());
            return nullptr;
        }
        std::fprintf(stderr, "[fence] pdfium loaded from QUARVELLE_PDFIUM_LIB=%s\n", v);
        return h;
    }
    std::string sibling, sibling_message;
    if (!exe_dir.empty()) {
        sibling = exe_dir + "/" + kLibName;
        if (void* h = qvl_dlopen(sibling.c_str())) {
            std::fprintf(stderr, "[fence] pdfium loaded from %s (next to the executable)\n", sibling.c_str());
            return h;
        }
        // The message is copied now because the next load attempt replaces the loader's error
        // text, and the final report prints both.
        sibling_message = loader_message();
    }
    if (void* h = qvl_dlopen(kLibName)) {
        std::fprintf(stderr, "[fence] pdfium loaded via the system loader (%s)\n", kLibName);
        return h;
    }
    if (!sibling.empty())
        std::fprintf(stderr,
                     "[fence] libpdfium not loadable: QUARVELLE_PDFIUM_LIB unset, %s not loadable (%s), system %s "
                     "not loadable (%s) — fence disabled\n",
                     sibling.c_str(), sibling_message.c_str(), kLibName, loader_message());
    else
        std::fprintf(stderr,
                     "[fence] libpdfium not loadable: QUARVELLE_PDFIUM_LIB unset, executable directory unknown, "
                     "system %s not loadable (%s) — fence disabled\n",
                     kLibName, loader_message());
    return nullptr;
}

void* (*bitmap_buffer)(void*) = nullptr;
int (*bitmap_stride)(void*) = nullptr;
bool buffer_functions_tried = false;

}  // namespace

// Text that does not start with a number gives 0, not the fallback, and trailing text is ignored:
// "12MB" gives 12.
long fence_env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::atol(v);
}

// The comparison is exact, so "OFF", "0" and an empty value leave the fence on. The answer is
// fixed at the first call.
bool fence_env_on() {
    static const bool on = [] {
        const char* v = std::getenv("QUARVELLE_PDF_FENCE");
        return !(v && std::strcmp(v, "off") == 0);
    }();
    return on;
}

bool pdfium_load() {
    if (lib_state != load_state::untried) return lib_state == load_state::loaded;
    // Failure is recorded before the attempt, so each early return leaves it in place and the
    // search and its messages are not repeated.
    lib_state = load_state::failed;
    lib_handle = open_library();
    if (!lib_handle || !resolve_required()) return false;
    // Initialisation waits until all required functions are present, and the state becomes loaded
    // only after it.
    pdfium.InitLibrary();
    unavailable_reason = nullptr;
    lib_state = load_state::loaded;
    std::fprintf(stderr, "[fence] pdfium loaded, fence active\n");
    return true;
}

// Loads the library if need be and does not consult the on/off setting.
void* pdfium_fence_sym(const char* name) {
    if (!name || !pdfium_load()) return nullptr;
    return qvl_dlsym(lib_handle, name);
}

const unsigned char* pdfium_bitmap_pixels(void* bitmap, int* stride) {
    if (!buffer_functions_tried) {
        // Set before the lookups, so functions the library lacks are searched for only once. When
        // either is missing, stride is left untouched.
        buffer_functions_tried = true;
        bitmap_buffer = reinterpret_cast<void* (*)(void*)>(qvl_dlsym(lib_handle, "FPDFBitmap_GetBuffer"));
        bitmap_stride = reinterpret_cast<int (*)(void*)>(qvl_dlsym(lib_handle, "FPDFBitmap_GetStride"));
    }
    if (!bitmap_buffer || !bitmap_stride) return nullptr;
    *stride = bitmap_stride(bitmap);
    return static_cast<const unsigned char*>(bitmap_buffer(bitmap));
}

// NULL clears the directory, which makes open_library skip the place beside the executable.
void pdfium_fence_set_exe_dir(const char* directory) {
    exe_dir = directory ? std::string(directory).substr(0, 4095) : std::string();
}

// The setting is tested first, so a fence switched off never loads the library from here.
int pdfium_fence_enabled() { return fence_env_on() && pdfium_load() ? 1 : 0; }

// Asks only for the stored state and never triggers a load; the switched-off setting takes
// precedence over a library problem.
const char* pdfium_fence_unavailable_reason() {
    if (!fence_env_on()) return "fence_off";
    return lib_state == load_state::loaded ? nullptr : unavailable_reason;
}
