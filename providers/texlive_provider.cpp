/*
 * Maps TeX file names to full paths using the ls-R listings of the installed trees, and records
 * which files were used so that a cached format can be checked later. The first query loads the
 * listings named by QUARVELLE_LSR, or else by kpsewhich, and the outcome is kept for the life of
 * the index. Names go into an open-addressed hash table whose cells hold offsets into one growing
 * block of path strings. file_path answers from that table and can write a stamp to a tape;
 * check_dependencies repeats the lookups and compares. The free functions at the end share one
 * index per process.
 */
#include "texlive_provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cache_dir.h"
#include "provider_process.h"

namespace qv::providers {

namespace {

// 2^18 is 262,144 cells, enough for 174,762 names before the table doubles.
constexpr unsigned kInitialPow = 18;

// Arithmetic wraps modulo 2^64. Bytes are read as unsigned so that names outside ASCII hash alike
// whether or not char is signed. "ab" gives 97 * 65599 + 98 = 6,363,201 before the final
// multiplication, which is by an odd number and so keeps different values different.
uint64_t name_hash(const char* name) {
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 65599 + *p;
    return h * 0x9E3779B1ull;
}

// Callers use their pointer right after the check, so this must not return. ENOMEM stands in when
// errno was left at zero.
[[noreturn]] void out_of_memory(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno ? errno : ENOMEM));
    print_backtrace();
    std::abort();
}

// Directories that win when one file name appears in several places of one tree: the
// first differing directory of the newer entry must rank before the older one's.
int priority_rank(const char* tail) {
    // The position in this list is the rank, and lower wins.
    static const char* const kWords[] = {"xelatex", "latex", "xetex", "generic"};
    for (int i = 0; i < 4; ++i) {
        size_t len = std::strlen(kWords[i]);
        // The word must fill the whole component: "latex-dev/base" matches five letters but
        // continues with "-", so it does not count as latex. tail[len] is read only after len
        // characters matched, which keeps it within the string.
        if (std::strncmp(tail, kWords[i], len) == 0 && (tail[len] == '/' || tail[len] == '\0')) return i;
    }
    return 4;
}

// The directory named by a listing line such as "./tex/latex/base:", relative to the
// listing's root, with no leading, trailing or doubled "/".
std::string listing_directory(std::string line) {
    // The caller passes only lines that start with "." and end with ":", so there are at least two
    // characters here.
    line.pop_back();  // ':'
    if (!line.empty() && line.back() == '/') line.pop_back();
    size_t start = 1;  // the leading '.'
    if (start < line.size() && line[start] == '/') ++start;
    std::string dir;
    for (size_t i = start; i < line.size(); ++i) {
        // Skips a slash at the start or after another one: "./tex//plain:" becomes "tex/plain".
        // Both ".:" and "./:" come out empty, meaning the root itself.
        if (line[i] == '/' && (dir.empty() || dir.back() == '/')) continue;
        dir += line[i];
    }
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
}

// A stamp: the file's size and modification time in their low 32 bits, or -1 and -1.
std::pair<int32_t, int32_t> file_stamp(const char* path) {
    struct stat st;
    // A null path is how a failed lookup arrives here, so an unknown name and a vanished file
    // share one stamp.
    if (!path || stat(path, &st) != 0) return {-1, -1};
    return {static_cast<int32_t>(static_cast<uint32_t>(st.st_size)),
            static_cast<int32_t>(static_cast<uint32_t>(st.st_mtime))};
}

// Advances p past the number and leaves the rest to the caller. On failure value is untouched, but
// p may have moved.
bool parse_int32(const char*& p, const char* end, int32_t& value) {
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // The limit is one above INT32_MAX so that -2147483648 can still be read; the same digits
        // without a minus are refused below. Stopping here also keeps a long run of digits from
        // overflowing v.
        if (v > 2147483648ll) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Reads from the stream's current position, so the tape has to be rewound beforehand.
bool read_stream(FILE* stream, std::string& text) {
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, stream)) > 0) text.append(block, n);
    return !std::ferror(stream);
}

}  // namespace

