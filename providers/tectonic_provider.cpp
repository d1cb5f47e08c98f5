/*
 * Finds TeX files in a Tectonic bundle by running the tectonic program and looking into its cache.
 * The first lookup collects the bundle's file names, from index files in that cache or else from
 * the output of `bundle search`, and builds a hash table over them. Later lookups check a name
 * against the table and then take one of two routes, chosen by is_v15_: the program's own data
 * folders, or a copy kept in our cache. A path found in the data folders sits in a member buffer
 * that the next such hit overwrites.
 */
#include "tectonic_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provider_process.h"

namespace qv::providers {

namespace {

constexpr size_t kMaxName = 1000;  // the fetch command line stays under 1,024 bytes

// A polynomial hash modulo 2^32, followed by a multiplication that mixes the bits. "ab" gives 98 +
// 97 * 65599 = 6363201 before that last step. Reading the bytes as unsigned keeps names with bytes
// above 127 independent of the signedness of char. build_hash_table() and listed() must both use
// it, with the same mask.
uint32_t bundle_hash(std::string_view name) {
    uint32_t h = 0;
    for (unsigned char c : name) h = c + h * 65599u;
    return h * 0x9E3779B1u;
}

[[noreturn]] void abort_with(const char* message) {
    std::fputs(message, stderr);
    print_backtrace();
    std::abort();
}

// Tells a start of tectonic that failed: "tectonic: not found", but where /dev/null cannot
// be opened for it, which is told as that (the program may well be there).
void tell_not_started(const ProviderChild& child, ProviderChild::Start how) {
    if (how == ProviderChild::Start::NoNullDevice)
        std::fprintf(stderr, "tectonic: %s\n", child.failure().c_str());
    else
        std::fputs("tectonic: not found\n", stderr);
}

// write may take only part of the data, so the loop moves on by what was taken. A result of 0
// counts as failure, which rules out an endless loop.
bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::vector<std::string> cat_command(std::string_view name) {
    return {"tectonic", "-X", "bundle", "cat", std::string(name)};
}

}  // namespace

// The name becomes both a program argument and part of a path. A leading '-' could be taken for an
// option, and a leading '/' or a ".." component could point outside the folder. Only whole
// components count: "a/../b" is refused, "a..b" passes.
bool tectonic_name_is_safe(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    if (name.front() == '/' || name.front() == '-') return false;
    if (name.find('\0') != std::string_view::npos || name.find('\n') != std::string_view::npos) return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(pos, end - pos) == "..") return false;
        pos = end + 1;
    }
    return true;
}

// Capacity doubles from 1 until the new bytes fit: with 3 bytes held, room for 4 and 3 more to
// come, it grows to 8. realloc may move the block, so pointers into data do not survive an append;
// the hash table stores offsets instead.
void TectonicBundle::Buffer::append(const char* bytes, size_t n) {
    if (length + n > capacity) {
        size_t cap = capacity ? capacity : 1;
        while (length + n > cap) cap *= 2;
        char* grown = static_cast<char*>(std::realloc(data, cap));
        if (!grown) abort_with("tectonic provider: cannot allocate dynamic buffer\n");
        data = grown;
        capacity = cap;
    }
    std::memcpy(data + length, bytes, n);
    length += n;
}

TectonicBundle::Buffer::~Buffer() { std::free(data); }

TectonicBundle::TectonicBundle(CacheDir& cache) : cache_(cache) {}

TectonicBundle::~TectonicBundle() { std::free(entries_); }

