/*
 * Feeds SyncTeX text to an index step by step and reads back its answers, and also produces such
 * text and reference answers. Text from preamble() and page(), or real xelatex output passed
 * through engine_form(), goes into a buffer by append() or cut(), and each of these brings the
 * index up to date before a search reads both. Messages written meanwhile land in a memory stream,
 * from which inverse() takes its answer. The last part runs the synctex program and parses its
 * replies, and builds a document with several inputs to run it on.
 */
#include "synctex_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "editor_messages.h"
#include "qvcommon/synctex_records.h"
#include "qvtest/support.h"

namespace synctextest {

namespace fs = std::filesystem;

// The context comes first because the index and the buffer are made with it.
Indexed::Indexed() {
    ctx = qvl_new_ctx();
    index = synctex_new(ctx);
    buffer = qvl_buffer_new(ctx, 1024);
    out_ = open_memstream(&out_data_, &out_size_);
    editor_set_output(out_);
}

// Output is detached before the stream closes, so no later message goes to a closed stream. The
// memory behind open_memstream may be freed only after fclose, and the context goes last because
// the two drops before it still use it.
Indexed::~Indexed() {
    editor_set_output(nullptr);
    std::fclose(out_);
    std::free(out_data_);
    qvl_buffer_drop(ctx, buffer);
    synctex_free(ctx, index);
    qvl_drop_ctx(ctx);
}

// The bytes may stop in the middle of a page or a record; a later call continues from there.
bool Indexed::append(const std::string& bytes) {
    qvl_buffer_append_data(ctx, buffer, bytes.data(), bytes.size());
    int pages = 0, inputs = 0;
    return synctex_update(ctx, index, buffer, &pages, &inputs);
}

// A length at or beyond the current end leaves the buffer as it is, but the index is updated all
// the same.
void Indexed::cut(size_t length) {
    if (length < buffer->len) buffer->len = length;
    int pages = 0, inputs = 0;
    synctex_update(ctx, index, buffer, &pages, &inputs);
}

std::string Indexed::text() const { return std::string(reinterpret_cast<const char*>(buffer->data), buffer->len); }

std::string Indexed::messages() {
    // open_memstream brings the data pointer and size up to date only on a flush or close, so
    // without this the string could miss recent messages.
    std::fflush(out_);
    return std::string(out_data_, out_size_);
}

// Each closing entry pairs an offset with the input at the same position in the parallel array,
// written as offset:input.
std::string Indexed::offsets() const {
    std::ostringstream s;
    s << "inputs";
    for (int i = 0; i < index->inputs.count; i++) s << ' ' << index->inputs.data[i];
    s << " | pages";
    for (int i = 0; i < index->pages.count; i++) s << ' ' << index->pages.data[i];
    s << " | closing";
    for (int i = 0; i < index->closing_offsets.count; i++)
        s << ' ' << index->closing_offsets.data[i] << ':' << index->closing_inputs.data[i];
    s << " | scanned " << index->scanned;
    return s.str();
}

// The target stays in the index after a miss, so a test can append more text and then call find()
// alone.
bool Indexed::forward(const std::string& path, int line, int* page, float* x, float* y) {
    synctex_set_target(index, path.c_str(), line);
    return find(page, x, y);
}

bool Indexed::find(int* page, float* x, float* y) {
    // The document folder is always "/doc", so test inputs and expected answers must be written
    // relative to that.
    return synctex_find_target(ctx, index, buffer, "/doc", page, x, y);
}

std::string Indexed::inverse(int page, int x, int y) {
    // The stream keeps everything written so far, so the old length marks where this search's own
    // output starts.
    std::string before = messages();
    if (!synctex_scan(ctx, index, buffer, "/doc", page, x, y, 1)) return "";
    return messages().substr(before.size());
}

std::string preamble(const std::vector<std::string>& inputs) {
    std::string s = "SyncTeX Version:1\n";
    // Tags count from 1 in the order given: {"doc.tex"} becomes "Input:1:doc.tex". The tags passed
    // to page() must follow this numbering.
    for (size_t i = 0; i < inputs.size(); i++) s += "Input:" + std::to_string(i + 1) + ":" + inputs[i] + "\n";
    s += "Output:pdf\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\nContent:\n";
    return s;
}

std::string page(int n, int headline_tag, int headline_line, const std::vector<TextLine>& lines) {
    char b[160];
    std::string s = "!100\n{" + std::to_string(n) + "\n";
    const int width = 345 * 65536, top = kFirstBaseline - 36 * 65536;
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(b, sizeof b, fmt, args...);
        s += b;
    };
    // A box's position is its baseline, so placing it 600pt below top with a height of 600pt puts
    // its upper edge exactly at top.
    add("[%d,%d:%d,%d:%d,%d,%d\n", headline_tag, headline_line, kLeft, top + 600 * 65536, width, 600 * 65536, 0);
    add("(%d,%d:%d,%d:%d,%d,%d\n", headline_tag, headline_line, kLeft, top, width, 0, 0);
    add("h%d,%d:%d,%d:%d,%d,%d\n", headline_tag, headline_line, kLeft, top, width, 0, 0);
    s += ")\n";
    for (size_t i = 0; i < lines.size(); i++) {
        const TextLine& l = lines[i];
        int v = kFirstBaseline + static_cast<int>(i) * kLineSkip;
        add("(%d,%d:%d,%d:%d,%d,%d\n", l.tag, l.line, kLeft, v, width, 7 * 65536, 2 * 65536);
        // Five words give g records at 50, 100, 150 and 200pt from the left edge and the closing k
        // at 250pt. With one word only the k record remains. Seven words would put it at 350pt,
        // outside the 345pt box.
        for (int w = 1; w < l.words; w++) add("g%d,%d:%d,%d\n", l.tag, l.line, kLeft + w * kWordStep, v);
        add("k%d,%d:%d,%d:%d\n", l.tag, l.line, kLeft + l.words * kWordStep, v, 0);
        s += ")\n";
    }
    s += "]\n!50\n}" + std::to_string(n) + "\n";
    return s;
}

