/*
 * Runs command-line programs for the tests and turns their results into plain values. typeset
 * produces an output file, and the other functions each take a path to a file and read it. The
 * listings of dvitype and pdfinfo are scanned line by line, and a line without the expected form
 * is skipped, so a program that prints nothing usable gives an empty result, not an error.
 */
#include "texlive_docs.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "qvtest/support.h"

namespace texlive_docs {

std::optional<fs::path> typeset(const fs::path& dir, const std::vector<std::string>& engine, const std::string& name,
                                const std::string& tex, const std::string& ext) {
    qvtest::write_file(dir / (name + ".tex"), tex);
    std::vector<std::string> argv = engine;
    argv.push_back("-interaction=nonstopmode");
    argv.push_back(name + ".tex");
    qvtest::RunOptions opt;
    opt.cwd = dir;
    // Success is judged below only by whether this file exists, so one left by an earlier run must
    // go first. The result of the run is not looked at: an engine that reports errors but still
    // writes its output counts as a success.
    fs::remove(dir / (name + ext));
    qvtest::run(argv, opt);
    if (!fs::exists(dir / (name + ext))) return std::nullopt;
    return dir / (name + ext);
}

std::vector<uint8_t> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int32_t> dvitype_page_offsets(const fs::path& dvi) {
    std::vector<int32_t> offsets;
    auto r = qvtest::run({"dvitype", dvi.string()});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        long at;
        char rest[64];
        // "15: beginning of page 1" gives 15 and "beginning of page ", since the set stops at the
        // digit.
        if (std::sscanf(line.c_str(), "%ld: %63[a-z ]", &at, rest) != 2) continue;
        const std::string what = rest;
        if (what.rfind("beginning of page", 0) == 0 || what.rfind("eop", 0) == 0) offsets.push_back(int32_t(at));
    }
    return offsets;
}

std::vector<SetChar> dvitype_chars(const fs::path& dvi) {
    std::vector<SetChar> chars;
    auto r = qvtest::run({"dvitype", "-output-level=4", dvi.string()});
    std::istringstream lines(r.out);
    std::string line;
    int page = -1;
    int64_t h = 0, v = 0;
    // Takes the total from a text such as "h:=100+20=120, hh:=7": the search passes the ":=",
    // finds the next "=", and stoll stops at the comma, giving 120.
    auto after_eq = [](const std::string& s, size_t from) {
        size_t eq = s.find('=', s.find(":=", from) + 2);
        return std::stoll(s.substr(eq + 1));
    };
    while (std::getline(lines, line)) {
        if (line.find("beginning of page") != std::string::npos) {
            page++;
            h = v = 0;
            continue;
        }
        size_t lv = line.find("level ");
        if (lv == 0) {
            long long hh, vv;
            // These lines state the whole position, which brings h and v back after a pop.
            if (std::sscanf(line.c_str(), "level %*d:(h=%lld,v=%lld", &hh, &vv) == 2) h = hh, v = vv;
            continue;
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string op = line.substr(colon + 2);
        int code = -1;
        if (op.rfind("setchar", 0) == 0) code = std::atoi(op.c_str() + 7);
        else if (op.rfind("set1 ", 0) == 0 || op.rfind("put1 ", 0) == 0) code = std::atoi(op.c_str() + 5);
        // Must come before the updates below: the same line also tells where h moves after the
        // character.
        if (code >= 0) chars.push_back({page, code, h, v});
        if (op.find("h:=") != std::string::npos) h = after_eq(op, 0);
        if (op.find("v:=") != std::string::npos) v = after_eq(op, 0);
    }
    return chars;
}

std::vector<std::pair<double, double>> pdfinfo_page_sizes(const fs::path& pdf) {
    std::vector<std::pair<double, double>> sizes;
    auto r = qvtest::run({"pdfinfo", "-f", "1", "-l", "1000", pdf.string()});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        int page;
        double w, h;
        if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf", &page, &w, &h) == 3) sizes.emplace_back(w, h);
    }
    return sizes;
}

}  // namespace texlive_docs
