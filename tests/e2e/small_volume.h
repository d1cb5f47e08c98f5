// A small volume of a test's own: a tmpfs mounted at one folder in a mount namespace of the
// test's thread, so the daemon that thread starts (and its children) write real files on
// a volume of the test's size while the rest of the machine sees nothing of it.
#pragma once

#include <filesystem>
#include <string>

namespace e2e {

// A tmpfs at one folder, seen only by this thread and the processes it starts.
class SmallVolume {
public:
    SmallVolume();
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty when mounted; else why the machine refused. `size` as tmpfs takes it ("16m").
    std::string mount_at(const std::filesystem::path& dir, const char* size);
    void unmount();

private:
    int home_;
    bool entered_ = false;
    std::filesystem::path dir_;
};

}  // namespace e2e
