// Checking the editor's commands and turning them into editor_command records.
#include "editor_commands.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "editor_messages.h"
#include "platform.h"

namespace {

// The values are the very letters used in the args strings of the verb table, so one character of
// such a string can be tested directly as a kind.
enum arg_kind : char {
    A_STRING = 's',   // string or hexadecimal string
    A_INT = 'i',      // number holding a 32-bit integer exactly
    A_FLOAT = 'f',    // any number
    A_FORMAT = 'F',   // string or symbol
    A_OTHER = '*',    // checked by the verb itself
};

struct verb_spec {
    const char* name;
    int min_count;  // elements including the verb
    int max_count;
    editor_mode mode;
    const char* args;  // argument kinds for the largest count
};

// Each args string must have max_count - 1 letters, because editor_parse aligns it from its end.
// Several verbs share a mode and are told apart later by their spelling or element count, so
// renaming one means checking the switch in editor_parse.
const verb_spec verbs[] = {
    {"open", 3, 3, EDIT_OPEN, "ss"},
    {"open-base64", 3, 3, EDIT_OPEN, "ss"},
    {"close", 2, 2, EDIT_CLOSE, "s"},
    {"change", 5, 5, EDIT_CHANGE, "siis"},
    {"change-lines", 5, 5, EDIT_CHANGE, "siis"},
    {"change-range", 7, 7, EDIT_CHANGE, "siiiis"},
    {"theme", 3, 3, EDIT_THEME, "**"},
    {"previous-page", 1, 1, EDIT_PREVIOUS_PAGE, ""},
    {"next-page", 1, 1, EDIT_NEXT_PAGE, ""},
    {"move-window", 5, 5, EDIT_MOVE_WINDOW, "****"},
    {"dump-xdv", 2, 2, EDIT_DUMP_XDV, "s"},
    {"dump-file", 3, 3, EDIT_DUMP_FILE, "ss"},
    {"rescan", 1, 1, EDIT_RESCAN, ""},
    {"map-window", 5, 5, EDIT_MAP_WINDOW, "****"},
    {"unmap-window", 1, 1, EDIT_UNMAP_WINDOW, ""},
    {"stay-on-top", 2, 2, EDIT_STAY_ON_TOP, "*"},
    {"synctex-forward", 3, 3, EDIT_SYNCTEX_FORWARD, "si"},
    {"crop", 1, 1, EDIT_CROP, ""},
    {"invert", 1, 1, EDIT_INVERT, ""},
    {"register", 2, 2, EDIT_REGISTER, "s"},
    {"pause", 1, 1, EDIT_PAUSE, ""},
    {"resume", 1, 1, EDIT_RESUME, ""},
    {"raster-config", 4, 4, EDIT_RASTER_CONFIG, "ffF"},
    {"raster-window", 3, 3, EDIT_RASTER_WINDOW, "ii"},
    {"render-page", 2, 2, EDIT_RENDER_PAGE, "i"},
    {"synctex-inverse", 4, 5, EDIT_SYNCTEX_INVERSE, "iiff"},
};

// A number argument that must be a 32-bit integer: non-integral, non-finite or
// out-of-range values are refused rather than rounded.
bool exact_int(double d, int32_t* out) {
    // The range is tested before the cast, since converting an out-of-range double to an integer
    // is undefined. 3.0 passes, while 3.5 and 2147483648 are refused, and the output is then left
    // alone.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -2147483648.0 || d > 2147483647.0) return false;
    *out = static_cast<int32_t>(d);
    return true;
}

// Tests the type of one argument without converting it. For integers the converted value is thrown
// away; int_arg repeats the conversion once the whole command has been accepted.
bool arg_ok(qvl_ctx* ctx, const vstack* vs, vstack_val v, char kind) {
    switch (kind) {
    case A_STRING:
        return val_kind(v) == VAL_STRING || val_kind(v) == VAL_HEXSTRING;
    case A_FORMAT:
        return val_kind(v) == VAL_STRING || val_kind(v) == VAL_HEXSTRING || val_kind(v) == VAL_NAME;
    case A_FLOAT:
        return val_kind(v) == VAL_NUMBER;
    case A_INT: {
        int32_t i;
        return val_kind(v) == VAL_NUMBER && exact_int(val_number(ctx, vs, v), &i);
    }
    default:
        return true;
    }
}

// Meant for arguments that arg_ok has passed as A_INT, where the conversion cannot fail. Otherwise
// the result would be 0.
int32_t int_arg(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    int32_t i = 0;
    exact_int(val_number(ctx, vs, v), &i);
    return i;
}

float float_arg(qvl_ctx* ctx, const vstack* vs, vstack_val v) { return static_cast<float>(val_number(ctx, vs, v)); }

const char* val_path(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    return qvl_path_from_native(val_string(ctx, vs, v));
}

void parse_color(qvl_ctx* ctx, const vstack* vs, vstack_val v, float out[3]) {
    for (int i = 0; i < 3; i++) out[i] = float_arg(ctx, vs, val_array_get(ctx, vs, v, i));
}

// A real boolean speaks for itself. Under protocol 1 other values go through val_bool; under any
// other protocol everything except the symbol nil is true, as in Lisp, so the number 0 counts as
// true there.
bool truth_value(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    if (val_kind(v) == VAL_BOOL) return val_bool_of(v);
    if (editor_protocol() == 1) return val_bool(ctx, v);
    const char* name = val_as_name(ctx, vs, v);
    return !(name && std::strcmp(name, "nil") == 0);
}

}  // namespace

