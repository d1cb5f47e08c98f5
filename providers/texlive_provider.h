// TeX Live files by name: every ls-R listing of the installation is read once into an
// in-memory index, and lookups can leave dependency stamps on a format's tape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv::providers {

class TexliveIndex {
public:
    TexliveIndex();
    ~TexliveIndex();
    TexliveIndex(const TexliveIndex&) = delete;
    TexliveIndex& operator=(const TexliveIndex&) = delete;

    // Reads the listings named by $QUARVELLE_LSR, else those `kpsewhich` reports; once.
    bool list_texlive_files();
    bool available() { return list_texlive_files(); }
    // The full path of a TeX Live file, or null. A name with "/" matches an indexed path
    // that ends with "/" and the whole name. With a tape, a stamp of the lookup is appended.
    const char* file_path(const char* name, FILE* tape);
    // Whether every stamp on the tape still holds; a tape without stamps does not.
    bool check_dependencies(FILE* tape);

    size_t count() const { return count_; }
    unsigned pow() const { return pow_; }

private:
    struct Cell {
        uint64_t hash;
        uint64_t offset;  // 0: empty
    };
    enum class Load { NotTried, Failed, Loaded };

    void process_line(const char* listing);
    void add_entry(const char* root, const char* dir, const char* name);
    void append_path(const char* root, const char* dir, const char* name);
    void grow_table();
    Cell* find_cell(const char* name, uint64_t hash);
    const char* path_of(uint64_t offset) const;
    const char* lookup(const char* name);

    Load load_ = Load::NotTried;
    Cell* cells_ = nullptr;
    unsigned pow_ = 0;
    size_t count_ = 0;
    char* arena_ = nullptr;
    size_t arena_len_ = 0;
    size_t arena_cap_ = 0;
};

// The process-wide index.
TexliveIndex& process_texlive_index();
bool texlive_available();
bool list_texlive_files();
const char* texlive_file_path(const char* name, FILE* tape);
bool texlive_check_dependencies(FILE* tape);

}  // namespace qv::providers
