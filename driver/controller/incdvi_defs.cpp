// Definitions and uses of forms and resources across pages (see incdvi_defs.h).
#include "incdvi_defs.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Longer names are not PDF names any interpreter registry keeps.
constexpr size_t kMaxName = 127;

uint64_t fnv(uint64_t h, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

uint64_t fnv_word(uint64_t h, uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return fnv(h, b, 8);
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }

bool delimiter(char c) {
    return space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

const char* skip_spaces(const char* p, const char* end) {
    while (p < end && space(*p)) p++;
    return p;
}

bool word(const char** p, const char* end, const char* w) {
    const size_t n = std::strlen(w);
    if (size_t(end - *p) < n || std::memcmp(*p, w, n) != 0) return false;
    *p += n;
    return true;
}

// The name after a sigil at p (p points at '/' or '@'); empty when there is none.
std::string name_at(const char* p, const char* end, const char** after) {
    const char* q = p + 1;
    while (q < end && !delimiter(*q)) q++;
    *after = q;
    if (q == p + 1 || size_t(q - p - 1) > kMaxName) return {};
    return std::string(p + 1, q);
}

}  // namespace

void incdvi_defs::add_use(int32_t at, int32_t page, std::string key) {
    std::unordered_set<std::string>& seen = open_.empty() ? page_seen_ : open_.back().seen;
    if (!seen.insert(key).second) return;
    uses_.push_back({at, page, std::move(key)});
    version_++;
}

// A definition's needs are resolved once, when it ends: definitions recorded
// later end after every use inside it, so no use there can resolve to them.
void incdvi_defs::add_definition(int32_t begin, int32_t end, int32_t page, std::string key, uint64_t digest) {
    Definition def{begin, end, page, std::move(key), digest, 0, direct_needs(begin, end), {}};
    const auto [lo, hi] = uses_within(begin, end);
    for (size_t i = lo; i < hi; i++)
        if (resolve(uses_[i].key, uses_[i].at) < 0 &&
            std::find(def.late.begin(), def.late.end(), uses_[i].key) == def.late.end())
            def.late.push_back(uses_[i].key);
    def.effective = fnv_word(kFnvBasis, def.digest);
    for (int32_t n : def.needs) def.effective = fnv_word(def.effective, defs_[size_t(n)].effective);
    by_key_[def.key].push_back(int32_t(defs_.size()));
    defs_.push_back(std::move(def));
    version_++;
}

void incdvi_defs::special(const unsigned char* data, int32_t at, int32_t size, int32_t page) {
    const int length_bytes = data[at] - 238;  // xxx1 .. xxx4
    if (length_bytes < 1 || length_bytes > 4 || size <= 1 + length_bytes) return;
    const char* text = reinterpret_cast<const char*>(data + at + 1 + length_bytes);
    const char* end = reinterpret_cast<const char*>(data + at + size);
    const char* p = skip_spaces(text, end);
    // Only the dvipdfmx family's specials define or name PDF resources.
    if (!word(&p, end, "pdf:")) return;
    p = skip_spaces(p, end);
    const char* after = p;
    if (word(&p, end, "bxobj") || word(&p, end, "beginxobj")) {
        p = skip_spaces(p, end);
        std::string name = p < end && *p == '@' ? name_at(p, end, &after) : std::string();
        open_.push_back({at, std::move(name), {}});
        return;
    }
    if (word(&p, end, "exobj") || word(&p, end, "endxobj")) {
        if (open_.empty()) return;
        Open form = std::move(open_.back());
        open_.pop_back();
        if (!form.name.empty() && hashed_to_ >= 0)
            add_definition(form.begin, at + size, page, std::string(1, char(FORM)) + form.name,
                           with_page_fonts(page_prefix_digest(data, at + size), at));
        return;
    }
    if (word(&p, end, "uxobj") || word(&p, end, "usexobj")) {
        p = skip_spaces(p, end);
        if (p < end && *p == '@') {
            std::string name = name_at(p, end, &after);
            if (!name.empty()) add_use(at, page, std::string(1, char(FORM)) + name);
        }
        return;
    }
    // Streams and objects define their own @name, as a put defines the names in it.
    const bool stream = word(&p, end, "stream ") || word(&p, end, "fstream ") || word(&p, end, "obj ") ||
                        word(&p, end, "object ");
    if (stream || word(&p, end, "put ")) {
        // A stream defines its own @name; a put defines the names its
        // dictionary gives values to and refers to objects by @name.
        std::unordered_set<std::string> defined;
        for (const char* q = p; q < end;) {
            if (*q != '/' && *q != '@') {
                q++;
                continue;
            }
            const char sigil = *q;
            std::string name = name_at(q, end, &after);
            const char* r = skip_spaces(after, end);
            q = after > q ? after : q + 1;
            if (name.empty()) continue;
            std::string key = std::string(1, char(RESOURCE)) + sigil + name;
            if (sigil == '@') {
                if (stream && defined.empty()) {
                    defined.insert(std::move(key));
                } else {
                    add_use(at, page, std::move(key));
                    // A reference may name a form, as a soft mask's /G does.
                    add_use(at, page, std::string(1, char(FORM)) + name);
                }
                continue;
            }
            const bool valued = r < end && (*r == '[' || *r == '@' || (*r == '<' && r + 1 < end && r[1] == '<'));
            if (valued && !stream) defined.insert(std::move(key));
        }
        const uint64_t digest = fnv(kFnvBasis, data + at, size_t(size));
        for (const std::string& key : defined) add_definition(at, at + size, page, key, digest);
        return;
    }
    // Any other may name resources in PDF code.
    for (const char* q = p; q < end;) {
        if (*q != '/') {
            q++;
            continue;
        }
        const char* after = q;
        std::string name = name_at(q, end, &after);
        q = after > q ? after : q + 1;
        if (!name.empty()) add_use(at, page, std::string(1, char(RESOURCE)) + '/' + name);
    }
}

void incdvi_defs::font_def(const unsigned char* data, int32_t at, int32_t size) {
    const unsigned op = data[at];
    // fnt_def1..4 give the number in 1..4 bytes, the XDV definition in 4.
    const int bytes = op >= 243 && op <= 246 ? int(op) - 242 : 4;
    if (size <= bytes) return;
    uint32_t number = 0;
    for (int i = 1; i <= bytes; i++) number = number << 8 | data[at + i];
    font_defs_.push_back({at, number, fnv(kFnvBasis, data + at, size_t(size))});
}

void incdvi_defs::font_select(uint32_t number) {
    if (hashed_to_ < 0) return;
    if (std::find(page_fonts_.begin(), page_fonts_.end(), number) == page_fonts_.end()) page_fonts_.push_back(number);
}

uint64_t incdvi_defs::with_page_fonts(uint64_t digest, int32_t at) const {
    std::vector<uint32_t> fonts = page_fonts_;
    std::sort(fonts.begin(), fonts.end());
    for (uint32_t number : fonts) {
        for (size_t i = font_defs_.size(); i-- > 0;) {
            if (font_defs_[i].at >= at || font_defs_[i].number != number) continue;
            digest = fnv_word(fnv_word(digest, number), font_defs_[i].digest);
            break;
        }
    }
    return digest;
}

void incdvi_defs::page_boundary(int32_t content) {
    open_.clear();
    page_seen_.clear();
    page_fonts_.clear();
    hashed_to_ = content;
    page_hash_ = kFnvBasis;
}

// Forms end in stream order (an inner one before its outer one), so the page's
// bytes are hashed once, on from where the last form ended.
uint64_t incdvi_defs::page_prefix_digest(const unsigned char* data, int32_t end) {
    if (end > hashed_to_) {
        page_hash_ = fnv(page_hash_, data + hashed_to_, size_t(end - hashed_to_));
        hashed_to_ = end;
    }
    return page_hash_;
}

void incdvi_defs::cut(int32_t offset) {
    bool changed = false;
    while (!uses_.empty() && uses_.back().at >= offset) {
        uses_.pop_back();
        changed = true;
    }
    while (!defs_.empty() && defs_.back().end > offset) {
        auto it = by_key_.find(defs_.back().key);
        if (it != by_key_.end()) {
            it->second.pop_back();
            if (it->second.empty()) by_key_.erase(it);
        }
        defs_.pop_back();
        changed = true;
    }
    while (!font_defs_.empty() && font_defs_.back().at >= offset) font_defs_.pop_back();
    // Cuts fall on page boundaries: the scan goes on from a bop or an eop, which
    // starts the page state afresh.
    open_.clear();
    page_seen_.clear();
    page_fonts_.clear();
    hashed_to_ = -1;
    if (changed) version_++;
}

void incdvi_defs::clear() {
    defs_.clear();
    font_defs_.clear();
    page_fonts_.clear();
    uses_.clear();
    by_key_.clear();
    open_.clear();
    page_seen_.clear();
    hashed_to_ = -1;
    loaded_.clear();
    page_cache_.clear();
    version_++;
}

int32_t incdvi_defs::resolve(const std::string& key, int32_t at) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return -1;
    const std::vector<int32_t>& list = it->second;
    for (size_t i = list.size(); i-- > 0;)
        if (defs_[size_t(list[i])].end <= at) return list[i];
    return -1;
}

