// Character codes as xetex reads them.
#include "reference_codes.h"

namespace qxtest {

std::string character_codes_document(const std::vector<std::string>& groups, const std::string& prelude) {
    std::string doc =
        "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\|=3 " + prelude +
        "\n\\def\\a#1{\\ifx#1|\\else\\message{<\\number`#1>}\\expandafter\\a\\fi}\n";
    for (const std::string& g : groups) doc += "\\message{[}\\a " + g + "|\\message{]}\n";
    return doc;
}

std::vector<std::vector<int32_t>> reported_character_codes(const std::string& log) {
    // Warnings may stand between groups but never inside the brackets.
    std::vector<std::vector<int32_t>> out;
    for (size_t at = log.find('['); at != std::string::npos; at = log.find('[', at + 1)) {
        size_t end = log.find(']', at);
        if (end == std::string::npos) break;
        std::string part;
        for (char c : log.substr(at + 1, end - at - 1)) {
            if (c != '\n') part += c;  // the log wraps long lines anywhere
        }
        std::vector<int32_t> codes;
        for (size_t open = part.find('<'); open != std::string::npos; open = part.find('<', open + 1)) {
            codes.push_back(std::stoi(part.substr(open + 1)));
        }
        out.push_back(codes);
    }
    return out;
}

}  // namespace qxtest
