// /dev/null for the standard streams a started program is given to read nothing from or
// write nothing to. Its starter opens it, before the program is started, so that a
// /dev/null that cannot be opened (a bare chroot, a container whose /dev is an empty
// tmpfs) is told as that: opened by the child as it starts (a posix_spawn file action, a
// forked child's open), its failure comes back as the error of a failed exec, which the
// starter takes for the program's ("No such file or directory": the program not found).
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

namespace qv {

// /dev/null opened for reading and writing, close-on-exec (a starter hands it on by dup2);
// -1 with errno set.
inline int open_null_device() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

// What a starter tells of the /dev/null it could not open for `stream` (0, 1 or 2) of the
// program `program` (a path or a bare name; its last component is told):
// "cannot open /dev/null for kpsewhich's standard input". The system's error follows it.
inline std::string null_device_refusal(std::string_view program, int stream) {
    static constexpr const char* kStreams[] = {"standard input", "standard output", "standard error"};
    const std::size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    return "cannot open /dev/null for " + std::string(program) + "'s " +
           (stream >= 0 && stream <= 2 ? kStreams[stream] : "standard streams");
}

}  // namespace qv
