// A process group whose processes fork as they are stopped or killed, as the preview
// engine forks its snapshots: the child of a fork is the one that runs on. Its keeper leads
// the group (the process a stop spares, as the driver's keeper is) and reaps what ends below
// it; it is this process's child, or a child of a stand-in driver that is this process's
// child (as the guard is told of a group).
//
// Its runners are snapshots (a runner works for a moment, forks and waits, its child runs
// on; after kForkCap forks in all the last one works without end) or a chain that nothing
// but SIGKILL ends, keeper included (a link waits 1.5 ms, forks and ends, its child runs on;
// after kForkCap forks the last one waits without end): a signal to the processes listed a
// moment before misses the link forked since.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "qvsys/owned_group.h"

namespace vornd_test {

class ForkingGroup {
public:
    // After this many forks in all the last runner forks no more.
    static constexpr int kForkCap = 400;

    enum class Parent { ThisProcess, ADriver };
    enum class Runners { Snapshots, AChainDeafToSigterm };
    explicit ForkingGroup(Parent parent = Parent::ThisProcess, Runners runners = Runners::Snapshots);
    ~ForkingGroup();
    ForkingGroup(const ForkingGroup&) = delete;
    ForkingGroup& operator=(const ForkingGroup&) = delete;

    // Whether the group started; the forks its runners made so far.
    bool started() const { return keeper > 0 && shared != nullptr; }
    int forks_made() const { return shared->forks.load(); }
    // The group's processes but the keeper that have not ended, by the group's number.
    std::vector<qv::GroupMember> members() const;

    pid_t driver = 0;  // with Parent::ADriver
    pid_t keeper = 0;  // the group's number

    // What the runners and this process share.
    struct Shared {
        std::atomic<int> forks{0};
        std::atomic<bool> quit{false};  // the chain ends
    };

private:
    Shared* shared = nullptr;
};

}  // namespace vornd_test