// Joins the parts onto tectonic's cache folder, in path_buf_, which the next call overwrites; null
// when the folder is unknown or the path does not fit. The parts bring their own slashes.
const char* TectonicBundle::user_cache_path(std::initializer_list<std::string_view> parts) {
    if (cache_dir_state_ == CacheDirState::Unasked) {
        // Set before the attempt, so that every way of failing below is remembered and the program
        // is not asked again.
        cache_dir_state_ = CacheDirState::Failed;
        ProviderChild child;
        if (auto how = child.start({"tectonic", "-X", "show", "user-cache-dir"}, ProviderChild::Output::Pipe);
            how != ProviderChild::Start::Started) {
            tell_not_started(child, how);
        } else {
            std::string answer;
            bool read_ok = child.read_all(answer);
            int status = child.wait();
            // The size test counts the line feed, whose place the terminating NUL takes later. An
            // answer of several bytes without a final line feed is treated as cut off.
            if (!read_ok || status != 0 || answer.empty() || answer.size() >= sizeof tectonic_cache_dir_ ||
                answer.back() != '\n' || answer.find('\0') != std::string::npos) {
                std::fputs("tectonic provider: malformed cache path\n", stderr);
            } else {
                // "/var/t/\n" becomes "/var/t", ready for a part such as "/data/"; a lone "/" is
                // kept.
                answer.pop_back();
                while (answer.size() > 1 && answer.back() == '/') answer.pop_back();
                std::memcpy(tectonic_cache_dir_, answer.c_str(), answer.size() + 1);
                std::fprintf(stderr, "tectonic: cache directory is %s\n", tectonic_cache_dir_);
                cache_dir_state_ = CacheDirState::Known;
            }
        }
    }
    if (cache_dir_state_ != CacheDirState::Known) return nullptr;
    std::string path = tectonic_cache_dir_;
    for (auto part : parts) path.append(part.data(), part.size());
    if (path.size() >= sizeof path_buf_) return nullptr;
    std::memcpy(path_buf_, path.c_str(), path.size() + 1);
    return path_buf_;
}

// Appends the names to tt_index_ as NUL-terminated strings: the line "a.tex 12 ff" adds "a.tex"
// and a NUL. The scan state lives outside the block loop, so a name may straddle two blocks. An
// empty line adds a lone NUL, which build_hash_table() steps over.
void TectonicBundle::read_index(const char* path) {
    FILE* in = std::fopen(path, "rbe");
    if (!in) {
        std::fprintf(stderr, "tectonic provider: cannot read index file %s\n", path);
        return;
    }
    // The first field of every line is a file name; the rest of the line is skipped.
    bool skipping = false;  // tt_index_skip
    size_t line_bytes = 0;
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            char c = block[i];
            if (skipping) {
                if (c == '\n') skipping = false;
            } else if (c == ' ' || c == '\n') {
                tt_index_.push('\0');
                skipping = c == ' ';
                line_bytes = 0;
            } else {
                tt_index_.push(c);
                ++line_bytes;
            }
        }
    }
    if (line_bytes > 0) tt_index_.push('\0');  // a last line without its line feed
    std::fclose(in);
}

void TectonicBundle::tt16_load_indexes() {
    // This may run a second time after tectonic has been initialised, and the folders must not be
    // listed twice. tt_index_ needs no reset, as the second run happens only when it is empty.
    tt_dirs_.length = 0;
    const char* data = user_cache_path({"/data/"});
    if (!data) return;
    std::string dir = data;
    DIR* listing = opendir(dir.c_str());
    if (!listing) return;
    while (struct dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;  // only the bundle folders themselves
        struct stat st;
        // Flags of 0 follow symbolic links, so a link to a folder counts as a folder. An entry
        // that cannot be examined is skipped.
        if (fstatat(dirfd(listing), entry->d_name, &st, 0) != 0) continue;
        if (S_ISREG(st.st_mode) && name.size() > 6 && name.ends_with(".index")) {
            read_index((dir + entry->d_name).c_str());
        } else if (S_ISDIR(st.st_mode)) {
            tt_dirs_.append(name.data(), name.size());
            tt_dirs_.push('\0');
        }
    }
    closedir(listing);
}

