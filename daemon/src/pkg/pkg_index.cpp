/*
 * Reads the JSON index into a FileIndex and finds the package that owns a file name. parse_index
 * turns malformed input into an IndexError, so its result holds either an index or an error, never
 * both. After the files map is filled it derives the folded map from it, and lookup goes from the
 * exact name through the lower-cased key to that map. The views lookup returns point into the
 * index, which must outlive them.
 */
#include "pkg_index.h"

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "text.h"

namespace vornd::pkg_index {

namespace {

using nlohmann::json;

// Stays inside this file: parse_index catches it as std::exception, and its message becomes the
// error's reader text.
struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Parses the document and refuses a member given twice in the top-level object and in
// "meta"; inside "files" a later name replaces an earlier one.
json read_document(std::string_view text) {
    struct Level {
        std::set<std::string> keys;
        bool dup_ok = false;
    };
    std::vector<Level> stack;
    std::string last_top_key;
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
        switch (ev) {
            case json::parse_event_t::object_start: {
                const bool top_child = stack.size() == 1;
                // An object directly under the top level may repeat names only when it is the
                // value of "files"; objects nested deeper always may. The top level itself starts
                // with an empty stack, so both tests are false and it is checked.
                stack.push_back(Level{{}, (top_child && last_top_key == "files") || stack.size() >= 2});
                break;
            }
            case json::parse_event_t::object_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case json::parse_event_t::key: {
                const std::string k = parsed.get<std::string>();
                if (depth == 1) last_top_key = k;
                // The key set is touched only where repeats are refused, so the many names in
                // "files" are not stored twice. The throw leaves json::parse and reaches
                // parse_index.
                if (!stack.empty() && !stack.back().dup_ok && !stack.back().keys.insert(k).second)
                    throw Bad("duplicate field " + text::quoted(k) + " at depth " + std::to_string(depth));
                break;
            }
            default:
                break;
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), cb);
}

// The reference points into obj, so the document must stay alive while it is used.
const json& member(const json& obj, const char* name, const char* where) {
    auto it = obj.find(name);
    if (it == obj.end()) throw Bad(std::string("missing field ") + text::quoted(name) + " in " + where);
    return *it;
}

std::uint64_t unsigned_of(const json& v, const char* name) {
    // The parser marks a whole number without a minus sign as unsigned, so -1, 1.0 and "1" are all
    // refused. The replace handler keeps dump from throwing on invalid UTF-8 in the value.
    if (!v.is_number_unsigned())
        throw Bad(std::string("field ") + text::quoted(name) + ": expected a non-negative integer, found " +
                  v.type_name() + " " + v.dump(-1, ' ', false, json::error_handler_t::replace));
    return v.get<std::uint64_t>();
}

std::string string_of(const json& v, const char* name) {
    if (!v.is_string())
        throw Bad(std::string("field ") + text::quoted(name) + ": expected a string, found " + v.type_name());
    return v.get<std::string>();
}

}  // namespace

std::string IndexError::text() const {
    if (kind == Kind::UnknownSchema)
        return "index declares unknown schema " + std::to_string(schema) + " (this build understands " +
               std::to_string(kSchema) + "); degrading as if the index were absent";
    return "index unparseable: " + reader;
}