// A mode missing from this list counts as not UI-only, so a new mode has to be added here if it
// should be treated as such.
bool editor_mode_is_ui_only(editor_mode mode) {
    switch (mode) {
    case EDIT_THEME:
    case EDIT_PREVIOUS_PAGE:
    case EDIT_NEXT_PAGE:
    case EDIT_MOVE_WINDOW:
    case EDIT_STAY_ON_TOP:
    case EDIT_MAP_WINDOW:
    case EDIT_UNMAP_WINDOW:
    case EDIT_CROP:
    case EDIT_INVERT:
        return true;
    default:
        return false;
    }
}

// Checks the command completely before filling the record: shape, verb, element count, then
// argument kinds. Each refusal prints its reason and returns false with the record still all zero.
bool editor_parse(qvl_ctx* ctx, const vstack* vs, vstack_val value, editor_command* cmd) {
    std::memset(cmd, 0, sizeof *cmd);
    if (val_kind(value) != VAL_ARRAY) {
        std::fputs("[command] invalid (not an array)\n", stderr);
        return false;
    }
    // The count includes the verb, as do the limits in the table.
    int count = static_cast<int>(val_length(value));
    if (count == 0) {
        std::fputs("[command] invalid (empty array)\n", stderr);
        return false;
    }
    vstack_val head = val_array_get(ctx, vs, value, 0);
    const char* verb = val_as_name(ctx, vs, head);
    // Only protocol 1 may also send the verb as a string; otherwise it has to be a name.
    if (!verb && editor_protocol() == 1) verb = val_as_string(ctx, vs, head);
    if (!verb) {
        std::fputs("[command] invalid (no verb)\n", stderr);
        return false;
    }
    const verb_spec* spec = nullptr;
    for (const verb_spec& v : verbs)
        if (std::strcmp(v.name, verb) == 0) {
            spec = &v;
            break;
        }
    if (!spec) {
        std::fprintf(stderr, "[command] unknown verb: %s\n", verb);
        return false;
    }
    // This must come before the arithmetic below. Too many elements would move the start of the
    // kinds before the string and overrun the argument array.
    if (count < spec->min_count || count > spec->max_count) {
        std::fprintf(stderr, "[command] %s: invalid arity\n", verb);
        return false;
    }
    // Arguments line up with the end of the kind list: a shorter form leaves
    // out leading optional arguments (the request id of synctex-inverse).
    int nargs = count - 1;
    // For synctex-inverse with "iiff", four arguments start at the first letter, while three start
    // at the second and are checked as "iff": page, x and y.
    const char* kinds = spec->args + (std::strlen(spec->args) - static_cast<size_t>(nargs));
    // Six places suffice for the longest verb, change-range, with seven elements including the
    // verb.
    vstack_val a[6] = {};
    for (int i = 0; i < nargs; i++) {
        a[i] = val_array_get(ctx, vs, value, i + 1);
        if (!arg_ok(ctx, vs, a[i], kinds[i])) {
            std::fprintf(stderr, "[command] %s: invalid arguments\n", verb);
            return false;
        }
    }

    // Nothing below can refuse the command any more, so the mode is set only for commands that are
    // returned as valid.
    cmd->mode = spec->mode;
    switch (spec->mode) {
    case EDIT_OPEN:
        cmd->u.open.path = val_path(ctx, vs, a[0]);
        cmd->u.open.text = val_string(ctx, vs, a[1]);
        cmd->u.open.length = static_cast<int32_t>(val_length(a[1]));
        // In "open-base64" the character at index 4 is the hyphen; in "open" it is the closing
        // zero. The text is passed on still encoded, with this flag telling the receiver.
        cmd->u.open.base64 = verb[4] == '-';
        break;
    case EDIT_CLOSE:
        cmd->u.close.path = val_path(ctx, vs, a[0]);
        break;
    case EDIT_REGISTER:
        cmd->u.reg.path = val_path(ctx, vs, a[0]);
        break;
    case EDIT_CHANGE: {
        cmd->u.change.path = val_path(ctx, vs, a[0]);
        // The count has to be tested first, because "change-range" also has a hyphen at index 6.
        // With five elements, the hyphen separates "change-lines" from "change".
        cmd->u.change.change_kind = count == 7 ? CHANGE_RANGE : verb[6] == '-' ? CHANGE_LINES : CHANGE_PLAIN;
        // Copies the integers between the path and the text: two for the five-element verbs, four
        // for change-range.
        for (int i = 1; i < nargs - 1; i++) cmd->u.change.numbers[i - 1] = int_arg(ctx, vs, a[i]);
        cmd->u.change.text = val_string(ctx, vs, a[nargs - 1]);
        // The text is always the last argument, whatever the number of integers before it.
        cmd->u.change.length = static_cast<int32_t>(val_length(a[nargs - 1]));
        break;
    }
    case EDIT_THEME:
        parse_color(ctx, vs, a[0], cmd->u.theme.fg);
        parse_color(ctx, vs, a[1], cmd->u.theme.bg);
        break;
    case EDIT_MOVE_WINDOW:
    case EDIT_MAP_WINDOW:
        for (int i = 0; i < 4; i++) cmd->u.window.values[i] = float_arg(ctx, vs, a[i]);
        break;
    case EDIT_STAY_ON_TOP:
        cmd->u.stay_on_top.flag = truth_value(ctx, vs, a[0]);
        break;
    case EDIT_SYNCTEX_FORWARD:
        cmd->u.synctex_forward.path = val_path(ctx, vs, a[0]);
        cmd->u.synctex_forward.line = int_arg(ctx, vs, a[1]);
        break;
    case EDIT_RASTER_CONFIG:
        cmd->u.raster_config.dpi = float_arg(ctx, vs, a[0]);
        cmd->u.raster_config.scale = float_arg(ctx, vs, a[1]);
        cmd->u.raster_config.format = val_string(ctx, vs, a[2]);
        break;
    case EDIT_RASTER_WINDOW:
        cmd->u.raster_window.first = int_arg(ctx, vs, a[0]);
        cmd->u.raster_window.last = int_arg(ctx, vs, a[1]);
        break;
    case EDIT_RENDER_PAGE:
        cmd->u.render_page.page = int_arg(ctx, vs, a[0]);
        break;
    case EDIT_SYNCTEX_INVERSE: {
        int i = 0;
        // The optional request id comes first and moves the index on only when present, so page, x
        // and y are read from a[1] to a[3] with it and from a[0] to a[2] without. -1 stands for no
        // id.
        cmd->u.synctex_inverse.request_id = nargs == 4 ? int_arg(ctx, vs, a[i++]) : -1;
        cmd->u.synctex_inverse.page = int_arg(ctx, vs, a[i++]);
        cmd->u.synctex_inverse.x = float_arg(ctx, vs, a[i++]);
        cmd->u.synctex_inverse.y = float_arg(ctx, vs, a[i++]);
        break;
    }
    case EDIT_DUMP_XDV:
        cmd->u.dump.output = val_path(ctx, vs, a[0]);
        break;
    case EDIT_DUMP_FILE:
        cmd->u.dump.path = val_path(ctx, vs, a[0]);
        cmd->u.dump.output = val_path(ctx, vs, a[1]);
        break;
    // The verbs that end up here take no arguments, so the mode alone is the whole command.
    default:
        break;
    }
    return true;
}