std::pair<size_t, size_t> incdvi_defs::uses_within(int32_t begin, int32_t end) const {
    auto before = [](const Use& u, int32_t at) { return u.at < at; };
    const auto lo = std::lower_bound(uses_.begin(), uses_.end(), begin, before);
    const auto hi = std::lower_bound(lo, uses_.end(), end, before);
    return {size_t(lo - uses_.begin()), size_t(hi - uses_.begin())};
}

// The definitions that the uses in [begin, end) resolve to and that lie before
// it: one inside is made again whenever those bytes are interpreted.
std::vector<int32_t> incdvi_defs::direct_needs(int32_t begin, int32_t end) const {
    std::vector<int32_t> out;
    const auto [lo, hi] = uses_within(begin, end);
    for (size_t i = lo; i < hi; i++) {
        const int32_t d = resolve(uses_[i].key, uses_[i].at);
        if (d >= 0 && defs_[size_t(d)].end <= begin) out.push_back(d);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<int32_t> incdvi_defs::needs(int32_t bop, int32_t eop, std::vector<int32_t>* late) const {
    std::vector<int32_t> out = direct_needs(bop, eop);
    std::unordered_set<int32_t> seen(out.begin(), out.end());
    for (size_t i = 0; i < out.size(); i++) {
        const Definition& def = defs_[size_t(out[i])];
        for (int32_t n : def.needs)
            if (seen.insert(n).second) out.push_back(n);
        for (const std::string& key : def.late) {
            const int32_t d = resolve(key, bop);
            if (d < 0 || !seen.insert(d).second) continue;
            out.push_back(d);
            if (late) late->push_back(d);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t incdvi_defs::page_dependencies(int32_t page, int32_t bop, int32_t eop) {
    auto cached = page_cache_.find(page);
    if (cached != page_cache_.end() && cached->second.first == version_) return cached->second.second;
    uint64_t h = 0;
    const std::vector<int32_t> list = needs(bop, eop);
    if (!list.empty()) {
        h = kFnvBasis;
        for (int32_t d : list) h = fnv_word(h, defs_[size_t(d)].effective);
        if (h == 0) h = 1;
    }
    page_cache_[page] = {version_, h};
    return h;
}

// Only what the page's own uses name must be current when it is drawn: a
// definition needed only while another one is recorded matters when that one is
// made again. Each definition's digest covers what it needs, so a change anywhere
// below shows in the page's direct needs. When one of those is not current, the
// whole chain is made again in stream order: a name defined twice along the way
// then ends with the definition the page's uses resolve to.
std::vector<int32_t> incdvi_defs::stale_needs(int32_t bop, int32_t eop, std::vector<int32_t>* all) {
    all->clear();
    const auto [lo, hi] = uses_within(bop, eop);
    bool stale = false;
    for (size_t i = lo; i < hi && !stale; i++) {
        const int32_t d = resolve(uses_[i].key, uses_[i].at);
        if (d < 0 || defs_[size_t(d)].end > bop) continue;
        auto it = loaded_.find(defs_[size_t(d)].key);
        stale = it == loaded_.end() || it->second != defs_[size_t(d)].effective;
    }
    std::vector<int32_t> late;
    std::vector<int32_t> list = needs(bop, eop, &late);
    // What a dictionary named before it was made must be current too.
    for (size_t i = 0; i < late.size() && !stale; i++) {
        auto it = loaded_.find(defs_[size_t(late[i])].key);
        stale = it == loaded_.end() || it->second != defs_[size_t(late[i])].effective;
    }
    if (!stale) return {};
    *all = std::move(list);
    return *all;
}

void incdvi_defs::interpreted(int32_t page, int32_t end, const std::vector<int32_t>* trusted) {
    auto first = std::lower_bound(defs_.begin(), defs_.end(), page,
                                  [](const Definition& def, int32_t p) { return def.page < p; });
    for (auto it = first; it != defs_.end() && it->page == page && it->end <= end; ++it) {
        const int32_t d = int32_t(it - defs_.begin());
        if (!trusted || std::binary_search(trusted->begin(), trusted->end(), d))
            loaded_[it->key] = it->effective;
        else
            loaded_.erase(it->key);
    }
}
