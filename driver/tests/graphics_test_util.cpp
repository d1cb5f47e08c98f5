/*
 * Builds small inputs for the graphics tests: paths put together from a list of commands, and
 * minimal PDF files held in a string. Paths are gathered in vectors first, then copied into
 * buffers allocated from the context; PDF text is appended in file order so that byte offsets can
 * be read off the string's length.
 */
#include "graphics_test_util.h"

#include <cstdio>
#include <cstring>

namespace gfx_test {

qvl_path* make_path(qvl_ctx* ctx, std::initializer_list<PathOp> ops) { return make_path(ctx, std::vector<PathOp>(ops)); }

qvl_path* make_path(qvl_ctx* ctx, const std::vector<PathOp>& ops) {
    qvl_path* path = qvl_new_path(ctx);
    std::vector<uint8_t> cmds;
    std::vector<float> coords;
    for (const PathOp& op : ops) {
        cmds.push_back(op.cmd);
        // Coordinates are run together with no separators, so each op must bring exactly as many
        // as its command takes.
        coords.insert(coords.end(), op.coords.begin(), op.coords.end());
    }
    // An empty list leaves the buffer and lengths as qvl_new_path set them.
    if (!cmds.empty()) {
        path->cmds = static_cast<uint8_t*>(qvl_malloc(ctx, cmds.size()));
        std::memcpy(path->cmds, cmds.data(), cmds.size());
        path->cmd_len = path->cmd_cap = static_cast<int32_t>(cmds.size());
    }
    if (!coords.empty()) {
        path->coords = static_cast<float*>(qvl_malloc(ctx, coords.size() * sizeof(float)));
        std::memcpy(path->coords, coords.data(), coords.size() * sizeof(float));
        path->coord_len = path->coord_cap = static_cast<int32_t>(coords.size());
    }
    return path;
}

qvl_path* rect_path(qvl_ctx* ctx, float x0, float y0, float x1, float y1) {
    return make_path(ctx, {{QVL_PATH_RECT, {x0, y0, x1, y1}}});
}

std::string pdf_file(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); i++) {
        // Taken before the object is appended, so it points at its "N 0 obj" line; the first is 9,
        // the header's length.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The count is one more than the objects because entry 0 heads the free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        // The format requires entries of exactly 20 bytes, hence the space before the newline:
        // offset 9 gives "0000000009 00000 n ".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace gfx_test
