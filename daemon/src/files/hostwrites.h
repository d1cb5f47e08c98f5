// What the daemon itself makes in a project's mirror for the host while an authoritative
// job runs there: the files staging puts in place and the folders it makes for them.
//
// A job's tools write in the same mirror (a document's \openout through the build
// folder's link to a project file, a tool the restricted \write18 runs in the working
// folder), and a run that ends short of success has what it made there taken back
// (writebound.h). A staged file is new too (staging renames a fresh file into place), so
// the take-back asks here before it removes anything: a host's file is never the run's.
//
// Staging notes from the server's thread, the job asks from its worker; one lock guards
// the set. The job forgets what was noted as its passes begin: what staging made before
// then is in the job's own record of its folders. So the set holds what staging made
// during one job, no more than the stage ops sent meanwhile.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <utility>
#include <vector>

namespace vornd::mirror {

class HostWrites {
public:
    using Entry = std::pair<dev_t, ino_t>;

    // Notes the file or folder open at `fd`, as staging makes it: a file before it is
    // renamed into place (it keeps its inode), a folder as soon as it is made.
    void note(int fd);
    // What was noted since the job began, sorted.
    std::vector<Entry> entries() const;
    // As a job's passes begin.
    void forget();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> noted_;
};

}  // namespace vornd::mirror
