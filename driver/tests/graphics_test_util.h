// Helpers shared by the graphics tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "context.h"
#include "geometry.h"

namespace gfx_test {

struct Ctx {
    qvl_ctx* ctx = qvl_new_ctx();
    Ctx() = default;
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    ~Ctx() { qvl_drop_ctx(ctx); }
    operator qvl_ctx*() const { return ctx; }
};

struct Caught {
    bool thrown = false;
    int code = -1;
    std::string message;
};

// Runs `body` inside an error frame and reports what, if anything, landed there.
template <class Body>
Caught catch_error(qvl_ctx* ctx, Body&& body) {
    Caught c;
    qvl_try(ctx) { body(); }
    qvl_catch(ctx) {
        c.thrown = true;
        c.code = qvl_err_caught_code(ctx);
        c.message = qvl_err_caught_message(ctx);
    }
    return c;
}

struct PathOp {
    uint8_t cmd;
    std::vector<float> coords;
};

// A path with exactly these commands and coordinates.
qvl_path* make_path(qvl_ctx* ctx, std::initializer_list<PathOp> ops);
qvl_path* make_path(qvl_ctx* ctx, const std::vector<PathOp>& ops);
// One rect command.
qvl_path* rect_path(qvl_ctx* ctx, float x0, float y0, float x1, float y1);

// A PDF file of these objects (numbered from 1, the first the catalog) with a
// correct cross-reference table.
std::string pdf_file(const std::vector<std::string>& objects);

}  // namespace gfx_test
