// Definitions that outlive the page making them: forms (pdf:bxobj .. pdf:exobj,
// placed by pdf:uxobj) and resources given by pdf:put and pdf:stream (shadings,
// ExtGStates, patterns and their aliases), which PDF code names later, on the
// same page or any page after it. The DVI index feeds every special it sizes to
// this record, so that a page can be drawn whatever pages were drawn before it,
// and so that a page's digest can change when a definition it shows changes.
//
// What is recorded, in stream order, once per byte (as the index sizes it):
//   definitions  a form: from its pdf:bxobj to the end of its pdf:exobj; a
//                resource special: the special itself, defining every name in it
//                that a dictionary, an array or a reference follows; each with
//                an FNV-1a digest and its page. A resource's digest is that of its
//                bytes; a form's covers its page from the first instruction up to
//                the form's end, since a form starts from the graphics state,
//                colour and font in force where it begins, and the definitions
//                of the fonts its page selected up to there (made on any page
//                before), so that a form drawn with a font defined anew moves;
//   uses         pdf:uxobj names a form; every other special names resources by
//                its "/Name" tokens (and a pdf:put by its "@name" references).
//                One use per name and scope (a page, or the form being defined)
//                is enough: a later one resolves to the same definition or to one
//                made on the same page.
// A use resolves to the last definition of its name that ends before it; a use
// inside a definition that resolves to nothing there (a pdf:put naming an object
// made after it) is resolved again where a page needing that definition begins. The
// definitions a page needs from earlier pages are those its uses resolve to,
// and, through the uses inside each of those, the ones they need in turn.
//
// State:
//   records   uses in offset order, definitions in the order they end; a cut
//             (always at a page boundary) drops those reaching past it
//             (incdvi_defs::cut), a reset drops all (incdvi_defs::clear);
//   open      forms begun and not ended yet; emptied at every bop and eop (a form
//             left open by its page is not kept, as the interpreter drops it);
//   fonts     every font definition in stream order (cut with the records), and
//             the fonts the page being sized selected so far (emptied at bop/eop);
//   loaded    per name, the digest of the definition the DVI context holds now
//             (with what it needs folded in): set when a page or a prefix of one
//             is interpreted (incdvi_defs::interpreted), dropped for names whose
//             context entry is unknown; never trusted across a reset;
//   version   raised by every change of the records (a use added or cut counts);
//             the per-page dependency digests are cached under it.
// Single-threaded, like the index that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct incdvi_defs {
    enum Kind : uint8_t { FORM = 'F', RESOURCE = 'R' };

    struct Definition {
        int32_t begin, end;  // bytes [begin, end) of the stream
        int32_t page;
        std::string key;  // kind and name
        uint64_t digest;  // of the bytes
        // With the effective digests of its needs, each taken the same way.
        uint64_t effective;
        // The earlier definitions its own uses resolve to (indices, ascending).
        std::vector<int32_t> needs;
        // Keys it names that nothing defined before it: objects a resource
        // dictionary refers to before they are made. They are resolved where the
        // page using the definition begins.
        std::vector<std::string> late;
    };
    struct Use {
        int32_t at;
        int32_t page;
        std::string key;
    };

    // The special of `size` bytes at `at` (whole instruction, opcode included),
    // met while the index sizes page `page`. `data` is the stream.
    void special(const unsigned char* data, int32_t at, int32_t size, int32_t page);
    // A bop (`content` is where the page's instructions start) or an eop (-1):
    // forms still open are dropped.
    void page_boundary(int32_t content);
    // A font definition (fnt_def or XDV native font definition) of `size` bytes at `at`.
    void font_def(const unsigned char* data, int32_t at, int32_t size);
    // The page selects font `number` (fnt_num, fnt1..fnt4).
    void font_select(uint32_t number);
    void cut(int32_t offset);
    void clear();

    // The definitions from earlier pages that a page (bytes [bop, eop)) needs,
    // in the order they end in the stream (indices into definitions()); those
    // taken in through late names are also put in *late when it is given.
    std::vector<int32_t> needs(int32_t bop, int32_t eop, std::vector<int32_t>* late = nullptr) const;
    // The digest of those definitions, each with what it needs in turn; 0 when
    // the page needs none.
    uint64_t page_dependencies(int32_t page, int32_t bop, int32_t eop);
    // The needs to interpret before the page is drawn (also put in *all): none
    // when every definition the page's uses resolve to is current in the
    // context, else all of them.
    std::vector<int32_t> stale_needs(int32_t bop, int32_t eop, std::vector<int32_t>* all);
    // The stream of page `page` was interpreted from its bop up to `end`: the
    // context holds what those bytes define. Definitions in `trusted` (sorted;
    // null: all) were interpreted with what they need current; the others' entries
    // become unknown.
    void interpreted(int32_t page, int32_t end, const std::vector<int32_t>* trusted);
    // The context's entries can no longer be trusted (a draw failed half-way).
    void forget_loaded() { loaded_.clear(); }

    const std::vector<Definition>& definitions() const { return defs_; }

private:
    struct Open {
        int32_t begin;
        std::string name;
        std::unordered_set<std::string> seen;
    };

    void add_use(int32_t at, int32_t page, std::string key);
    void add_definition(int32_t begin, int32_t end, int32_t page, std::string key, uint64_t digest);
    // The digest of the page's bytes from its first instruction up to `end`.
    uint64_t page_prefix_digest(const unsigned char* data, int32_t end);
    int32_t resolve(const std::string& key, int32_t at) const;
    // Uses inside [begin, end) on the page.
    std::pair<size_t, size_t> uses_within(int32_t begin, int32_t end) const;
    std::vector<int32_t> direct_needs(int32_t begin, int32_t end) const;

    std::vector<Definition> defs_;
    std::vector<Use> uses_;
    std::unordered_map<std::string, std::vector<int32_t>> by_key_;
    std::vector<Open> open_;
    std::unordered_set<std::string> page_seen_;
    struct FontDef {
        int32_t at;
        uint32_t number;
        uint64_t digest;
    };
    std::vector<FontDef> font_defs_;
    std::vector<uint32_t> page_fonts_;  // selected on the page, each once
    // The digest folded with those of the last definitions before `at` of the
    // fonts the page selected.
    uint64_t with_page_fonts(uint64_t digest, int32_t at) const;
    // The page's bytes hashed so far, for form digests; -1 outside a page.
    int32_t hashed_to_ = -1;
    uint64_t page_hash_ = 0;
    std::unordered_map<std::string, uint64_t> loaded_;
    uint64_t version_ = 1;
    std::unordered_map<int32_t, std::pair<uint64_t, uint64_t>> page_cache_;  // page -> (version, digest)
};
