// Helpers of the SyncTeX index and search tests: an index over a growing
// buffer, SyncTeX text in the engine's form (made up, or converted from TeX
// Live's), and TeX Live's xelatex and synctex programs as references.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context.h"
#include "synctex.h"

namespace synctextest {

// An index with its context and the buffer it indexes; the driver's messages
// are captured while it lives.
class Indexed {
public:
    Indexed();
    ~Indexed();
    Indexed(const Indexed&) = delete;
    Indexed& operator=(const Indexed&) = delete;

    // Appends bytes and updates the index (the query answering's order).
    bool append(const std::string& bytes);
    // Cuts the buffer to `length` and updates the index (the rollback's order).
    void cut(size_t length);
    std::string text() const;
    std::string messages();  // everything written on the protocol output so far

    // The offsets the index holds, in one comparable line.
    std::string offsets() const;

    bool forward(const std::string& path, int line, int* page, float* x, float* y);  // sets the target first
    bool find(int* page, float* x, float* y);                                         // no new target
    // The answer to an inverse search as the editor reads it, or "" on a miss.
    std::string inverse(int page, int x, int y);

    qvl_ctx* ctx = nullptr;
    synctex_index* index = nullptr;
    qvl_buffer* buffer = nullptr;

private:
    FILE* out_ = nullptr;
    char* out_data_ = nullptr;
    size_t out_size_ = 0;
};

// One line of text in a made-up page: records of `words` words from tag:line.
struct TextLine {
    int tag, line;
    int words = 5;
};

// SyncTeX header lines up to "Content:", with the inputs given.
std::string preamble(const std::vector<std::string>& inputs);
// A page in the engine's form: "{n", the page box with a headline box from
// headline tag:line, the lines one below the other (12pt apart, each a row
// of glue records 50pt apart), "}n". Geometry for tests: the text block's left
// edge is at 1in + 72pt, its first baseline at 1in + 72pt.
std::string page(int n, int headline_tag, int headline_line, const std::vector<TextLine>& lines);
constexpr int kLeft = 4736287 + 72 * 65536;
constexpr int kFirstBaseline = 4736287 + 72 * 65536;
constexpr int kLineSkip = 12 * 65536;
constexpr int kWordStep = 50 * 65536;

// TeX Live's SyncTeX in the engine's form: offsets added to every position,
// "X Offset:0"/"Y Offset:0", and input paths below `doc_dir` made relative.
std::string engine_form(const std::string& texlive, const std::string& doc_dir);

// Runs `xelatex -synctex=-1 -no-pdf` on dir/name; the uncompressed SyncTeX
// text, or nullopt when the run failed.
std::optional<std::string> xelatex_synctex(const std::filesystem::path& dir, const std::string& name);

// `synctex view` answers (every result, in its order) and the `synctex edit` answer.
struct ViewResult {
    int page;                    // from 1
    double x, y, h, v, W, H;     // big points from the top left corner
};
std::vector<ViewResult> synctex_view(const std::filesystem::path& dir, const std::string& file, int line,
                                    const std::string& output);
struct EditResult {
    std::string input;
    int line;
};
std::optional<EditResult> synctex_edit(const std::filesystem::path& dir, int page, double x, double y,
                                       const std::string& output);

// A LaTeX document of a few pages that reads files with \input and \include:
// doc.tex, part1.tex and chap2.tex, each (name, text).
std::vector<std::pair<std::string, std::string>> inputs_document();

// Scaled points per big point.
constexpr double kSpPerBp = 65536.0 * 72.27 / 72.0;

}  // namespace synctextest
