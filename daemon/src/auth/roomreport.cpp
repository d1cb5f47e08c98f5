#include "roomreport.h"

#include <cerrno>

namespace vornd::auth {

namespace {

// One word of a report's head: not empty, no white space and no colon.
bool head_word(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c == ' ' || c == '\t' || c == ':' || c == '\r') return false;
    return true;
}

}  // namespace

std::optional<int> no_room_report(std::string_view line) {
    // The engine prints the system's text in the C locale, as the daemon compares it.
    static constexpr std::pair<std::string_view, int> kReasons[] = {{": No space left on device", ENOSPC},
                                                                    {": Disk quota exceeded", EDQUOT}};
    for (const auto& [reason, err] : kReasons) {
        if (!line.ends_with(reason)) continue;
        std::string_view head = line.substr(0, line.size() - reason.size());
        const auto sep = head.find(": ");
        if (sep == std::string_view::npos) return head_word(head) ? std::optional<int>(err) : std::nullopt;
        if (head_word(head.substr(0, sep)) && head_word(head.substr(sep + 2))) return err;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vornd::auth
