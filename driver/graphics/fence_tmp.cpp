// The figure fence's temporary files (see fence_tmp.h).
#include "fence_tmp.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"

namespace {

// Names, creates and cleans up temporary PDF files. A session string is hashed into a key that
// forms part of each file name together with the process id and a counter. Starting a session sets
// the key and sweeps out leftovers bearing it, so it belongs before the first file is created. The
// key, the counter and the directory are shared by the whole process without locking.
char session_key[17] = "x";
unsigned conversion_seq = 0;

const std::string& temp_dir() {
    static const std::string dir = fence_tmp_dir_for(std::getenv("TMPDIR"));
    return dir;
}

// The process id of a name "quarvelle-fence-<key>-<pid>-<n>.pdf" of this key, or 0.
long stale_pid(const char* name) {
    const std::string prefix = std::string("quarvelle-fence-") + session_key + "-";
    const size_t len = std::strlen(name);
    // The length test makes room for the suffix, so the comparison four bytes from the end stays
    // inside the name.
    if (len < prefix.size() + 4 || std::strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
        std::strcmp(name + len - 4, ".pdf") != 0)
        return 0;
    const char* p = name + prefix.size();
    int digits = 0;
    long long pid = 0;
    while (p[digits] >= '0' && p[digits] <= '9' && digits < 12) pid = pid * 10 + (p[digits++] - '0');
    // At most 12 digits are read, which cannot overflow, and 12 are refused. After the prefix,
    // "4321-7.pdf" gives 4321.
    if (digits < 1 || digits > 11 || p[digits] != '-') return 0;
    return pid >= 1 && pid <= 2147483647 ? long(pid) : 0;
}

}  // namespace

std::string fence_tmp_dir_for(const char* tmpdir) { return tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp"; }
const char* fence_tmp_dir() { return temp_dir().c_str(); }
const char* fence_tmp_session_key() { return session_key; }
int fence_tmp_available() { return 1; }

int fence_tmp_begin_session(const char* session) {
    if (!session || !*session) return 0;
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(session); *p; p++) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    std::snprintf(session_key, sizeof session_key, "%016llx", static_cast<unsigned long long>(h));
    qvl_dir* dir = qvl_opendir(temp_dir().c_str());
    // The new key stays in force even when the directory can't be read.
    if (!dir) return 0;
    const pid_t self = qvl_getpid();
    int removed = 0;
    while (const char* name = qvl_readdir_name(dir)) {
        const long pid = stale_pid(name);
        // Files with this process's own id go as well, so repeating a call with the same session
        // removes files still in use.
        if (pid == 0 || (pid != self && !qvl_process_gone(pid_t(pid)))) continue;
        const std::string path = temp_dir() + "/" + name;
        // Only regular files are unlinked, so links and directories with a matching name stay.
        if (qvl_lstat_is_reg(path.c_str()) && qvl_unlink(path.c_str()) == 0) removed++;
    }
    qvl_closedir(dir);
    if (removed > 0)
        std::fprintf(stderr,
                     "[info] removed %d temp file(s) (EPS conversions, figure renders) an earlier process of this "
                     "session left in %s\n",
                     removed, temp_dir().c_str());
    return removed;
}

int fence_tmp_create(char* buffer, size_t size) {
    for (int attempt = 0; attempt < 8; attempt++) {
        // The counter advances on each attempt, so a retry tries a new name.
        const unsigned seq = ++conversion_seq;
        const int n = std::snprintf(buffer, size, "%s/quarvelle-fence-%s-%ld-%u.pdf", temp_dir().c_str(), session_key,
                                    long(qvl_getpid()), seq);
        if (n < 0 || size_t(n) >= size) return 0;
        const int err = qvl_create_exclusive(buffer);
        if (err == 0) return 1;
        // Only a name collision is worth retrying; other errors would recur.
        if (err != EEXIST) return 0;
    }
    return 0;
}

void fence_tmp_remove(const char* path) {
    if (path && *path) qvl_unlink(path);
}
