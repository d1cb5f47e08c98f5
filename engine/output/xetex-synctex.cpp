// SyncTeX recorder.
//
// State, per run (synctex_init_command resets it):
//   reset (no file) -> open (synctex_dot_open: at the second input file or the first
//   sheet) -> content ready (the first sheet wrote the header) -> sheets -> closed
//   and off (synctex_terminate). Any failed write, a failed open, an empty job name
//   or \synctex at 0 at the first sheet turns the recorder off (off is final for the
//   run; the file is closed). The context (node, tag, line, position) is the last
//   node recorded; a kern record may be pending for it. total_length counts bytes
//   since the last check point, count the counted records. Single thread: only the
//   engine's run touches it.
#include "xetex-synctex.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "bridge_output.h"
#include "qvcommon/synctex_records.h"
#include "xetex-filenames.h"
#include "xetex-globals.h"
#include "xetex-nodes.h"
#include "xetex-shipout.h"
#include "xetex-stringpool.h"

namespace qx {

namespace {

// Page coordinates are TeX's, shifted by one inch so that (0,0) is the page corner.
constexpr scaled origin_offset = qvsynctex::ORIGIN_OFFSET;

struct recorder_state {
    output_handle* file = nullptr;
    char* root_name = nullptr;
    int32_t count = 0;
    int32_t node = 0;
    bool kern_pending = false;
    int32_t tag = 0, line = 0;
    scaled curh = 0, curv = 0;
    int32_t magnification = 0;
    int32_t unit = 0;
    int32_t total_length = 0;
    uint32_t tag_counter = 0;
    bool content_ready = false, off = false, not_void = false, warned = false;
};

recorder_state st;

void free_root_name() {
    std::free(st.root_name);
    st.root_name = nullptr;
}

void turn_off() {
    if (st.file != nullptr) ttstub_output_close(st.file);
    st.file = nullptr;
    free_root_name();
    st.off = true;
}

// One record; false (and the recorder off) when the write fails.
template <typename... A>
bool record(bool counted, const char* format, A... args) {
    int n = ttstub_fprintf(st.file, format, args...);
    if (n <= 0) {
        turn_off();
        return false;
    }
    st.total_length += n;
    if (counted) ++st.count;
    return true;
}

bool check_point() {
    int n = ttstub_fprintf(st.file, qvsynctex::FMT_CHECK, st.total_length);
    if (n <= 0) {
        turn_off();
        return false;
    }
    st.total_length = n;
    ++st.count;
    return true;
}

bool parameter_off() { return int_par(synctex_code) == 0; }
// Box, math and position records need an open file.
bool skipped() { return st.off || parameter_off() || st.file == nullptr; }
// Rule, glue and kern records are skipped for nodes made outside any input line.
bool skipped_node(int32_t p, int32_t size) {
    return st.off || parameter_off() || st.file == nullptr || synctex_tag_field(p, size) <= 0 ||
           synctex_line_field(p, size) <= 0;
}

scaled h() { return cur_h + origin_offset; }
scaled v() { return cur_v + origin_offset; }

void set_context(int32_t p, int32_t size) {
    st.node = p;
    st.tag = synctex_tag_field(p, size);
    st.line = synctex_line_field(p, size);
    st.curh = h();
    st.curv = v();
    st.kern_pending = false;
}

// The kern record of the context node, at the context's saved position.
void write_kern_record() {
    record(true, qvsynctex::FMT_KERN, st.tag, st.line, st.curh, st.curv, width(st.node));
}

void flush_pending_kern() {
    if (!st.kern_pending) return;
    st.kern_pending = false;
    write_kern_record();
}

output_handle* synctex_dot_open() {
    if (st.file != nullptr) return st.file;
    if (st.off || parameter_off()) return nullptr;
    if (job_name == 0 || length(job_name) == 0) {
        turn_off();
        return nullptr;
    }
    pack_job_name(".synctex");
    st.file = ttstub_output_open(name_of_file, 0, output_role::synctex);
    if (st.file == nullptr) {
        turn_off();
        return nullptr;
    }
    int n = ttstub_fprintf(st.file, qvsynctex::FMT_VERSION, 1);
    if (n <= 0) {
        turn_off();
        return nullptr;
    }
    st.total_length = n;
    if (st.magnification == 0) st.magnification = 1000;
    st.unit = 1;
    if (st.root_name != nullptr) {
        if (!record(false, qvsynctex::FMT_INPUT, 1, st.root_name)) return nullptr;
        free_root_name();
    }
    st.count = 0;
    return st.file;
}

// The header before the first sheet; false when there is no file to write it to.
bool prepare_content() {
    if (st.content_ready) return true;
    if (synctex_dot_open() == nullptr) {
        turn_off();
        return false;
    }
    if (!record(false, qvsynctex::FMT_HEADER, st.magnification,
                st.unit) ||
        !record(false, qvsynctex::FMT_CONTENT))
        return false;
    st.content_ready = true;
    return true;
}

// The absolute path of the file just opened: the input layer's path, made absolute
// against the working directory when the file was found there by a relative name.
// Such a path keeps a "/./" before the relative name, as TeX Live writes it: SyncTeX
// readers then match the file by its relative name as well as by its full path.
std::string input_path() {
    std::string path = abspath_of_input_file[0] != '\0' ? abspath_of_input_file
                       : name_of_input_file != nullptr    ? name_of_input_file
                                                          : "";
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            path = std::string(cwd) + (path.rfind("./", 0) == 0 ? "/" : "/./") + path;
    }
    return path;
}

// A box record in one of the formats that give a box's place and size.
void box_record(const char* format, int32_t box) {
    record(true, format, st.tag, st.line, st.curh, st.curv, width(box), height(box), depth(box));
}

}  // namespace

