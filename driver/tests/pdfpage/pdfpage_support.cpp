/*
 * Writes a display list to a PDF held in memory, then takes the file apart again by plain text
 * search, without a PDF parser, so the byte layout the searches rely on is part of what gets
 * tested. The external tools qpdf, pdftoppm and kpsewhich run as child processes on files in the
 * test's temporary directory. render_pdf and render_list produce the same image type, one through
 * pdftoppm and one through the page device. Trouble is reported by an empty value, nullopt or a
 * message instead of an assertion, so callers must check results.
 */
#include "pdfpage/pdfpage_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "bl_device.h"
#include "fonts.h"
#include "grid_cache.h"
#include "pdfpage.h"

namespace pdftest {

Written write(qvl_ctx* ctx, qvl_display_list* list, uint64_t max_bytes, double dpi) {
    Written w;
    unsigned char* data = nullptr;
    size_t length = 0;
    w.status = pdfpage_write(ctx, list, max_bytes, &data, &length, &w.cap, dpi);
    // The writer hands over a malloc'd buffer, which is copied and then freed here. After a failed
    // write data stays null, pdf stays empty and only status tells why.
    if (data) w.pdf.assign(reinterpret_cast<const char*>(data), length);
    std::free(data);
    return w;
}

std::string object(const std::string& pdf, int n) {
    // The leading line feed stops object 4 from matching inside "14 0 obj".
    const std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    const size_t at = pdf.find(head);
    if (at == std::string::npos) return {};
    const size_t start = at + head.size();
    const size_t end = pdf.find("endobj\n", start);
    return end == std::string::npos ? std::string() : pdf.substr(start, end - start);
}

std::optional<std::string> stream(const std::string& pdf, int n) {
    const std::string body = object(pdf, n);
    const size_t len_at = body.find("/Length ");
    const size_t data_at = body.find(">>stream\n");
    if (len_at == std::string::npos || data_at == std::string::npos) return std::nullopt;
    // The 8 skips "/Length " and the 9 below skips ">>stream" with its line feed. The data ends by
    // the stated length, not by a search for endstream, which binary data could contain.
    const size_t len = std::strtoull(body.c_str() + len_at + 8, nullptr, 10);
    const std::string raw = body.substr(data_at + 9, len);
    if (body.find("/FlateDecode") == std::string::npos) return raw;
    std::string out(1 << 16, '\0');
    // uncompress does not say how much room it needs, so the buffer grows from 65536 to 262144
    // bytes and so on, inflating from the start each time. out_len is set again on every pass
    // because the call overwrites it.
    for (;;) {
        uLongf out_len = out.size();
        const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                                  reinterpret_cast<const Bytef*>(raw.data()), raw.size());
        if (rc == Z_BUF_ERROR) {
            out.resize(out.size() * 4);
            continue;
        }
        if (rc != Z_OK) return std::nullopt;
        out.resize(out_len);
        return out;
    }
}

std::string content(const std::string& pdf) { return stream(pdf, 4).value_or(""); }

std::string qpdf_problems(const qvtest::TempDir& dir, const std::string& pdf) {
    const auto path = dir.write("check.pdf", pdf);
    const auto r = qvtest::run({"qpdf", "--check", path.string()});
    // Both the exit code and the sentence must agree before the file counts as sound.
    if (r.exit_code == 0 && r.out.find("No syntax or stream encoding errors") != std::string::npos) return {};
    return "qpdf exit " + std::to_string(r.exit_code) + ":\n" + r.out + r.err;
}

qvtest::RgbImage render_pdf(const qvtest::TempDir& dir, const std::string& name, const std::string& pdf, int dpi) {
    const auto path = dir.write(name + ".pdf", pdf);
    // With -singlefile pdftoppm adds only ".ppm" to the output name, no page number, which is why
    // the read below can name the file.
    const auto r = qvtest::run(
        {"pdftoppm", "-r", std::to_string(dpi), "-singlefile", path.string(), (dir / name).string()});
    if (!r.ok()) return {};
    return qvtest::read_ppm(dir / (name + ".ppm"));
}

qvtest::RgbImage render_list(qvl_ctx* ctx, qvl_display_list* list, int dpi) {
    const qvl_rect page = qvl_bound_display_list(ctx, list);
    const float k = float(dpi) / 72.0f;
    qvtest::RgbImage img;
    // The 0.001 absorbs rounding: 100 points at 144 dpi may come to 200.0001 pixels, which must
    // give 200 and not 201.
    img.width = int(std::ceil((page.x1 - page.x0) * k - 0.001f));
    img.height = int(std::ceil((page.y1 - page.y0) * k - 0.001f));
    img.rgb.assign(size_t(img.width) * img.height * 3, 255);
    // Moves the page's own corner to pixel (0, 0): with x0 = 20 and k = 2, x = 25 lands on 25 * 2
    // - 40 = 10.
    const qvl_matrix ctm = {k, 0, 0, k, -page.x0 * k, -page.y0 * k};
    qvl_bl_render_qvl_list(ctx, list, &ctm, img.width, img.height, img.rgb.data(), img.width * 3, 0, QVL_RECT_MIN,
                           QVL_RECT_MIN, QVL_RECT_MAX, QVL_RECT_MAX);
    // The process-wide image grid keeps a reference to each picture it drew and
    // leaves them at exit, where LeakSanitizer reports them: a test's pictures
    // go when its render is done.
    spike_grid_cache_flush();
    return img;
}

std::string font_bytes(const std::string& name) {
    std::string path = name;
    // A name with a slash is taken as a path; a bare name is looked up by kpsewhich, and only the
    // first line of its answer is used.
    if (name.find('/') == std::string::npos) {
        const auto r = qvtest::run({"kpsewhich", name});
        if (!r.ok()) return {};
        path = r.out.substr(0, r.out.find('\n'));
    }
    if (!std::filesystem::exists(path)) return {};
    return qvtest::read_file(path);
}

qvl_font* font(qvl_ctx* ctx, const std::string& bytes) {
    return qvl_new_font_from_data(ctx, "test", reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  0);
}

}  // namespace pdftest
