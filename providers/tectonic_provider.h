// TeX files from a tectonic bundle: the bundle's file list comes from the index files that
// `tectonic` keeps in its cache (or, for older versions of the program, from
// "tectonic -X bundle search"), and listed files missing locally are fetched with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "cache_dir.h"

namespace qv::providers {

class TectonicBundle {
public:
    // Files fetched by an older `tectonic` are kept in the directory "tectonic" of `cache`.
    explicit TectonicBundle(CacheDir& cache);
    ~TectonicBundle();
    TectonicBundle(const TectonicBundle&) = delete;
    TectonicBundle& operator=(const TectonicBundle&) = delete;

    // Whether the bundle lists "SHA256SUM" (loads the file list first).
    bool available();
    // The local path of a listed file, fetched first when needed; valid until the next
    // call. Null for names the bundle does not list, unsafe names and failed fetches.
    const char* get_file_path(std::string_view name);
    FILE* get_file(std::string_view name);
    // The bundle's version stamp on a format's dependency tape: the bytes of "SHA256SUM",
    // or "!" for a bundle without one.
    void record_version(FILE* tape);
    bool check_version(FILE* tape);
    // tectonic's own cache directory followed by the parts; null when it is unknown.
    const char* user_cache_path(std::initializer_list<std::string_view> parts);

    bool older_generation() { return list_tectonic_files(), is_v15_; }

private:
    struct Buffer {
        char* data = nullptr;
        size_t length = 0;
        size_t capacity = 0;
        void append(const char* bytes, size_t n);
        void push(char c) { append(&c, 1); }
        ~Buffer();
    };
    enum class CacheDirState { Unasked, Known, Failed };

    bool list_tectonic_files();
    void tt16_load_indexes();
    void read_index(const char* path);
    void build_hash_table();
    bool listed(std::string_view name) const;
    const char* find_in_data_dirs(std::string_view name);
    const char* fetch_current(std::string_view name);
    const char* fetch_older(std::string_view name);
    void check_own_cache();

    CacheDir& cache_;
    bool loaded_ = false;
    bool is_v15_ = false;
    Buffer tt_index_;
    Buffer tt_dirs_;
    int32_t* entries_ = nullptr;
    unsigned entries_pow_ = 1;
    size_t entries_cap_ = 0;
    CacheDirState cache_dir_state_ = CacheDirState::Unasked;
    char tectonic_cache_dir_[4096] = {};
    char path_buf_[4096] = {};
    char result_path_[4096] = {};
};

// Whether a bundle file name may be looked up, fetched and stored: not empty, no NUL or
// line feed, not absolute, no ".." component, no leading "-", and short enough.
bool tectonic_name_is_safe(std::string_view name);

// The process-wide bundle, caching into the process-wide cache directory.
TectonicBundle& process_tectonic_bundle();
bool tectonic_available();
const char* tectonic_get_file_path(std::string_view name);
FILE* tectonic_get_file(std::string_view name);
void tectonic_record_version(FILE* tape);
bool tectonic_check_version(FILE* tape);
const char* tectonic_user_cache_path_impl(std::initializer_list<std::string_view> parts);

}  // namespace qv::providers