Parsed parse_index(std::string_view text) {
    Parsed out;
    const auto fail = [&](std::string msg) {
        out.error = IndexError{IndexError::Kind::Unparseable, 0, std::move(msg)};
        return out;
    };
    json doc;
    try {
        doc = read_document(text);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    FileIndex idx;
    try {
        // The schema first: a document of another layout is not interpreted any further.
        if (!doc.is_object()) throw Bad(std::string("expected an object at the top level, found ") + doc.type_name());
        const json& meta = member(doc, "meta", "the document");
        if (!meta.is_object()) throw Bad(std::string("field \"meta\": expected an object, found ") + meta.type_name());
        idx.meta.schema = unsigned_of(member(meta, "schema", "\"meta\""), "schema");
        if (idx.meta.schema != kSchema) {
            out.error = IndexError{IndexError::Kind::UnknownSchema, idx.meta.schema, {}};
            return out;
        }
        idx.meta.release = string_of(member(meta, "release", "\"meta\""), "release");
        // These members may be absent and then keep their defaults, but one present with the wrong
        // type refuses the whole document.
        if (auto it = meta.find("snapshot"); it != meta.end()) idx.meta.snapshot = string_of(*it, "snapshot");
        if (auto it = meta.find("tlpdb_sha512"); it != meta.end()) idx.meta.tlpdb_sha512 = string_of(*it, "tlpdb_sha512");
        if (auto it = meta.find("entries"); it != meta.end()) idx.meta.entries = unsigned_of(*it, "entries");
        const json& files = member(doc, "files", "the document");
        if (!files.is_object()) throw Bad(std::string("field \"files\": expected an object, found ") + files.type_name());
        idx.files.reserve(files.size());
        for (auto it = files.begin(); it != files.end(); ++it) {
            const json& v = it.value();
            if (v.is_string()) {
                idx.files.emplace(it.key(), v.get<std::string>());
            } else if (v.is_array()) {
                std::vector<std::string> list;
                for (const auto& e : v) list.push_back(string_of(e, it.key().c_str()));
                idx.files.emplace(it.key(), std::move(list));
            } else {
                throw Bad("owners of " + text::quoted(it.key()) + ": expected a string or an array, found " +
                          v.type_name());
            }
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // folded covers names with capitals only, since files already answers for lower-case ones.
    // Names that fold alike are ambiguous, even with the same owner, and are removed after the
    // loop: with "A.sty", "a.STY" and "A.STY", erasing at the second would let the third back in.
    std::set<std::string> ambiguous;
    for (const auto& [name, owners] : idx.files) {
        std::string lc = lower(name);
        if (lc == name) continue;
        const std::string* first = nullptr;
        if (const auto* one = std::get_if<std::string>(&owners))
            first = one;
        else if (const auto& many = std::get<std::vector<std::string>>(owners); !many.empty())
            first = &many.front();
        if (!first) continue;
        if (!idx.folded.emplace(lc, *first).second) ambiguous.insert(std::move(lc));
    }
    for (const auto& a : ambiguous) idx.folded.erase(a);
    out.index = std::move(idx);
    return out;
}

// The first package of a list wins. An empty list gives nothing, and the view points into owners,
// not into name.
std::optional<std::string_view> FileIndex::resolve_owners(std::string_view name, const Owners& owners) {
    if (const auto* one = std::get_if<std::string>(&owners)) return *one;
    const auto& many = std::get<std::vector<std::string>>(owners);
    if (many.empty()) return std::nullopt;
    spdlog::info("pkg index collision: {} -> {}; chose {}", text::quoted(name), text::list_text(many),
                 text::quoted(many.front()));
    return many.front();
}

std::optional<std::string_view> FileIndex::lookup(std::string_view name) const {
    // An exact key ends the search even when its owner list is empty. Otherwise "Article.cls" can
    // match the key "article.cls", and "mystyle.sty" can reach the key "MyStyle.sty" through
    // folded.
    if (auto it = files.find(std::string(name)); it != files.end()) return resolve_owners(name, it->second);
    const std::string lc = lower(name);
    if (lc != name)
        if (auto it = files.find(lc); it != files.end()) {
            spdlog::info("pkg index case-fold: {} matched key {}", text::quoted(name), text::quoted(lc));
            return resolve_owners(lc, it->second);
        }
    if (auto it = folded.find(lc); it != folded.end()) {
        spdlog::info("pkg index case-fold: {} -> owner {}", text::quoted(name), text::quoted(it->second));
        return it->second;
    }
    return std::nullopt;
}

}  // namespace vornd::pkg_index
