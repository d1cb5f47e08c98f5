// Standard Base64 (RFC 4648: "+" and "/", "=" padding), the form in which binary files
// travel in stage ops and to the preview driver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornd::base64 {

std::string encode(std::string_view bytes);
// Nothing unless the text is canonical: length a multiple of 4, padding only at the end,
// no stray bits in the last group.
std::optional<std::string> decode(std::string_view text);

}  // namespace vornd::base64
