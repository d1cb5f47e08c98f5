/*
 * Cuts single pages out of a PDF held in memory, in two ways. The reference cut removes the other
 * pages through qpdf and then drops references left to them; the fast cut rewrites the page tree
 * directly. Each cut works on its own parse of the loaded bytes, so LoadedPdf itself does not
 * change. CutSession makes both cuts for its first page and compares them byte for byte: a match
 * turns on fast cuts, each checked by tripwire before it is written, and a mismatch leaves
 * reference cuts for the rest of the session.
 */
#include "pdfpage.h"  // first: it settles the qpdf configuration

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <unordered_set>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <spdlog/spdlog.h>

#include "fd.h"
#include "pathx.h"
#include "text.h"
#include "xdv.h"

namespace vornd::pdfpage {

namespace fs = std::filesystem;

namespace {

std::string qpath(const fs::path& p) { return text::quoted(p); }

struct ObjGenHash {
    std::size_t operator()(const QPDFObjGen& og) const {
        // Generation numbers fit in 16 bits, so the shift keeps them apart from the object number.
        return std::hash<long long>()((static_cast<long long>(og.getObj()) << 16) ^ og.getGen());
    }
};
using IdSet = std::unordered_set<QPDFObjGen, ObjGenHash>;

std::shared_ptr<QPDF> parse_memory(const char* description, const char* data, std::size_t size) {
    auto q = QPDF::create();
    q->setSuppressWarnings(true);
    // qpdf reads from `data` without copying it, so the buffer must outlive the returned document.
    q->processMemoryFile(description, data, size);
    return q;
}

// Saves the document. Stream data is copied as it is, and the /ID comes from the
// content, so the same input always gives the same bytes.
Bytes save(QPDF& q) {
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setStreamDataMode(qpdf_s_preserve);
    w.setObjectStreamMode(qpdf_o_preserve);
    w.setDeterministicID(true);
    w.write();
    const auto buf = w.getBufferSharedPointer();
    return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// Removes, at every depth of a direct object (or a stream's dictionary), each array
// element and each dictionary entry that refers to an object in `skip`.
void scrub(QPDFObjectHandle obj, const IdSet& skip) {
    // References are not followed, which keeps cycles from looping here. Callers reach the rest by
    // running this on each reachable object and on the trailer.
    if (obj.isStream()) {
        scrub(obj.getDict(), skip);
        return;
    }
    if (obj.isArray()) {
        std::vector<QPDFObjectHandle> kept;
        bool changed = false;
        for (auto& item : obj.getArrayAsVector()) {
            if (item.isIndirect()) {
                if (skip.count(item.getObjGen())) {
                    changed = true;
                    // Dropping an element moves the later ones forward: with page 9 skipped, the
                    // destination [9 0 R /Fit] becomes [/Fit].
                    continue;
                }
            } else if (item.isArray() || item.isDictionary()) {
                scrub(item, skip);
                changed = true;
            }
            kept.push_back(item);
        }
        if (changed) obj.setArrayFromVector(kept);
        return;
    }
    if (obj.isDictionary()) {
        // getKeys returns its own set of names, so removing an entry does not disturb the loop.
        for (const auto& key : obj.getKeys()) {
            QPDFObjectHandle value = obj.getKey(key);
            if (value.isIndirect()) {
                if (skip.count(value.getObjGen())) obj.removeKey(key);
            } else if (value.isArray() || value.isDictionary()) {
                scrub(value, skip);
                obj.replaceKey(key, value);
            }
        }
    }
}

// Collects the ids that the direct structure of `obj` refers to, leaving out `skip`.
void collect(QPDFObjectHandle obj, const IdSet& skip, IdSet& seen, std::vector<QPDFObjGen>& work) {
    auto value = [&](QPDFObjectHandle v) {
        if (v.isIndirect()) {
            const QPDFObjGen id = v.getObjGen();
            // An id is queued only when first seen, so cycles such as /Parent and /Kids come to an
            // end.
            if (!skip.count(id) && seen.insert(id).second) work.push_back(id);
        } else if (v.isArray() || v.isDictionary()) {
            collect(v, skip, seen, work);
        }
    };
    if (obj.isStream()) {
        collect(obj.getDict(), skip, seen, work);
    } else if (obj.isArray()) {
        for (auto& item : obj.getArrayAsVector()) value(item);
    } else if (obj.isDictionary()) {
        for (const auto& key : obj.getKeys()) value(obj.getKey(key));
    }
}

// Every object the trailer reaches without passing through an object in `skip`.
IdSet reachable_without(QPDF& pdf, const IdSet& skip) {
    // References go through a work list and only direct nesting recurses, so a long chain of
    // objects does not deepen the stack. Ids in `skip` are neither returned nor expanded, so what
    // only they lead to is left out as well.
    IdSet seen;
    std::vector<QPDFObjGen> work;
    collect(pdf.getTrailer(), skip, seen, work);
    while (!work.empty()) {
        const QPDFObjGen id = work.back();
        work.pop_back();
        collect(pdf.getObject(id), skip, seen, work);
    }
    return seen;
}

std::string id_text(const QPDFObjGen& og) {
    return "(" + std::to_string(og.getObj()) + ", " + std::to_string(og.getGen()) + ")";
}

// The page-tree nodes from the root down to the page with id `target`, root first;
// empty when the root's /Kids do not lead to it.
std::vector<QPDFObjectHandle> path_to_page(QPDFObjectHandle root, const QPDFObjGen& target) {
    std::vector<QPDFObjectHandle> path;
    IdSet seen;  // a malformed tree may loop
    // Searches depth first with `path` holding the nodes above the current one. A node is pushed
    // before its kids are tried and popped when none leads to the target, so the page itself is
    // not in the result.
    auto down = [&](auto& self, QPDFObjectHandle node) -> bool {
        if (!node.isIndirect() || !seen.insert(node.getObjGen()).second) return false;
        if (node.getObjGen() == target) return true;
        if (!node.isDictionary()) return false;
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) return false;
        path.push_back(node);
        for (auto& kid : kids.getArrayAsVector())
            if (self(self, kid)) return true;
        path.pop_back();
        return false;
    };
    if (!down(down, root)) path.clear();
    return path;
}

// Makes the page with id `target` the only kid of the root page-tree node, the shape the
// library's page deletion leaves: the attributes the page inherited move onto the page
// (an array or dictionary as an object of its own, as the library does, so that both
// cuts write the same objects), no node above it keeps them, and the intermediate nodes
// drop out of the tree. False when the page is not in the tree.
bool flatten_to_page(QPDF& pdf, const QPDFObjGen& target) {
    QPDFObjectHandle root = pdf.getTrailer().getKey("/Root").getKey("/Pages");
    std::vector<QPDFObjectHandle> ancestors = path_to_page(root, target);
    QPDFObjectHandle page = pdf.getObject(target);
    if (ancestors.empty() || !page.isDictionary()) return false;
    // These are the four page attributes that PDF lets a page inherit from the nodes above it.
    static constexpr const char* kInherited[] = {"/CropBox", "/MediaBox", "/Resources", "/Rotate"};
    for (const char* key : kInherited) {
        if (page.hasKey(key)) continue;
        // Walking from the page upwards makes the nearest value win: with /Rotate 90 on the parent
        // and 0 on the root, the page gets 90. A value of the page's own is kept by the check
        // above.
        for (auto node = ancestors.rbegin(); node != ancestors.rend(); ++node) {
            if (!node->hasKey(key)) continue;
            QPDFObjectHandle value = node->getKey(key);
            if (!value.isIndirect() && (value.isArray() || value.isDictionary())) value = pdf.makeIndirectObject(value);
            page.replaceKey(key, value);
            break;
        }
    }
    // This must follow the copying loop, or the inherited values would be gone before the page had
    // them.
    for (auto& node : ancestors)
        for (const char* key : kInherited) node.removeKey(key);
    root.replaceKey("/Kids", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{page}));
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
    // The old /Parent would keep an intermediate node reachable, and the writer would then save it
    // too.
    page.replaceKey("/Parent", root);
    return true;
}

}  // namespace

