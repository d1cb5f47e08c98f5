// Text conversions of paths, and two small owned types of the tool runner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vornd::pathx {

// The path as text: bytes taken as UTF-8, invalid sequences as U+FFFD.
std::string slash(const std::filesystem::path& p);
// The text to compare paths by when case must not matter; ext4 folds nothing.
std::string fold_case(std::string_view s);
// The part of `path` after "dir/", or nothing when the path does not lie strictly
// below the directory (trailing "/" of dir ignored; no normalisation).
std::optional<std::string> strip_dir(std::string_view path, std::string_view dir);
// The explanation the format repair gives for a temporary folder it had to keep.
std::string unreplaced_temp_note(const std::filesystem::path& folder);

// What the tool runner did about the temporary folder it hands to a tool.
struct TempDecision {
    struct Unchanged {};
    struct Unreplaced {
        std::filesystem::path from;
    };
    struct Replaced {
        std::filesystem::path from;
        std::filesystem::path to;
    };
    std::variant<Unchanged, Unreplaced, Replaced> v;

    // Log form: the variant name, then its fields by name.
    std::string display() const;
    friend bool operator==(const TempDecision& a, const TempDecision& b);
};

// A directory owned by its holder and removed with its content when released
// (failures ignored).
class OwnRunDir {
public:
    explicit OwnRunDir(std::filesystem::path p) : path_(std::move(p)) {}
    OwnRunDir(OwnRunDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    OwnRunDir& operator=(OwnRunDir&& o) noexcept {
        if (this != &o) {
            release();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    OwnRunDir(const OwnRunDir&) = delete;
    OwnRunDir& operator=(const OwnRunDir&) = delete;
    ~OwnRunDir() { release(); }
    const std::filesystem::path& path() const { return path_; }

private:
    void release();
    std::filesystem::path path_;
};

}  // namespace vornd::pathx
