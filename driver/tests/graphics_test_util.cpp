#include "graphics_test_util.h"

#include <cstring>

namespace gfx_test {

qvl_path* make_path(qvl_ctx* ctx, std::initializer_list<PathOp> ops) { return make_path(ctx, std::vector<PathOp>(ops)); }

qvl_path* make_path(qvl_ctx* ctx, const std::vector<PathOp>& ops) {
    qvl_path* path = qvl_new_path(ctx);
    std::vector<uint8_t> cmds;
    std::vector<float> coords;
    for (const PathOp& op : ops) {
        cmds.push_back(op.cmd);
        coords.insert(coords.end(), op.coords.begin(), op.coords.end());
    }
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

}  // namespace gfx_test