Status write_file(const fs::path& path, const Bytes& bytes) {
    return pathx::write_in_place(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

Result<LoadedPdf> LoadedPdf::load(const fs::path& path) {
    auto fail = [&](const std::string& why) { return Error::msg("parsing " + qpath(path) + ": " + why); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    // The size is read once. Bytes appended later are not read, and a file that shrinks ends the
    // loop at a zero read, after which the buffer is trimmed to what arrived.
    auto data = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data->size()) {
        const ssize_t n = ::read(fd.get(), data->data() + got, data->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data->resize(got);
    LoadedPdf pdf;
    pdf.path_ = path;
    pdf.bytes_ = data;
    try {
        auto q = parse_memory(path.c_str(), data->data(), data->size());
        std::uint32_t n = 0;
        // Pages are numbered from 1 in document order. The ids stored here are looked up again in
        // later copies, which relies on those being parsed from the same bytes.
        for (auto& page : QPDFPageDocumentHelper(*q).getAllPages())
            pdf.page_ids_[++n] = page.getObjectHandle().getObjGen();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return pdf;
}

std::shared_ptr<QPDF> LoadedPdf::copy() const {
    // A cut edits its document, so it starts from a new parse. The bytes stay owned by bytes_, and
    // the copy must not outlive the last holder of them.
    return parse_memory(path_.c_str(), bytes_->data(), bytes_->size());
}

Status LoadedPdf::require_page(std::uint32_t page) const {
    if (page_ids_.count(page)) return Status{};
    return Error::msg("page " + std::to_string(page) + " not in " + qpath(path_) + " (" +
                 std::to_string(page_ids_.size()) + " pages)");
}

Result<Bytes> LoadedPdf::reference_cut_bytes(std::uint32_t page) const {
    if (auto st = require_page(page); !st) return std::move(st).error();
    const QPDFObjGen target = page_ids_.at(page);
    try {
        auto q = copy();
        QPDFPageDocumentHelper pages(*q);
        IdSet removed;
        // getAllPages returns its own list, so pages can be removed while looping over it. The ids
        // are kept because the scrub below needs them after the pages have left the tree.
        for (auto& p : pages.getAllPages()) {
            if (p.getObjectHandle().getObjGen() == target) continue;
            removed.insert(p.getObjectHandle().getObjGen());
            pages.removePage(p);
        }
        // The library takes the pages out of the page tree only; links, outlines and
        // named destinations may still name them. Drop those references too, so the
        // writer (which writes what the trailer reaches) leaves the other pages out.
        for (const auto& id : reachable_without(*q, removed)) scrub(q->getObject(id), removed);
        scrub(q->getTrailer(), removed);
        return save(*q);
    } catch (const std::exception& e) {
        return Error::msg(e.what());
    }
}

Status LoadedPdf::extract_page_to(std::uint32_t page, const fs::path& out_path) const {
    if (auto st = require_page(page); !st) return st;
    // The cut is finished in memory before the output is touched, so a failed cut leaves the file
    // at `out_path` as it was.
    auto bytes = reference_cut_bytes(page);
    if (!bytes) return std::move(bytes).error().context("writing " + qpath(out_path));
    return write_file(out_path, *bytes);
}

Result<Bytes> LoadedPdf::cut_page_fast_bytes(std::uint32_t page) const {
    if (auto st = require_page(page); !st) return std::move(st).error();
    const QPDFObjGen target = page_ids_.at(page);
    // The other pages are taken from page_ids_ and cut off in one step, where the reference cut
    // removes them one by one. In a three-page document a cut of page 2 skips the ids of pages 1
    // and 3.
    IdSet skip;
    for (const auto& [number, id] : page_ids_)
        if (number != page) skip.insert(id);
    try {
        auto q = copy();
        // With no other page to delete, the library leaves the tree as it is.
        const bool in_tree = skip.empty() || flatten_to_page(*q, target);
        // Reachability is computed after the flattening, so nodes that dropped out of the tree are
        // not counted. If the target is missing from the set, the output would lack its page, so
        // the cut fails instead.
        const IdSet reachable = reachable_without(*q, skip);
        if (!in_tree || !reachable.count(target))
            return Error::msg("page " + std::to_string(page) + " object " + id_text(target) +
                         " unreachable from the trailer in " + qpath(path_));

        for (const auto& id : reachable) scrub(q->getObject(id), skip);
        scrub(q->getTrailer(), skip);
        // The inner try exists to mark failures of the writer; errors from parsing or editing go
        // to the outer handler without that context.
        try {
            return save(*q);
        } catch (const std::exception& e) {
            return Error::msg(e.what()).context("serializing fast page cut");
        }
    } catch (const std::exception& e) {
        return Error::msg(e.what());
    }
}

const char* cut_way_label(CutWay way) {
    switch (way) {
    case CutWay::Fast: return "fast";
    case CutWay::Slow: return "slow";
    case CutWay::SlowFallback: return "slow_fallback";
    }
    return "slow";
}

// Runs the cheap checks on the bytes first and parses only what passes them. The parse must show
// exactly one page.
Status tripwire(const Bytes& bytes) {
    if (bytes.empty()) return Error::msg("empty pdf");
    static constexpr char kHeader[] = "%PDF-";
    if (bytes.size() < 5 || std::memcmp(bytes.data(), kHeader, 5) != 0)
        return Error::msg("missing %PDF- header");
    // The marker has to lie whole within the last 64 bytes, or within the entire file when it is
    // shorter.
    const std::size_t tail = bytes.size() < 64 ? bytes.size() : 64;
    const std::string_view last(reinterpret_cast<const char*>(bytes.data() + bytes.size() - tail), tail);
    if (last.find("%%EOF") == std::string_view::npos) return Error::msg("missing %%EOF trailer");
    try {
        auto q = parse_memory("fast cut output", reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
        const auto n = q->getAllPages().size();
        if (n != 1) return Error::msg("page count " + std::to_string(n) + " != 1");
    } catch (const std::exception& e) {
        return Error::msg(e.what()).context("parsing fast cut output");
    }
    return Status{};
}

Result<Bytes> CutSession::fast_bytes(const LoadedPdf& pdf, std::uint32_t page) {
    return pdf.cut_page_fast_bytes(page);
}

std::string CutSession::state_label() const {
    switch (state_) {
    case State::Unprobed: return "unprobed";
    case State::Fast: return "fast";
    case State::Disabled: return "disabled:" + disabled_reason_;
    }
    return "unprobed";
}

Result<CutWay> CutSession::cut(const LoadedPdf& pdf, std::uint32_t page, const fs::path& out_path) {
    switch (state_) {
    case State::Unprobed: {
        if (auto st = pdf.require_page(page); !st) return std::move(st).error();
        // The reference is needed for the output in any case, so its failure fails the call. The
        // state is then still Unprobed, and the next call probes again.
        auto reference = pdf.reference_cut_bytes(page);
        if (!reference) return std::move(reference).error().context("serializing reference page cut");
        std::string failure;
        // A failed fast cut does not fail the call; it only decides the state set below.
        auto fast = fast_bytes(pdf, page);
        if (!fast)
            failure = "probe: fast cut failed: " + xdv::chain_text(fast.error());
        else if (*fast != *reference)
            failure = "probe: fast cut diverges from reference (" + std::to_string(fast->size()) +
                      " vs " + std::to_string(reference->size()) + " bytes)";
        // The reference bytes are written whether or not the probe passes, which is why this call
        // reports Slow. If the write fails, the state stays Unprobed.
        if (auto st = write_file(out_path, *reference); !st) return std::move(st).error();
        if (failure.empty()) {
            spdlog::info("fast-cut probe PASS on page {} of {} \u2014 fast cuts active for this run",
                         page, qpath(pdf.path()));
            state_ = State::Fast;
        } else {
            spdlog::warn("fast-cut probe FAIL ({}) \u2014 reference cuts for the rest of this run", failure);
            state_ = State::Disabled;
            disabled_reason_ = failure;
        }
        return CutWay::Slow;
    }
    case State::Fast: {
        auto fast = fast_bytes(pdf, page);
        // A failed cut and a cut that fails the check end in the same fallback. tripwire runs only
        // when there are bytes to check.
        Status checked = fast ? tripwire(*fast) : Status(std::move(fast).error());
        if (checked) {
            // An error in writing is returned as it is; the reference cut is no remedy for it.
            if (auto st = write_file(out_path, *fast); !st) return std::move(st).error();
            return CutWay::Fast;
        }
        spdlog::warn("fast-cut tripwire on page {} of {} ({}); reference cut for this page", page,
                     qpath(pdf.path()), xdv::chain_text(checked.error()));
        // The fallback covers this page only. The state stays Fast, so the next page tries the
        // fast cut again.
        ++tripwires_;
        if (auto st = pdf.extract_page_to(page, out_path); !st) return std::move(st).error();
        return CutWay::SlowFallback;
    }
    case State::Disabled:
        // The state is not changed here, so a failed probe is not repeated and later pages skip
        // the fast cut.
        if (auto st = pdf.extract_page_to(page, out_path); !st) return std::move(st).error();
        return CutWay::Slow;
    }
    return Error::msg("unreachable cut state");
}

}  // namespace vornd::pdfpage