// Builds an open-addressed table whose slots hold offsets into tt_index_, with -1 for a free slot.
// The size is the first power of two, from 2 up, above count * 4 / 3: 6 names give 8, hence 16
// slots. The table thus stays under three quarters full, and the free slots are what ends a search
// for an absent name.
void TectonicBundle::build_hash_table() {
    size_t count = 0;
    for (size_t i = 0; i < tt_index_.length; ++i) count += tt_index_.data[i] == '\0';
    entries_pow_ = 1;
    while ((size_t{1} << entries_pow_) <= count * 4 / 3) ++entries_pow_;
    entries_cap_ = size_t{1} << entries_pow_;
    std::free(entries_);
    entries_ = static_cast<int32_t*>(std::malloc(entries_cap_ * sizeof(int32_t)));
    if (!entries_) abort_with("Cannot allocate table for indexing Tectonic bundle.\n");
    for (size_t i = 0; i < entries_cap_; ++i) entries_[i] = -1;

    const uint32_t mask = static_cast<uint32_t>(entries_cap_ - 1);
    for (size_t offset = 0; offset < tt_index_.length;) {
        const char* name = tt_index_.data + offset;
        size_t len = std::strlen(name);
        if (len > 0) {
            // Linear probing, with the mask wrapping from the last slot to the first. Of two equal
            // names the first stays and the second is only reported.
            for (uint32_t slot = bundle_hash({name, len}) & mask;; slot = (slot + 1) & mask) {
                if (entries_[slot] < 0) {
                    entries_[slot] = static_cast<int32_t>(offset);
                    break;
                }
                if (std::strcmp(tt_index_.data + entries_[slot], name) == 0) {
                    std::fprintf(stderr, "tectonic bundle: duplicate entry (%s)\n", name);
                    break;
                }
            }
        }
        offset += len + 1;
    }
    std::fprintf(stderr, "tectonic bundle: indexing succeeded (%d entries)\n", static_cast<int>(count));
}

// Follows the probe order of build_hash_table() until a free slot. The name need not be
// NUL-terminated, so its size bounds the comparison, and the NUL test then rejects mere prefixes:
// "cmr" does not match "cmr10". That test stays inside the entry as long as the name holds no NUL,
// which get_file_path() ensures.
bool TectonicBundle::listed(std::string_view name) const {
    if (!entries_) return false;
    const uint32_t mask = static_cast<uint32_t>(entries_cap_ - 1);
    for (uint32_t slot = bundle_hash(name) & mask; entries_[slot] >= 0; slot = (slot + 1) & mask) {
        const char* entry = tt_index_.data + entries_[slot];
        if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '\0') return true;
    }
    return false;
}

bool TectonicBundle::list_tectonic_files() {
    if (loaded_) return entries_ != nullptr;
    // Set before the work for two reasons: a failure is not tried again, and check_own_cache() can
    // call get_file_path(), which comes back here, without starting over. From then on a non-null
    // entries_ is the remembered answer.
    loaded_ = true;
    tt16_load_indexes();
    if (tt_index_.length == 0) {
        std::fputs("Cannot find Tectonic bundle(s) manifests. Trying to initialize tectonic now.\n", stderr);
        ProviderChild init;
        // Run for its side effect of letting tectonic fill its cache. The exit status is ignored,
        // since the second scan shows whether an index appeared.
        if (init.start(cat_command("SHA256SUM"), ProviderChild::Output::Discard) == ProviderChild::Start::Started)
            init.wait();
        tt16_load_indexes();
    }
    if (tt_index_.length > 0) {
        build_hash_table();
        return true;
    }

    // An older tectonic keeps no index: ask it for the list of names.
    is_v15_ = true;
    ProviderChild search;
    auto started = search.start({"tectonic", "-X", "bundle", "search"}, ProviderChild::Output::Pipe);
    if (started == ProviderChild::Start::NotFound) return false;  // no tectonic at all
    if (started == ProviderChild::Start::NoNullDevice) {          // none that can run here
        tell_not_started(search, started);
        return false;
    }
    if (started != ProviderChild::Start::Started) abort_with("Failed to execute 'tectonic -X bundle search'\n");
    std::string names;
    if (!search.read_all(names)) std::fprintf(stderr, "fread/popen: %s\n", std::strerror(errno));
    int status = search.wait();
    if (status != 0) {
        std::fprintf(stderr, "tectonic provider: command returned code %d\n", wait_status_code(status));
        names.clear();  // a failed listing is no listing
    }
    // Turns the listing into the same run of NUL-terminated names that read_index() produces.
    for (char& c : names)
        if (c == '\n') c = '\0';
    if (!names.empty() && names.back() != '\0') names.push_back('\0');
    tt_index_.append(names.data(), names.size());
    // Done even for an empty list: the result is a table of two free slots, so later calls find
    // entries_ set and listed() answers false.
    build_hash_table();
    if (tt_index_.length > 0) check_own_cache();
    return true;
}

