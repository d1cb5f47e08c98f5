// What scripts/demo prints, run as a copy in a temporary tree (script_tree.h) against a
// stand-in vornd that answers every op and sends, during the first compile, the events
// whose lines are checked.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "script_tree.h"

namespace {

using scripttest::Apt;
using scripttest::ScriptTree;

// Answers each op line with its done; the first compile also sends page events, the
// authoritative one a PDF and the refreshed baseline the demo waits for, a SyncTeX query
// finds nothing, and close ends it, as it ends vornd.
const char* const kVornd = R"sh(mkdir -p "$VORN_STATE_DIR"
while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/.*"op_id":"\([^"]*\)".*/\1/p')
  case "$id" in
    c1)
      : >"$VORN_STATE_DIR/p0.png"
      printf '%s\n' '{"ev":"page_dirty","op_id":"c1","page":0,"gen":1,"n_pages":3}' \
        '{"ev":"page_dirty","op_id":"c1","page":2,"gen":1,"n_pages":3,"first_changed":true}' \
        '{"ev":"page","op_id":"c1","page":0,"gen":1,"n_pages":3,"raster_path":"'"$VORN_STATE_DIR"'/p0.png","width":9,"height":12,"dpi":110.0}' \
        '{"append":"This is XeTeX\n\\no line of its own\n","edit_id":"e1","ev":"log","op_id":"c1","truncate":0}' \
        '{"append":"more\n","edit_id":"e1","ev":"log","op_id":"c1","truncate":40}' ;;
    c2)
      : >"$VORN_STATE_DIR/main.pdf"
      printf '%s\n' '{"ev":"auth_done","auth_id":"a1","n_pages":3,"passes":1,"pdf_path":"'"$VORN_STATE_DIR"'/main.pdf"}' \
        '{"ev":"baseline_refreshed","auth_id":"a1","aux_changed":false,"reason":"unchanged"}' ;;
    sf1) printf '%s\n' '{"ev":"done","op_id":"sf1","ok":false,"message":"no SyncTeX file"}'; continue ;;
  esac
  printf '%s\n' '{"ev":"done","op_id":"'"$id"'","ok":true,"auth_id":"a1","n_pages":3}'
  [ "$id" = x1 ] && exit 0
done
)sh";

// Each line tells what the event it stands for says: a page in the view window (pages 1
// and 2) that changed is not said to be left undrawn, and a log's size is its text's.
TEST(Demo, EachLineSaysWhatItsEventSays) {
    ScriptTree t;
    t.put_pdfium();
    t.let_builds_pass();
    t.standin("tree/build/default/bin/vornd", kVornd);
    t.put("examples/sample/main.tex", "\\documentclass{article}\nSome text.\nSee \\eqref{euler}.\n");
    const qvtest::RunResult r = t.run("demo", Apt::Fails);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    const char* const expected[] = {
        "page 1 changed (generation 1)",
        "page 3 changed (generation 1, outside the view window: not drawn)",
        "page 1 drawn (generation 1, 9x12 px at 110.0 dpi)",
        "the preview engine's log: 2 line(s)",
        "the preview engine's log: 1 more line(s)",
    };
    std::string printed;
    const std::regex event_line(R"(vornd <- \(\+[0-9]+ ms\) ([^{].*))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), event_line); it != std::sregex_iterator(); ++it)
        printed += (*it)[1].str() + "\n";
    std::string want;
    for (const char* line : expected) want += std::string(line) + "\n";
    EXPECT_EQ(printed.substr(0, want.size()), want) << r.out;
}

}  // namespace