TexliveIndex::TexliveIndex() = default;

// Paths returned by file_path point into arena_, so they end with the index.
TexliveIndex::~TexliveIndex() {
    std::free(cells_);
    std::free(arena_);
}

bool TexliveIndex::list_texlive_files() {
    if (load_ != Load::NotTried) return load_ == Load::Loaded;
    // Set before any work so that each early return below leaves the index failed, and a later
    // call does not try again.
    load_ = Load::Failed;
    pow_ = kInitialPow;
    // Zeroed memory matters: offset 0 marks an empty cell.
    cells_ = static_cast<Cell*>(std::calloc(size_t{1} << pow_, sizeof(Cell)));
    if (!cells_) out_of_memory("calloc for cells");
    arena_cap_ = 256;
    arena_ = static_cast<char*>(std::malloc(arena_cap_));
    if (!arena_) out_of_memory("malloc for entries buffer");
    // This byte keeps offset 0 from belonging to a real path, and it is the terminator at which
    // path_of stops for the first path.
    arena_[0] = '\0';
    arena_len_ = 1;

    auto each_line = [](const std::string& text, auto&& fn) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find_first_of("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            if (end > pos) fn(text.substr(pos, end - pos));
            pos = end + 1;
        }
    };

    const char* listings = std::getenv("QUARVELLE_LSR");
    if (listings && *listings) {
        each_line(listings, [&](const std::string& path) { process_line(path.c_str()); });
        load_ = Load::Loaded;
        return true;
    }

    ProviderChild child;
    if (child.start({"kpsewhich", "--all", "-engine=xetex", "ls-R"}, ProviderChild::Output::Pipe) !=
        ProviderChild::Start::Started) {
        std::fprintf(stderr, "popen: %s\n", child.failure().c_str());
        return false;
    }
    std::string out;
    // The output is drained before waiting, since a child blocked on a full pipe would never exit.
    child.read_all(out);
    // Entries are added before the exit status is known. If the status turns out bad they stay in
    // the table, but load_ remains Failed and queries stop before reaching them.
    each_line(out, [&](const std::string& path) { process_line(path.c_str()); });
    int status = child.wait();
    if (status < 0) {
        std::fprintf(stderr, "pclose: %s\n", std::strerror(errno));
        return false;
    }
    if (status != 0) {
        std::fprintf(stderr, "Exit code: %d\n", status);
        return false;
    }
    load_ = Load::Loaded;
    return true;
}

void TexliveIndex::process_line(const char* listing) {
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    FILE* in = std::fopen(listing, "re");
    if (!in) {
        std::fprintf(stderr, "Cannot open file: %s\n", std::strerror(errno));
        std::fprintf(stderr, "File: %s\n", listing);
        return;
    }
    // Paths are built from the listing's path as given (it may be a symbolic link).
    const char* slash = std::strrchr(listing, '/');
    // A bare file name means the current directory. For a listing directly under "/" the root is
    // empty, and the slash added by append_path restores it.
    std::string root = slash ? std::string(listing, static_cast<size_t>(slash - listing)) : std::string(1, '.');
    while (!root.empty() && root.back() == '/') root.pop_back();

    std::string dir;
    char* line = nullptr;
    size_t line_cap = 0;
    ssize_t n;
    while ((n = getline(&line, &line_cap, in)) > 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (n == 0) continue;
        if (std::strncmp(line, "% ls-R", 6) == 0) continue;
        if (line[0] == '.' && line[n - 1] == ':') {
            dir = listing_directory(std::string(line, static_cast<size_t>(n)));
            continue;
        }
        // Nothing in a listing tells a subdirectory from a file, so a dot is the test. It leaves
        // out names such as "base" and also files such as "README".
        if (!std::memchr(line, '.', static_cast<size_t>(n))) continue;
        add_entry(root.c_str(), dir.c_str(), line);
    }
    std::free(line);
    std::fclose(in);
}