// The files an older tectonic fetched are ours to keep; a changed "SHA256SUM" means a new
// bundle, so everything cached for the old one goes.
void TectonicBundle::check_own_cache() {
    std::string cached;
    if (const char* path = cache_.path("tectonic", {"SHA256SUM"})) {
        if (FILE* f = std::fopen(path, "rbe")) {
            char block[128];
            size_t n = std::fread(block, 1, sizeof block, f);
            cached.assign(block, n);
            std::fclose(f);
        }
    }
    std::string current;
    ProviderChild cat;
    if (cat.start(cat_command("SHA256SUM"), ProviderChild::Output::Pipe) == ProviderChild::Start::Started) {
        cat.read_all(current);
        cat.wait();
    }
    // The cached sum was read up to 128 bytes, so the current one is cut to the same length before
    // the comparison.
    if (current.size() > 128) current.resize(128);
    if (cached == current) return;

    const char* dir_path = cache_.path("tectonic");
    if (!dir_path) return;
    DIR* dir = opendir(dir_path);
    if (!dir) {
        std::fprintf(stderr, "opendir: %s\n", std::strerror(errno));
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Without AT_REMOVEDIR a subfolder is not removed, only reported.
        if (unlinkat(dirfd(dir), entry->d_name, 0) != 0) std::fprintf(stderr, "unlink: %s\n", std::strerror(errno));
    }
    closedir(dir);
    // Stores the new sum in the emptied cache, so the next process finds the two equal. This works
    // because the name table was built before this method was called.
    get_file_path("SHA256SUM");
}

// Tries the folders in the order the scan met them; the first readable file wins. The hit is
// copied to result_path_ because path_buf_ is reused by the next user_cache_path() call.
const char* TectonicBundle::find_in_data_dirs(std::string_view name) {
    for (size_t offset = 0; offset < tt_dirs_.length;) {
        const char* dir = tt_dirs_.data + offset;
        offset += std::strlen(dir) + 1;
        const char* path = user_cache_path({"/data/", dir, "/", name});
        if (path && access(path, R_OK) == 0) {
            std::memcpy(result_path_, path, std::strlen(path) + 1);
            return result_path_;
        }
    }
    return nullptr;
}

const char* TectonicBundle::fetch_current(std::string_view name) {
    if (const char* found = find_in_data_dirs(name)) return found;
    const int len = static_cast<int>(name.size());
    std::fprintf(stderr, "tectonic provider: %.*s missing, trying to fetch with tectonic\n", len, name.data());
    ProviderChild fetch;
    // The output is discarded, because the file is expected to turn up in tectonic's data folders,
    // which are searched again after a successful exit.
    if (auto how = fetch.start(cat_command(name), ProviderChild::Output::Discard);
        how != ProviderChild::Start::Started) {
        tell_not_started(fetch, how);
    } else if (int status = fetch.wait(); status != 0) {
        std::fprintf(stderr, "tectonic provider: command returned code %d\n", wait_status_code(status));
    } else if (const char* found = find_in_data_dirs(name)) {
        std::fprintf(stderr, "tectonic provider: found %s\n", found);
        return found;
    }
    std::fprintf(stderr, "tectonic provider: cannot load %.*s, skipping\n\n", len, name.data());
    print_backtrace();
    return nullptr;
}

