// The editor's commands on standard input: the verbs, their arguments and the
// editor_command record each accepted command becomes. The main loop carries
// the command out.
#pragma once

#include <cstdint>

#include "context.h"
#include "vstack.h"

enum editor_mode : int32_t {
    EDIT_OPEN = 0,
    EDIT_CLOSE = 1,
    EDIT_CHANGE = 2,
    EDIT_THEME = 3,
    EDIT_PREVIOUS_PAGE = 4,
    EDIT_NEXT_PAGE = 5,
    EDIT_MOVE_WINDOW = 6,
    EDIT_RESCAN = 7,
    EDIT_STAY_ON_TOP = 8,
    EDIT_SYNCTEX_FORWARD = 9,
    EDIT_MAP_WINDOW = 10,
    EDIT_UNMAP_WINDOW = 11,
    EDIT_CROP = 12,
    EDIT_INVERT = 13,
    EDIT_REGISTER = 14,
    EDIT_PAUSE = 15,
    EDIT_RESUME = 16,
    EDIT_RASTER_CONFIG = 17,
    EDIT_RASTER_WINDOW = 18,
    EDIT_RENDER_PAGE = 19,
    EDIT_SYNCTEX_INVERSE = 20,
    EDIT_DUMP_XDV = 21,
    EDIT_DUMP_FILE = 22,
};

enum : int32_t {
    CHANGE_PLAIN = 0,  // offset, removed length
    CHANGE_LINES = 1,  // first line, line count
    CHANGE_RANGE = 2,  // start line, start column, end line, end column (UTF-16 units)
};

// Strings point into the value stack: valid until it is written again.
struct editor_command {
    editor_mode mode;
    union {
        struct {
            const char* path;
            const char* text;
            int32_t length;
            uint8_t base64;
        } open;
        struct {
            const char* path;
        } close, reg;
        struct {
            const char* path;
            const char* text;
            int32_t change_kind;
            int32_t length;
            int32_t numbers[4];
        } change;
        struct {
            float fg[3];
            float bg[3];
        } theme;
        struct {
            float values[4];
        } window;
        struct {
            uint8_t flag;
        } stay_on_top;
        struct {
            const char* path;
            int32_t line;
        } synctex_forward;
        struct {
            float dpi;
            float scale;
            const char* format;
        } raster_config;
        struct {
            int32_t first;
            int32_t last;
        } raster_window;
        struct {
            int32_t page;
        } render_page;
        struct {
            int32_t request_id;
            int32_t page;
            float x;
            float y;
        } synctex_inverse;
        struct {
            const char* path;
            const char* output;
        } dump;
    } u;
};

// Fills `command` from one top-level value; false (with a "[command] ..." line on
// standard error) when the value is not a valid command. Some type errors are
// thrown instead (colours and window coordinates, stay-on-top in JSON mode).
bool editor_parse(qvl_ctx* ctx, const vstack* vs, vstack_val value, editor_command* command);

// Whether the verb only makes sense for an editor with a window.
bool editor_mode_is_ui_only(editor_mode mode);
