// JSON text as the daemon writes it: compact, members in key order (nlohmann's default
// map), and bytes that are not UTF-8 replaced instead of throwing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vornd::jsonx {

inline std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vornd::jsonx