// Returns the name's cell or the empty cell where it belongs. The probe ends because the table is
// kept less than two thirds full. The pointer is valid until grow_table runs.
TexliveIndex::Cell* TexliveIndex::find_cell(const char* name, uint64_t hash) {
    const uint64_t mask = (uint64_t{1} << pow_) - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
        Cell& cell = cells_[i];
        if (cell.offset == 0) return &cell;
        if (cell.hash == hash && std::strcmp(arena_ + cell.offset, name) == 0) return &cell;
    }
}

// Cells point at the file name inside the path, so the start is found by walking back to the
// previous terminator. With "/t/tex/a.sty" stored first, the cell holds 8 and the path starts at
// 1.
const char* TexliveIndex::path_of(uint64_t offset) const {
    const char* p = arena_ + offset;
    while (p[-1] != '\0') --p;
    return p;
}

void TexliveIndex::append_path(const char* root, const char* dir, const char* name) {
    size_t root_len = std::strlen(root), dir_len = std::strlen(dir), name_len = std::strlen(name);
    size_t need = root_len + 1 + dir_len + (dir_len ? 1 : 0) + name_len + 1;
    // realloc may move the block, which invalidates pointers into it. Cells hold offsets for that
    // reason, and the arguments must not point into arena_.
    if (arena_len_ + need > arena_cap_) {
        size_t cap = arena_cap_;
        while (arena_len_ + need > cap) cap *= 2;
        char* grown = static_cast<char*>(std::realloc(arena_, cap));
        if (!grown) out_of_memory("realloc for growing buffer");
        arena_ = grown;
        arena_cap_ = cap;
    }
    char* p = arena_ + arena_len_;
    std::memcpy(p, root, root_len);
    p += root_len;
    *p++ = '/';
    if (dir_len) {
        std::memcpy(p, dir, dir_len);
        p += dir_len;
        *p++ = '/';
    }
    std::memcpy(p, name, name_len + 1);
    arena_len_ += need;
}

void TexliveIndex::add_entry(const char* root, const char* dir, const char* name) {
    const uint64_t hash = name_hash(name);
    Cell* cell = find_cell(name, hash);
    if (cell->offset == 0) {
        append_path(root, dir, name);
        cell->hash = hash;
        cell->offset = arena_len_ - 1 - std::strlen(name);
        ++count_;
        // Must come after the cell is filled, because growing frees the array that the cell lives
        // in.
        if (3 * count_ >= 2 * (size_t{1} << pow_)) grow_table();
        return;
    }

    std::string older = path_of(cell->offset);
    std::string under = std::string(root) + "/";
    // A different root means an earlier listing already supplied the name, and the first tree wins
    // whatever the directories are called.
    if (older.compare(0, under.size(), under) != 0) {
        std::fputs("rank: root differ, skipping\n", stderr);
        return;
    }
    // Walk both directories to their first differing component.
    const char* a = older.c_str() + under.size();
    const char* b = dir;
    while (*a && *b) {
        size_t la = std::strcspn(a, "/"), lb = std::strcspn(b, "/");
        if (la != lb || std::memcmp(a, b, la) != 0) break;
        a += la;
        b += lb;
        if (*a == '/') ++a;
        if (*b == '/') ++b;
    }
    // Strictly lower, so a tie keeps the older entry. For "tex/latex/foo/x.sty" and
    // "tex/xelatex/foo" the walk stops at "latex" and "xelatex", ranks 1 and 0, and the newer one
    // wins.
    if (priority_rank(b) < priority_rank(a)) {
        std::fprintf(stderr, "%s has priority over %s\n", b, a);
        std::fprintf(stderr, "add: %s/%s/%s shadows previous binding\n  (already having: %s)\n", root, dir, name,
                     older.c_str());
        append_path(root, dir, name);
        // The name is the same, so hash and count stay as they are. The older path remains in the
        // arena with no cell pointing to it.
        cell->offset = arena_len_ - 1 - std::strlen(name);
    } else {
        std::fprintf(stderr, "%s does not have priority over %s\n", b, a);
    }
}

