// Which auxiliary family the preview child has seen from which preview generation on:
// changes sent to the child wait for its acknowledgement, a history maps generations to
// the family checksum (absent while a change is under way), and page events are stamped
// with the checksum of the family they were typeset with.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace vornd::publish {

class AuxView {
public:
    struct Pending {
        std::uint64_t id = 0;        // the child command sequence number that acknowledges it
        std::uint64_t checksum = 0;  // the family checksum as the child sees it afterwards
        bool told = false;           // sent as a full rescan
    };
    struct Seen {
        std::uint32_t gen = 0;
        std::optional<std::uint64_t> checksum;
    };
    static constexpr std::size_t kHistory = 32;

    // A change of the family begins (before a publish, a served cite-store family, or a
    // staging that changed the checksum).
    void begin(std::uint32_t gen);
    // A change concluded without changing what the child sees.
    void unchanged(std::uint32_t gen, std::uint64_t checksum);
    // A change could not be told to the child.
    void untold();
    // The child acknowledged the commands up to `id`.
    void acked(std::uint32_t gen, std::uint64_t id);
    // A change was sent to the child as command `id`.
    void sent(std::uint64_t id, std::uint64_t checksum, bool told) { pending_.push_back({id, checksum, told}); }
    // A new child reads everything anew; `checksum` is what it sees now.
    void reset(std::uint64_t checksum);

    // The checksum a page event of generation `gen` was typeset with, when known.
    std::optional<std::uint64_t> checksum_at(std::uint32_t gen) const;

    const std::deque<Pending>& pending() const { return pending_; }
    const std::deque<Seen>& history() const { return history_; }
    std::uint32_t in_flight() const { return in_flight_; }
    bool is_untold() const { return untold_; }

private:
    void record(std::uint32_t gen, std::optional<std::uint64_t> checksum);
    void conclude(std::uint32_t gen, std::uint64_t checksum);

    std::deque<Pending> pending_;
    std::deque<Seen> history_;
    std::uint32_t in_flight_ = 0;
    std::uint32_t floor_ = 0;
    std::uint32_t begun_gen_ = 0;
    bool untold_ = false;
    bool begun_valid_ = false;
};

}  // namespace vornd::publish
