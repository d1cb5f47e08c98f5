// Test fixture shared by the engine's unit tests.
#include "engine_fixture.h"

namespace qxtest {

using namespace qx;

// Runs the engine's INITEX start-up with its output captured in memory, and lets tests push input
// lines and build node lists by hand. EngineTest makes a new EngineSession for each test; the
// session installs the capture before start-up and removes it after clean-up. The engine's state
// is global, so two sessions must not be alive at once. A line pushed by feed is a new input
// level, which drop_finished_levels pops once it is read. The list builders return chains ended by
// null_pointer, which make_list joins.
void start_initex() {
    in_initex_mode = true;
    use_texlive = true;
    use_tectonic = false;
    use_quarvelle = false;
    primary_document = nullptr;
    tt_start_run("quarvelle.fmt", 0);
}

EngineSession::EngineSession() {
    set_output_capture(&capture_);
    start_initex();
}

EngineSession::~EngineSession() {
    // A log opened during the session (as \font does when no job has begun) is
    // closed here, as the end of a run would close it.
    if (log_opened) {
        ttstub_output_close(log_file);
        log_opened = false;
    }
    tt_cleanup();
    set_output_capture(nullptr);
}

std::string EngineSession::terminal() const { return capture_.terminal; }

std::string EngineSession::log() const {
    for (const auto& [name, bytes] : capture_.files) {
        // The size test comes first because size() - 4 would wrap around for shorter names. With
        // several logs, the first in the map's order is returned.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) return bytes;
    }
    return {};
}

std::string EngineSession::file(const std::string& name) const {
    auto it = capture_.files.find(name);
    return it == capture_.files.end() ? std::string() : it->second;
}

void EngineSession::clear_output() {
    capture_.terminal.clear();
    for (auto& [name, bytes] : capture_.files) bytes.clear();
}

void EngineTest::SetUp() { session_ = new EngineSession(); }

void EngineTest::TearDown() {
    delete session_;
    session_ = nullptr;
}

void EngineTest::feed(std::u32string_view line) {
    begin_file_reading();
    int32_t n = static_cast<int32_t>(line.size());
    if (first + n > buf_size) overflow("buffer size", buf_size);
    for (int32_t k = 0; k < n; ++k) buffer[first + k] = static_cast<UnicodeScalar>(line[k]);
    last = first + n;
    cur_input.start = first;
    cur_input.loc = first;
    // The limit is the last character's position: with first at 1 and three characters, loc is 1,
    // limit 3 and last 4. An empty line gets a limit below loc and is used up at once.
    cur_input.limit = last - 1;
    cur_input.state = new_line;
    cur_input.name = name_terminal;
    // Moves past the line, so that a level pushed above it cannot overwrite its text.
    first = last;
}

void EngineTest::drop_finished_levels() {
    // Stops at the first level with something left to read, even if finished ones lie below it.
    // The base level is kept, and so are levels whose name is not the terminal's.
    while (input_ptr > 0) {
        if (cur_input.state == token_list) {
            if (cur_input.loc != null_pointer) return;
            end_token_list();
        } else {
            if (cur_input.loc <= cur_input.limit || cur_input.name != name_terminal) return;
            end_file_reading();
        }
    }
}

int32_t EngineTest::make_char(int32_t f, int32_t c) {
    int32_t p = get_avail();
    font(p) = static_cast<uint16_t>(f);
    character(p) = static_cast<uint16_t>(c);
    return p;
}

int32_t EngineTest::make_chars(int32_t f, std::u32string_view text) {
    int32_t head = null_pointer;
    int32_t tail = null_pointer;
    for (char32_t c : text) {
        int32_t p = make_char(f, static_cast<int32_t>(c));
        if (head == null_pointer) head = p;
        else link(tail) = p;
        tail = p;
    }
    return head;
}

int32_t EngineTest::make_glue(scaled width_, scaled stretch_, uint16_t stretch_order_, scaled shrink_,
                         uint16_t shrink_order_) {
    // Works on a copy, because zero_glue is shared and changing it would alter other glue.
    int32_t spec = new_spec(zero_glue);
    width(spec) = width_;
    stretch(spec) = stretch_;
    stretch_order(spec) = stretch_order_;
    shrink(spec) = shrink_;
    shrink_order(spec) = shrink_order_;
    int32_t g = new_glue(spec);
    // new_glue took a reference of its own: drop ours so the node holds the only one.
    glue_ref_count(spec) = null_pointer;
    return g;
}

int32_t EngineTest::make_kern(scaled width_, uint16_t subtype_) {
    int32_t k = new_kern(width_);
    subtype(k) = subtype_;
    return k;
}

int32_t EngineTest::make_penalty(int32_t value) { return new_penalty(value); }

// Joins the parts in place without copying nodes. The same list must not be given twice: its tail
// would link back to its head, and the walk to the end would never finish.
int32_t EngineTest::make_list(std::initializer_list<int32_t> parts) {
    int32_t head = null_pointer;
    int32_t tail = null_pointer;
    for (int32_t part : parts) {
        if (part == null_pointer) continue;
        if (head == null_pointer) head = part;
        else link(tail) = part;
        tail = part;
        while (link(tail) != null_pointer) tail = link(tail);
    }
    return head;
}

std::vector<int32_t> EngineTest::nodes(int32_t list) {
    std::vector<int32_t> out;
    for (int32_t p = list; p != null_pointer; p = link(p)) out.push_back(p);
    return out;
}

}  // namespace qxtest