void TexliveIndex::grow_table() {
    const unsigned new_pow = pow_ + 1;
    const uint64_t mask = (uint64_t{1} << new_pow) - 1;
    Cell* grown = static_cast<Cell*>(std::calloc(size_t{1} << new_pow, sizeof(Cell)));
    if (!grown) out_of_memory("calloc for growing table");
    for (size_t i = 0; i < (size_t{1} << pow_); ++i) {
        if (cells_[i].offset == 0) continue;
        // The stored hash is reused with one more bit of mask. Names in the table are distinct, so
        // finding a free cell is enough and no strings are compared.
        uint64_t j = cells_[i].hash & mask;
        while (grown[j].offset != 0) j = (j + 1) & mask;
        grown[j] = cells_[i];
    }
    std::free(cells_);
    cells_ = grown;
    pow_ = new_pow;
}

// Each file name has one path, so a directory part in the request does not search. It only
// confirms that the stored path ends that way.
const char* TexliveIndex::lookup(const char* name) {
    const char* last = std::strrchr(name, '/');
    const char* key = last ? last + 1 : name;
    if (!*key) return nullptr;
    Cell* cell = find_cell(key, name_hash(key));
    if (cell->offset == 0) return nullptr;
    const char* path = path_of(cell->offset);
    if (!last) return path;
    size_t path_len = std::strlen(path), name_len = std::strlen(name);
    // The length test comes first because it keeps the index of the preceding character from going
    // below zero. It also refuses a request equal to the full stored path.
    if (path_len <= name_len || std::strcmp(path + path_len - name_len, name) != 0 ||
        path[path_len - name_len - 1] != '/')
        return nullptr;
    return path;
}

const char* TexliveIndex::file_path(const char* name, FILE* tape) {
    if (!list_texlive_files()) {
        std::fputs("TeXlive is not available\n", stderr);
        return nullptr;
    }
    const char* path = lookup(name);
    // Misses are written as well, so a file added later makes the tape stale.
    if (tape) {
        auto [size, mtime] = file_stamp(path);
        std::fprintf(tape, "%s\n%d:%d\n", name, size, mtime);
    }
    return path;
}

bool TexliveIndex::check_dependencies(FILE* tape) {
    if (!list_texlive_files()) return false;
    std::string text;
    if (!read_stream(tape, text)) return false;

    size_t pos = 0;
    int records = 0;
    while (pos < text.size()) {
        size_t name_end = text.find('\n', pos);
        // Stopping is not yet a refusal: what remains at pos is judged after the loop. The closing
        // line normally ends up here or at the next check, read as a name with no stamp after it.
        if (name_end == std::string::npos || name_end == pos || name_end - pos > 1023) break;
        size_t stamp_end = text.find('\n', name_end + 1);
        if (stamp_end == std::string::npos) break;
        const char* p = text.data() + name_end + 1;
        const char* end = text.data() + stamp_end;
        int32_t size, mtime;
        // The line must be exactly "size:mtime", with nothing left before the newline.
        if (!parse_int32(p, end, size) || p == end || *p++ != ':' || !parse_int32(p, end, mtime) || p != end) break;

        std::string name = text.substr(pos, name_end - pos);
        // The name is resolved again, so a tape also fails when the name now leads to a file with
        // another stamp.
        if (file_stamp(lookup(name.c_str())) != std::make_pair(size, mtime)) return false;
        ++records;
        pos = stamp_end + 1;
    }
    // Only the format's closing length line may follow the stamps; anything else is damage.
    if (pos < text.size() && text.compare(pos, 12, "=fmt-length ") != 0) return false;
    // A tape with no stamps proves nothing about the files, so it does not hold.
    return records > 0;
}

TexliveIndex& process_texlive_index() {
    // Built on the first call and kept until the process exits, so paths handed out by the
    // functions below stay valid until then.
    static TexliveIndex index;
    return index;
}

bool texlive_available() { return process_texlive_index().available(); }
bool list_texlive_files() { return process_texlive_index().list_texlive_files(); }
const char* texlive_file_path(const char* name, FILE* tape) { return process_texlive_index().file_path(name, tape); }
bool texlive_check_dependencies(FILE* tape) { return process_texlive_index().check_dependencies(tape); }

}  // namespace qv::providers
