// Reader of a growing .xdv file: returns each page once its bytes are complete and
// stable, and refuses to guess when the file behaves unlike the output of a running pass.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "fd.h"
#include "xdv.h"

namespace vornd::xdvfeed {

using xdv::Error;
using xdv::PageSpan;
using xdv::Result;

// The bytes of `file` from `start` up to `end`, fewer when the file is shorter.
Result<std::vector<std::uint8_t>> read_range(const UniqueFd& file, std::uint64_t start,
                                             std::uint64_t end);

struct PollOutcome {
    std::vector<PageSpan> pages;  // completed since the previous poll
    bool reopened = false;        // a different file replaced the one open before
    bool finished = false;        // the walker reached POST on this poll
};

// The refusal limits.
inline constexpr std::uint32_t kMaxDisagreementsInRow = 50;
inline constexpr std::uint64_t kMaxZeroRun = 4096;
inline constexpr std::uint64_t kOverlap = 64;

class XdvFeed {
public:
    struct OpenFile {
        xdv::Walker walker;
        std::vector<std::uint8_t> bytes;
        dev_t device = 0;
        ino_t inode = 0;
        std::size_t reported = 0;
        std::uint64_t zero_run = 0;
        UniqueFd file;
        bool finished = false;
    };

    explicit XdvFeed(std::filesystem::path path,
                     std::chrono::nanoseconds pause = std::chrono::milliseconds(2));

    Result<PollOutcome> poll();

    std::filesystem::path path;
    std::chrono::nanoseconds pause;
    std::optional<OpenFile> open;
    std::uint32_t disagreements_in_row = 0;
    std::uint32_t disagreements_total = 0;
    bool seen = false;

    // Waits between the two reads of a new range; tests replace it.
    std::function<void(std::chrono::nanoseconds)> sleep;

private:
    Result<bool> reopen_if_replaced(PollOutcome& out);
    Result<bool> take_new_bytes(std::uint64_t length);
};

// True when the engine program writes a ship log when VORN_SHIPLOG names one. Anything
// that cannot be read counts as carrying the hook; answers are remembered per program
// file and modification time.
bool engine_carries_shiplog_hook(const std::filesystem::path& engine);

}  // namespace vornd::xdvfeed