// An older tectonic prints the file: it is copied into our cache under a temporary name
// and published only when the fetch succeeded.
const char* TectonicBundle::fetch_older(std::string_view name) {
    const char* path = cache_.path("tectonic", {name});
    if (!path) return nullptr;
    if (access(path, R_OK) == 0) return path;
    const std::string target = path;
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the name in one step. For "/c/a.sty" the template is "/c/.fetch-XXXXXX", and
    // mkostemp writes the real name over it in place.
    std::string temp = target.substr(0, target.rfind('/') + 1) + ".fetch-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;

    bool ok = false;
    ProviderChild fetch;
    if (auto how = fetch.start(cat_command(name), ProviderChild::Output::Pipe); how != ProviderChild::Start::Started) {
        tell_not_started(fetch, how);
    } else {
        ok = true;
        char block[4096];
        for (;;) {
            ssize_t n = fetch.read(block, sizeof block);
            if (n == 0) break;
            if (n < 0) {
                std::fprintf(stderr, "fread/popen: %s\n", std::strerror(errno));
                ok = false;
                break;
            }
            if (!write_all(fd, block, static_cast<size_t>(n))) {
                std::fprintf(stderr, "tectonic provider: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
                ok = false;
                break;
            }
        }
        // Also reached after a read or write error. wait() closes the pipe first, so a child
        // blocked on writing is released instead of keeping us waiting.
        int status = fetch.wait();
        if (ok && status != 0) {
            std::fprintf(stderr, "tectonic provider: command returned code %d\n", wait_status_code(status));
            ok = false;
        }
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on an
    // incomplete file. close runs whatever happened before, and its error counts too, as it can
    // report a late write failure.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(temp.c_str());
        return nullptr;
    }
    return cache_.path("tectonic", {name});
}

// The order matters: the name is checked before it can reach a command line or path,
// list_tectonic_files() sets is_v15_ before it is read, and a name that is not listed never starts
// a fetch.
const char* TectonicBundle::get_file_path(std::string_view name) {
    if (!tectonic_name_is_safe(name)) {
        std::fputs("tectonic provider: refusing an unsafe file name\n", stderr);
        return nullptr;
    }
    if (!list_tectonic_files() || !listed(name)) return nullptr;
    return is_v15_ ? fetch_older(name) : fetch_current(name);
}

// The caller closes the file; the "e" in the mode keeps it from being inherited by child programs.
FILE* TectonicBundle::get_file(std::string_view name) {
    const char* path = get_file_path(name);
    return path ? std::fopen(path, "rbe") : nullptr;
}

// The first call may run tectonic several times to get the list; later ones only look the name up.
bool TectonicBundle::available() { return list_tectonic_files() && listed("SHA256SUM"); }

// Copies the bundle's checksum file to the tape byte for byte, or writes a single '!' when there
// is none. check_version() relies on this form.
void TectonicBundle::record_version(FILE* tape) {
    const char* path = get_file_path("SHA256SUM");
    FILE* sum = path ? std::fopen(path, "rbe") : nullptr;
    if (!sum) {
        std::fputc('!', tape);
        return;
    }
    char block[128];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, sum)) > 0) std::fwrite(block, 1, n, tape);
    std::fclose(sum);
}

// True when the tape continues with what record_version() would write now. The first byte is
// peeked at and pushed back, so the comparison starts at the beginning; an exhausted tape never
// matches.
bool TectonicBundle::check_version(FILE* tape) {
    int first = std::fgetc(tape);
    if (first == EOF) return false;
    std::ungetc(first, tape);
    const char* path = get_file_path("SHA256SUM");
    FILE* sum = path ? std::fopen(path, "rbe") : nullptr;
    if (!sum) return first == '!';
    char expected[128], recorded[128];
    for (;;) {
        size_t n = std::fread(expected, 1, sizeof expected, sum);
        if (n == 0) {
            // A count of 0 means either the end or a read error, and only the end is a match.
            bool ok = !std::ferror(sum);
            std::fclose(sum);
            return ok;
        }
        // Takes from the tape exactly as many bytes as the sum supplied, so after a match whatever
        // follows the recorded sum is still unread.
        if (std::fread(recorded, 1, n, tape) != n || std::memcmp(expected, recorded, n) != 0) {
            std::fclose(sum);
            return false;
        }
    }
}

// Created on first use and shared by the functions below, so the name list and the cache folder
// are determined once per process.
TectonicBundle& process_tectonic_bundle() {
    static TectonicBundle bundle(process_cache_dir());
    return bundle;
}

bool tectonic_available() { return process_tectonic_bundle().available(); }
const char* tectonic_get_file_path(std::string_view name) { return process_tectonic_bundle().get_file_path(name); }
FILE* tectonic_get_file(std::string_view name) { return process_tectonic_bundle().get_file(name); }
void tectonic_record_version(FILE* tape) { process_tectonic_bundle().record_version(tape); }
bool tectonic_check_version(FILE* tape) { return process_tectonic_bundle().check_version(tape); }
const char* tectonic_user_cache_path_impl(std::initializer_list<std::string_view> parts) {
    return process_tectonic_bundle().user_cache_path(parts);
}

}  // namespace qv::providers