void synctex_init_command() {
    free_root_name();
    if (st.file != nullptr) ttstub_output_close(st.file);
    st = recorder_state{};
    int_par(synctex_code) = synctex_enabled ? 1 : 0;
}

void synctex_start_input() {
    if (st.off) return;
    if (st.tag_counter == 0xFFFFFFFFu) {
        st.tag_counter = 0;
        return;
    }
    ++st.tag_counter;
    cur_input.synctex_tag = static_cast<int32_t>(st.tag_counter);
    if (st.tag_counter == 1) {
        free_root_name();
        const std::string path = input_path();
        st.root_name = strdup(!path.empty() ? path.c_str() : "texput");
        return;
    }
    if (st.file == nullptr && synctex_dot_open() == nullptr) return;
    record(false, qvsynctex::FMT_INPUT, static_cast<int32_t>(st.tag_counter), input_path().c_str());
}

void synctex_end_file_reading() {
    if (!synctex_quarvelle_extension || st.file == nullptr || cur_input.synctex_tag <= 0) return;
    // An input-end record that cannot be written is not worth stopping SyncTeX for.
    int n = ttstub_fprintf(st.file, qvsynctex::FMT_INPUT_END, cur_input.synctex_tag);
    if (n > 0) st.total_length += n;
}

void synctex_sheet(int32_t mag) {
    if (st.off) {
        if (!parameter_off() && !st.warned) {
            st.warned = true;
            ttstub_issue_warning("SyncTeX was disabled -- changing the value of \\synctex has no effect");
        }
        return;
    }
    if (mag > 0 && total_pages == 0) st.magnification = mag;
    if (!prepare_content()) return;
    if (check_point()) record(true, qvsynctex::FMT_SHEET, total_pages + 1);
}

void synctex_teehs() {
    if (st.off || st.file == nullptr) return;
    if (check_point()) record(true, qvsynctex::FMT_TEEHS, total_pages);
}

void synctex_vlist(int32_t box) {
    if (skipped()) return;
    set_context(box, box_node_size);
    st.not_void = true;
    box_record(qvsynctex::FMT_VLIST, box);
}

void synctex_tsilv(int32_t box) {
    if (skipped()) return;
    set_context(box, box_node_size);
    record(false, qvsynctex::FMT_TSILV);
}

void synctex_hlist(int32_t box) {
    if (skipped()) return;
    set_context(box, box_node_size);
    st.not_void = true;
    box_record(qvsynctex::FMT_HLIST, box);
}

void synctex_tsilh(int32_t box) {
    if (skipped()) return;
    set_context(box, box_node_size);
    record(true, qvsynctex::FMT_TSILH);
}

void synctex_void_vlist(int32_t box, int32_t /*parent*/) {
    if (skipped()) return;
    set_context(box, box_node_size);
    box_record(qvsynctex::FMT_VOID_VLIST, box);
}

void synctex_void_hlist(int32_t box, int32_t /*parent*/) {
    if (skipped()) return;
    flush_pending_kern();
    if (st.off) return;
    set_context(box, box_node_size);
    box_record(qvsynctex::FMT_VOID_HLIST, box);
}

void synctex_math(int32_t p, int32_t /*parent*/) {
    if (skipped()) return;
    if (st.kern_pending && (st.node == 0 || synctex_tag_field(p, medium_node_size) != st.tag ||
                            synctex_line_field(p, medium_node_size) != st.line))
        flush_pending_kern();
    if (st.off) return;
    set_context(p, medium_node_size);
    record(true, qvsynctex::FMT_MATH, st.tag, st.line, st.curh, st.curv);
}

void synctex_kern(int32_t p, int32_t parent) {
    if (skipped_node(p, medium_node_size)) return;
    const int32_t tag = synctex_tag_field(p, medium_node_size);
    const int32_t line = synctex_line_field(p, medium_node_size);
    if (st.node != 0 && tag == st.tag && line == st.line) {
        // Same input line as the context: recorded only if nothing else follows.
        st.node = p;
        st.kern_pending = true;
        return;
    }
    flush_pending_kern();
    if (st.off) return;
    const bool first_in_list = st.node == parent;
    st.node = p;
    st.tag = tag;
    st.line = line;
    if (first_in_list) st.kern_pending = true;
    else write_kern_record();
}

void synctex_horizontal_rule_or_glue(int32_t p, int32_t /*parent*/) {
    const int32_t size = type(p) == rule_node ? rule_node_size : medium_node_size;
    if (skipped_node(p, size)) return;
    set_context(p, size);
    switch (type(p)) {
    case glue_node:
        record(true, qvsynctex::FMT_GLUE, st.tag, st.line, st.curh, st.curv);
        break;
    case kern_node:
        record(true, qvsynctex::FMT_KERN, st.tag, st.line, st.curh, st.curv, width(p));
        break;
    case rule_node:
        record(true, qvsynctex::FMT_RULE, st.tag, st.line, st.curh, st.curv, rule_wd, rule_ht, rule_dp);
        break;
    default:
        break;
    }
}

void synctex_current() {
    if (skipped()) return;
    record(false, qvsynctex::FMT_CURRENT, st.tag, st.line, h(), v());
}

void synctex_terminate() {
    if (st.file != nullptr && !st.off) {
        if (check_point() && record(false, qvsynctex::FMT_POSTAMBLE) && record(false, qvsynctex::FMT_COUNT, st.count) &&
            check_point() && record(false, qvsynctex::FMT_POST_SCRIPTUM)) {
            ttstub_output_close(st.file);
            st.file = nullptr;
        }
    }
    turn_off();
}

}  // namespace qx