std::string engine_form(const std::string& texlive, const std::string& doc_dir) {
    std::istringstream in(texlive);
    std::string line, out;
    // The closing slash keeps "/docs/a.tex" from counting as a file below "/doc". doc_dir must not
    // be empty, as back() needs a last character.
    const std::string dir = doc_dir.back() == '/' ? doc_dir : doc_dir + "/";
    while (std::getline(in, line)) {
        if (line.rfind("X Offset:", 0) == 0) {
            line = "X Offset:0";
        } else if (line.rfind("Y Offset:", 0) == 0) {
            line = "Y Offset:0";
        } else if (line.rfind("Input:", 0) == 0) {
            // The search starts after the six characters of "Input:", so it finds the colon behind
            // the tag. With doc_dir "/doc", "Input:2:/doc/./part.tex" becomes "Input:2:part.tex";
            // a path outside the folder stays whole.
            size_t colon = line.find(':', 6);
            std::string path = line.substr(colon + 1);
            if (path.rfind(dir, 0) == 0) {
                path = path.substr(dir.size());
                while (path.rfind("./", 0) == 0) path = path.substr(2);
            }
            line = line.substr(0, colon + 1) + path;
        } else if (!line.empty()) {
            qvsynctex::record r;
            if (qvsynctex::parse_record(line.data(), line.data() + line.size(), r) && r.tag != 0) {
                // Positions move by one inch; every other field stays as written.
                size_t colon = line.find(':');
                size_t comma = line.find(',', colon);
                size_t end = line.find(':', comma);
                // A record that ends after its position, such as "g1,5:100,200", has no third
                // part; for "(1,5:100,200:30,7,2" the rest is ":30,7,2".
                std::string rest = end == std::string::npos ? "" : line.substr(end);
                line = line.substr(0, colon + 1) + std::to_string(r.h + qvsynctex::ORIGIN_OFFSET) + "," +
                       std::to_string(r.v + qvsynctex::ORIGIN_OFFSET) + rest;
            }
        }
        out += line + "\n";
    }
    return out;
}

std::optional<std::string> xelatex_synctex(const fs::path& dir, const std::string& name) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    auto r = qvtest::run({"xelatex", "-synctex=-1", "-no-pdf", "-interaction=nonstopmode", name}, opt);
    std::string stem = name.substr(0, name.rfind('.'));
    // A failed run counts as no result even if it left a .synctex file behind.
    if (r.exit_code != 0 || !fs::exists(dir / (stem + ".synctex"))) return std::nullopt;
    return qvtest::read_file(dir / (stem + ".synctex"));
}

