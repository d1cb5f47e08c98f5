/*
 * Tracks changes from begin to their end and keeps a history of which checksum holds from which
 * generation. begin records a generation without a checksum, and the change ends through
 * unchanged, untold, or sent followed by acked. Only when nothing else is outstanding does
 * conclude record a checksum again.
 */
#include "auxview.h"

namespace vornd::publish {

// Generations in the history strictly increase: recording 5 over 3, 5, 7 leaves 3, 5.
void AuxView::record(std::uint32_t gen, std::optional<std::uint64_t> checksum) {
    while (!history_.empty() && history_.back().gen >= gen) history_.pop_back();
    history_.push_back({gen, checksum});
    while (history_.size() > kHistory) history_.pop_front();
}

void AuxView::conclude(std::uint32_t gen, std::uint64_t checksum) {
    std::uint32_t e = gen < floor_ ? floor_ : gen;
    floor_ = e;
    record(e, checksum);
}

void AuxView::begin(std::uint32_t gen) {
    if (in_flight_ != 0) {
        // The first change's gap is still open, so an overlapping one adds no record and voids
        // begun_gen_.
        begun_valid_ = false;
        ++in_flight_;
        return;
    }
    record(gen, std::nullopt);
    begun_gen_ = gen;
    begun_valid_ = true;
    in_flight_ = 1;
}

void AuxView::unchanged(std::uint32_t gen, std::uint64_t checksum) {
    const std::uint32_t n = in_flight_;
    if (in_flight_ > 0) --in_flight_;
    if (n > 1 || !pending_.empty() || untold_) return;
    conclude(begun_valid_ ? begun_gen_ : gen, checksum);
}

void AuxView::untold() {
    if (in_flight_ > 0) --in_flight_;
    untold_ = true;
    for (auto& p : pending_) p.told = false;
}

void AuxView::acked(std::uint32_t gen, std::uint64_t id) {
    while (!pending_.empty() && pending_.front().id <= id) {
        const Pending p = pending_.front();
        pending_.pop_front();
        const std::uint32_t n = in_flight_;
        if (in_flight_ > 0) --in_flight_;
        // Only an acknowledged full rescan clears the untold mark.
        untold_ = untold_ && !p.told;
        if (pending_.empty()) {
            if (n > 1 || untold_) return;
            conclude(gen, p.checksum);
            return;
        }
    }
}

void AuxView::reset(std::uint64_t checksum) {
    const std::uint32_t before = in_flight_;
    const auto n = static_cast<std::uint32_t>(pending_.size());
    in_flight_ = in_flight_ > n ? in_flight_ - n : 0;
    // More changes in flight than pending means one was begun but not sent, so the checksum stays
    // unknown.
    const bool known = n >= before;
    pending_.clear();
    history_.clear();
    untold_ = false;
    floor_ = 0;
    record(0, known ? std::optional<std::uint64_t>(checksum) : std::nullopt);
    begun_gen_ = 0;
    begun_valid_ = in_flight_ < 2;
}

std::optional<std::uint64_t> AuxView::checksum_at(std::uint32_t gen) const {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
        if (it->gen <= gen) return it->checksum;
    return std::nullopt;
}

}  // namespace vornd::publish