namespace {
// The key must stand right after a newline, so "h" can't match inside another key, and a field on
// the very first line isn't found. Case matters: "h" and "H" are different fields. The 2 added
// below skips the newline and the colon.
std::string field(const std::string& out, const std::string& key) {
    size_t at = out.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
}
}  // namespace

std::vector<ViewResult> synctex_view(const fs::path& dir, const std::string& file, int line,
                                    const std::string& output) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    auto r = qvtest::run({"synctex", "view", "-i", std::to_string(line) + ":0:" + file, "-o", output}, opt);
    std::vector<ViewResult> results;
    // A failed run and a run without matches both give an empty list.
    if (r.exit_code != 0) return results;
    // One block per result, each starting with its "Output:" line.
    for (size_t at = r.out.find("\nOutput:"); at != std::string::npos;) {
        // Each block keeps its leading newline and ends before the next one, so field() can't pick
        // up a value from the following result.
        size_t next = r.out.find("\nOutput:", at + 1);
        std::string block = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (!field(block, "Page").empty()) {
            ViewResult v;
            v.page = std::atoi(field(block, "Page").c_str());
            v.x = std::atof(field(block, "x").c_str());
            v.y = std::atof(field(block, "y").c_str());
            v.h = std::atof(field(block, "h").c_str());
            v.v = std::atof(field(block, "v").c_str());
            v.W = std::atof(field(block, "W").c_str());
            v.H = std::atof(field(block, "H").c_str());
            results.push_back(v);
        }
        at = next;
    }
    return results;
}

std::optional<EditResult> synctex_edit(const fs::path& dir, int page, double x, double y, const std::string& output) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    char point[64];
    std::snprintf(point, sizeof point, "%d:%.2f:%.2f:", page, x, y);
    auto r = qvtest::run({"synctex", "edit", "-o", point + output}, opt);
    // If several results come back, the first one is used, because field() stops at the first
    // match.
    if (r.exit_code != 0 || field(r.out, "Input").empty()) return std::nullopt;
    return EditResult{field(r.out, "Input"), std::atoi(field(r.out, "Line").c_str())};
}

namespace {

std::string part1() {
    std::string s;
    for (int i = 1; i <= 24; i++) {
        s += "Line " + std::to_string(i) + " of the first part, with words that make the paragraph";
        s += i % 6 == 0 ? "\n\n" : "\n";
    }
    return s;
}

std::string chap2() {
    std::string s = "\\section{Chapter two}\n";
    for (int i = 1; i <= 30; i++) {
        s += "Sentence " + std::to_string(i) + " of chapter two is here with a few more words.";
        s += i % 5 == 0 ? "\n\n" : "\n";
    }
    return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> inputs_document() {
    const char* doc =
        "\\documentclass{article}\n"
        "\\usepackage{graphicx}\n"
        "\\begin{document}\n"
        "\\section{Opening}\n"
        "The first paragraph of the main file has words enough to fill\n"
        "several lines of text, so that a search has lines to choose from;\n"
        "it goes on for a while with ordinary words and a formula $a^2+b^2=c^2$\n"
        "in the middle of the text, and then it ends.\n"
        "\n"
        "\\input{part1}\n"
        "Back in the main file after the input, one more paragraph follows with\n"
        "a few lines of its own.\\footnote{A footnote from the main file.}\n"
        "\\begin{itemize}\n"
        "\\item An item of a list.\n"
        "\\item Another item, longer than the first one, so that it wraps onto a second line of the page.\n"
        "\\end{itemize}\n"
        "\\begin{tabular}{ll}\n"
        "cell one & cell two \\\\\n"
        "cell three & cell four\n"
        "\\end{tabular}\n"
        "\n"
        "Words before \\scalebox{2}{scaled words here} and after the scaled box.\n"
        "\\include{chap2}\n"
        "The main file again after the include, a last paragraph.\n"
        "\\end{document}\n";
    return {{"doc.tex", doc}, {"part1.tex", part1()}, {"chap2.tex", chap2()}};
}

}  // namespace synctextest
