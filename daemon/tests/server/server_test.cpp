// The server in-process: the standard-input reader, the op gates, the emit road and the
// raster-format checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>

#include <future>
#include <thread>
#include <variant>

#include "eventlines.h"
#include "host.h"
#include "log_capture.h"
#include "proc_helpers.h"
#include "qvtest/support.h"
#include "server.h"

using namespace vornd;
using namespace vornd::server;
using namespace std::chrono_literals;
using nlohmann::json;
using vorndtest::LineReader;
using vorndtest::Pipe;

namespace {

// What the reader delivers: lines, "<closed>" for StdinClosed, "<too long: N>" for
// LineTooLong and "<not utf-8: K of N>" for LineNotUtf8.
std::vector<std::string> read_input(const std::string& bytes, std::size_t max_line = kMaxLineBytes) {
    Pipe p;
    auto [tx, rx] = make_channel<Msg>();
    std::thread writer([&, fd = p.write.release()] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    stdin_reader(p.read.get(), std::move(tx), max_line);
    writer.join();
    std::vector<std::string> got;
    while (auto m = rx.try_recv()) {
        if (auto* l = m->get<Msg::Line>()) got.push_back(l->text);
        else if (m->is<Msg::StdinClosed>()) got.push_back("<closed>");
        else if (auto* t = m->get<Msg::LineTooLong>())
            got.push_back("<too long: " + std::to_string(t->bytes) + ">");
        else if (auto* u = m->get<Msg::LineNotUtf8>())
            got.push_back("<not utf-8: " + std::to_string(u->bad_at) + " of " + std::to_string(u->bytes) + ">");
    }
    return got;
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
// From the allocator's counts: what the process's blocks hold, and what it took from the
// system for them (its heaps and its own mappings).
double in_use() {
    struct mallinfo2 mi = ::mallinfo2();
    return megabytes(mi.uordblks + mi.hblkhd);
}
double from_system() {
    struct mallinfo2 mi = ::mallinfo2();
    return megabytes(mi.arena + mi.hblkhd);
}

// A server without a preview driver whose events go to a pipe.
struct InProcess {
    Pipe out;
    std::unique_ptr<Server> server;
    LineReader reader{out.read.get()};
    explicit InProcess(bool disable_fast = true, std::filesystem::path driver = {}) {
        ServerConfig cfg;
        cfg.disable_fast = disable_fast;
        cfg.quarvelle = std::move(driver);
        cfg.out_fd = out.write.get();
        cfg.raster_probe_timeout = 2000ms;
        server = std::make_unique<Server>(std::move(cfg));
    }
    void line(const std::string& l) { server->handle(Msg::Line{l}); }
    std::string next() { return reader.next(2s).value_or("<nothing>"); }
    // Shuts the server down and returns what was still to come.
    std::vector<std::string> rest() {
        server->shutdown();
        out.write.reset();
        return reader.rest(2s);
    }
};

}  // namespace

// A line that is not UTF-8 ends the reading with where it went wrong, and no
// "<closed>": the input itself is still open.
TEST(StdinReader, CutsLinesAndEndsAtTheFirstNonUtf8Line) {
    EXPECT_EQ(read_input("a\r\nb"), (std::vector<std::string>{"a", "b", "<closed>"}));
    EXPECT_EQ(read_input("\r\n"), (std::vector<std::string>{"", "<closed>"}));
    EXPECT_EQ(read_input("a\r\r\n"), (std::vector<std::string>{"a\r", "<closed>"}));
    EXPECT_EQ(read_input("x\ny\n\xff\xfe\nz\n"), (std::vector<std::string>{"x", "y", "<not utf-8: 0 of 2>"}));
    EXPECT_EQ(read_input("x\n\xc3"), (std::vector<std::string>{"x", "<not utf-8: 0 of 1>"}));
    // A sequence cut short inside the line; the carriage return is not counted.
    EXPECT_EQ(read_input("{\"\xc3\xa9\xe2\x82\"}\r\nz\n"), (std::vector<std::string>{"<not utf-8: 4 of 8>"}));
    EXPECT_EQ(read_input(""), (std::vector<std::string>{"<closed>"}));
    std::string big(6 << 20, 'q');
    auto got = read_input("s\n" + big + "\nt\n");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].size(), big.size());
    EXPECT_EQ(got[2], "t");
}

TEST(StdinReader, WaitsOnANonBlockingInputInsteadOfEndingIt) {
    Pipe p;
    ::fcntl(p.read.get(), F_SETFL, ::fcntl(p.read.get(), F_GETFL) | O_NONBLOCK);
    auto [tx, rx] = make_channel<Msg>();
    std::thread late([fd = p.write.release()] {
        std::this_thread::sleep_for(50ms);
        ::write(fd, "a\n", 2);
        ::close(fd);
    });
    stdin_reader(p.read.get(), std::move(tx));
    late.join();
    auto first = rx.try_recv();
    ASSERT_TRUE(first && first->get<Msg::Line>());
    EXPECT_EQ(first->get<Msg::Line>()->text, "a");
    auto second = rx.try_recv();
    EXPECT_TRUE(second && second->is<Msg::StdinClosed>());
}

TEST(StdinReader, EndsSilentlyWhenTheLoopIsGone) {
    Pipe p;
    auto [tx, rx] = make_channel<Msg>();
    { auto gone = std::move(rx); }
    ::write(p.write.get(), "a\nb\n", 4);
    auto reading = std::async(std::launch::async,
                              [fd = p.read.get(), tx = std::move(tx)]() mutable { stdin_reader(fd, std::move(tx)); });
    // It returns at its first line, while the input is still open.
    EXPECT_EQ(reading.wait_for(5s), std::future_status::ready);
    p.write.reset();
}

// A line over the bound is refused as it arrives, never held whole; the lines around it
// are read, whether it comes in one read or in many, and also when the input ends in it.
TEST(StdinReader, AnOverlongLineIsRefusedAndReadingGoesOn) {
    const std::string big(100, 'x');
    const std::string huge(300000, 'y');  // many reads of the pipe
    EXPECT_EQ(read_input("a\n" + big + "\nb\n", 16),
              (std::vector<std::string>{"a", "<too long: 101>", "b", "<closed>"}));
    EXPECT_EQ(read_input(huge + "\r\nc\n", 1000), (std::vector<std::string>{"<too long: 300002>", "c", "<closed>"}));
    EXPECT_EQ(read_input("d\n" + huge, 1000), (std::vector<std::string>{"d", "<too long: 300000>", "<closed>"}));
    // At the bound exactly (the line end counted), a line is still read.
    EXPECT_EQ(read_input("0123456789abcde\n", 16), (std::vector<std::string>{"0123456789abcde", "<closed>"}));
}

// Once a long line (a large stage) is handed over and dropped, the reader keeps none of
// its room, neither in use nor free in its thread's heap, where the allocator would keep
// it for good: the session may go on for hours with short lines. Read from the
// allocator's counts, with the reader still waiting for more input; the second line is
// read after the first has let the allocator raise its thresholds.
TEST(StdinReader, KeepsNoRoomOfALongLineItHandedOver) {
    Pipe p;
    auto [tx, rx] = make_channel<Msg>();
    const double used_before = in_use(), taken_before = from_system();
    std::thread reader([fd = p.read.get(), tx = std::move(tx)]() mutable { stdin_reader(fd, std::move(tx)); });
    auto send = [fd = p.write.get()](const std::string& bytes) {
        for (std::string_view rest = bytes; !rest.empty();) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            ASSERT_GT(n, 0);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    auto next_line_size = [&] {
        auto m = rx.recv_timeout(60s);
        return m && m->get<Msg::Line>() ? m->get<Msg::Line>()->text.size() : std::string::npos;
    };
    const std::size_t big = std::size_t{64} << 20;
    for (int round = 0; round < 2; ++round) {
        send(std::string(big, 'q') + "\n");
        EXPECT_EQ(next_line_size(), big);
        // Sent only now, this line comes in a later read than the long one's end: once it
        // is handed over, the reader has finished with the long line.
        send("x\n");
        EXPECT_EQ(next_line_size(), 1u);
    }
    EXPECT_LT(in_use() - used_before, 16.0) << "MB still in use";
    EXPECT_LT(from_system() - taken_before, 16.0) << "MB still taken from the system";
    p.write.reset();
    reader.join();
}

// A long line is held once: the reader hands over the buffer it read the line into,
// wherever the line starts in it, rather than a copy that would hold it twice for a
// moment. Once the line is handed over, or dropped as too long, the reader keeps none of
// its room. The peak is the process's resident size (a line of more than 32 MiB, and so
// a copy of it, is always a mapping of its own, never memory the allocator recycles);
// what is kept, the allocator's counts once a later short line was read.
TEST(StdinReader, HoldsALongLineOnceAndKeepsNoneOfItsRoom) {
    const std::size_t big = std::size_t{48} << 20;
    const std::string line(big, 'q'), size = "<" + std::to_string(big) + " bytes>";
    const std::string dropped = "<too long: " + std::to_string(big + 1) + ">";
    struct Case {
        const char* what;
        const char *before, *after;  // sent around the long line, in the same write
        std::size_t max_line;
        std::vector<std::string> got;
    } cases[] = {
        {"a long line alone", "", "\n", kMaxLineBytes, {size}},
        {"a short line, then a long one ending in CR LF, in the same read", "s\n", "\r\n", kMaxLineBytes, {"s", size}},
        {"a long line, then a short one", "", "\nt\n", kMaxLineBytes, {size, "t"}},
        {"an overlong line, dropped as it comes", "s\n", "\n", big / 3, {"s", dropped}},
    };
    const pid_t self = ::getpid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = c.before + line + c.after;
        Pipe p;
        auto [tx, rx] = make_channel<Msg>();
        const double used_before = in_use(), taken_before = from_system();
        const double resident_before = vornd_test::status_mb(self, "VmRSS");
        ASSERT_TRUE(vornd_test::reset_peak_resident(self));
        std::thread reader([fd = p.read.get(), tx = std::move(tx), max = c.max_line]() mutable {
            stdin_reader(fd, std::move(tx), max);
        });
        auto send = [fd = p.write.get()](std::string_view rest) {
            while (!rest.empty()) {
                ssize_t n = ::write(fd, rest.data(), rest.size());
                ASSERT_GT(n, 0);
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        auto next = [&]() -> std::string {
            auto m = rx.recv_timeout(60s);
            if (!m) return "<nothing>";
            if (auto* t = m->get<Msg::LineTooLong>()) return "<too long: " + std::to_string(t->bytes) + ">";
            if (auto* l = m->get<Msg::Line>())
                return l->text.size() < 100 ? l->text : "<" + std::to_string(l->text.size()) + " bytes>";
            return "<other>";
        };
        send(input);
        for (const auto& want : c.got) EXPECT_EQ(next(), want);
        // Sent only now, this line comes in a later read: once it is handed over, the
        // reader has finished with the long one.
        send("x\n");
        EXPECT_EQ(next(), "x");
        EXPECT_LT(vornd_test::status_mb(self, "VmHWM") - resident_before, megabytes(big) * 3 / 2)
            << "MB resident at the peak above the start";
        EXPECT_LT(in_use() - used_before, 16.0) << "MB still in use";
        EXPECT_LT(from_system() - taken_before, 16.0) << "MB still taken from the system";
        p.write.reset();
        reader.join();
    }
}

// The loop answers a refused line with a done naming no op, and keeps serving.
namespace {

// What the reader hands over next, as read_input names it; "<nothing>" at the deadline.
std::string next_message(MsgReceiver& rx, std::vector<Msg>* keep = nullptr) {
    auto m = rx.recv_timeout(60s);
    if (!m) return "<nothing>";
    std::string said = m->is<Msg::StdinClosed>() ? "<closed>"
                       : m->get<Msg::Line>()     ? m->get<Msg::Line>()->text
                                                 : "<other>";
    if (keep) keep->push_back(std::move(*m));
    return said;
}

}  // namespace

// While the backlog holds more than its mark (events the host has not read), the reader
// hands the loop no line, and reads on when what ends the wait comes: the events written
// down, the session's end, or the host's input closed (what it wrote before is read on to
// its end, the events still unread).
TEST(StdinReader, HandsNoLineOnWhileTheBacklogIsOverItsMark) {
    enum class End { EventsWritten, SessionEnds, InputClosed };
    const struct Case {
        const char* what;
        End end;
    } cases[] = {{"the events are written", End::EventsWritten},
                 {"the session ends", End::SessionEnds},
                 {"the host closes its input", End::InputClosed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto backlog = Backlog::make(4 * kLineAnswerRoom);
        Backlog::Hold events = backlog->take(backlog->mark() + 1, Backlog::For::Event);
        Pipe p;
        auto [tx, rx] = make_channel<Msg>();
        ASSERT_EQ(::write(p.write.get(), "a\nb\nc\n", 6), 6);
        std::thread reader([fd = p.read.get(), tx = std::move(tx), backlog]() mutable {
            stdin_reader(fd, std::move(tx), kMaxLineBytes, backlog);
        });
        EXPECT_TRUE(qvtest::eventually([&] { return backlog->waiting(); }));
        EXPECT_FALSE(rx.try_recv()) << "a line went while the backlog was over its mark";
        if (c.end == End::EventsWritten) events.reset();
        if (c.end == End::SessionEnds) backlog->release();
        if (c.end == End::InputClosed) p.write.reset();
        std::vector<Msg> kept;  // not handled yet: each line holds its bytes and room for its answer
        for (const char* want : {"a", "b", "c"}) EXPECT_EQ(next_message(rx, &kept), want);
        if (c.end == End::EventsWritten) {
            EXPECT_EQ(backlog->held(), 3 * (1 + kLineAnswerRoom));
        }
        kept.clear();
        p.write.reset();
        EXPECT_EQ(next_message(rx), "<closed>");
        backlog->release();  // a reader left waiting by a failure above ends here
        reader.join();
        events.reset();
        EXPECT_EQ(backlog->held(), 0u);
    }
}

// Lines the loop has not handled yet count in the backlog too, each with room for its
// answer: a loop that lags behind stops the reader as a host that does not read does,
// before many short lines have made many times the mark in answers.
TEST(StdinReader, LinesTheLoopHasNotHandledStopTheReaderAtTheMark) {
    auto backlog = Backlog::make(4 * kLineAnswerRoom);
    Pipe p;
    auto [tx, rx] = make_channel<Msg>();
    ASSERT_EQ(::write(p.write.get(), "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n", 20), 20);
    std::thread reader([fd = p.read.get(), tx = std::move(tx), backlog]() mutable {
        stdin_reader(fd, std::move(tx), kMaxLineBytes, backlog);
    });
    // Four lines fit at the mark; the fifth waits.
    std::vector<Msg> unhandled;
    for (const char* want : {"0", "1", "2", "3"}) EXPECT_EQ(next_message(rx, &unhandled), want);
    EXPECT_TRUE(qvtest::eventually([&] { return backlog->waiting(); }));
    EXPECT_FALSE(rx.try_recv()) << "a fifth line went while four waited for the loop";
    unhandled.clear();
    for (const char* want : {"4", "5", "6", "7", "8", "9"}) EXPECT_EQ(next_message(rx), want);
    p.write.reset();
    EXPECT_EQ(next_message(rx), "<closed>");
    backlog->release();  // a reader left waiting by a failure above ends here
    reader.join();
    EXPECT_EQ(backlog->held(), 0u);
}

// The reader's pause asks after the host only when the host's unread events hold it: a
// large line the loop is still handling holds it too, and that wait ends as the loop is
// done, whether or not the host reads.
TEST(StdinReader, AsksAfterTheHostOnlyWhenItsUnreadEventsHoldTheReader) {
    const struct Case {
        const char* what;
        bool large_line;     // a line over the mark comes first, kept unhandled by the loop
        bool events_before;  // events over the mark wait for the host as the reader starts
        bool events_during;  // events over half the mark come while the reader waits
        bool asks;
    } cases[] = {{"a large line the loop has yet to handle", true, false, false, false},
                 {"events the host has not read", false, true, false, true},
                 {"events that come while a large line holds it", true, false, true, true}};
    const std::string kAsked = "is the host still reading stdout?";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vornd_test::LogCapture log;
        auto backlog = Backlog::make(4 * kLineAnswerRoom);
        Backlog::Hold events;
        if (c.events_before) events = backlog->take(backlog->mark() + 1, Backlog::For::Event);
        Pipe p;
        const std::string large(backlog->mark() + 1, 'x');
        const std::string input = (c.large_line ? large + "\n" : "") + "a\n";
        ASSERT_EQ(::write(p.write.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
        auto [tx, rx] = make_channel<Msg>();
        std::thread reader([fd = p.read.get(), tx = std::move(tx), backlog]() mutable {
            stdin_reader(fd, std::move(tx), kMaxLineBytes, backlog);
        });
        std::vector<Msg> unhandled;
        if (c.large_line) {
            EXPECT_EQ(next_message(rx, &unhandled), large);
        }
        EXPECT_TRUE(qvtest::eventually([&] { return backlog->waiting(); }));
        if (c.events_during) events = backlog->take(backlog->mark() / 2 + 1, Backlog::For::Event);
        if (c.asks) {
            EXPECT_TRUE(qvtest::eventually([&] { return log.contains(kAsked); }));
        }
        unhandled.clear();
        events.reset();
        EXPECT_EQ(next_message(rx), "a");
        p.write.reset();
        EXPECT_EQ(next_message(rx), "<closed>");
        backlog->release();  // a reader left waiting by a failure above ends here
        reader.join();
        EXPECT_EQ(log.contains(kAsked), c.asks);
        EXPECT_EQ(backlog->held(), 0u);
    }
}

TEST(Dispatch, AnOverlongLineIsAnsweredAndTheNextOpServed) {
    InProcess s;
    s.server->handle(Msg::LineTooLong{300000});
    EXPECT_EQ(s.next(), R"({"error":{"code":"infra:protocol","message":"line too long: 300000 bytes (at most )" +
                            std::to_string(kMaxLineBytes) +
                            R"(); the line was not read"},"ev":"done","ok":false,"op_id":""})");
    s.line(R"({"op":"viewer_joined","op_id":"v"})");
    EXPECT_EQ(s.next(), R"({"ev":"done","ok":true,"op_id":"v"})");
}

// Whatever a line naming an op in flight is (an op, a refused one, an unknown one), it
// gets a protocol_error and no done: a done would be taken as the waiting op's. A line
// with no op_id to read is answered under "", so it is that op's line when "" waits.
TEST(Dispatch, ALineNamingAnOpInFlightIsIgnoredWithAProtocolError) {
    const auto rejected = [](const std::string& op_id, const std::string& message) {
        return json{{"ev", "protocol_error"},
                    {"op_id_rejected", op_id},
                    {"error", {{"code", "infra:protocol"}, {"message", message}}}}
            .dump();
    };
    const std::string refused = "op_id already in flight; refused line ignored (";
    const std::string unnamed = "no op_id read while op_id \"\" is in flight; refused line ignored (";
    const std::string keeps = "); the op in flight keeps its done";
    const std::string too_long =
        "line too long: 300000 bytes (at most " + std::to_string(kMaxLineBytes) + "); the line was not read";
    struct Case {
        const char* in_flight;
        std::variant<Msg::Line, Msg::LineTooLong> input;
        std::string answer;
    };
    const Case cases[] = {
        // an op that reads
        {"c1", Msg::Line{R"({"op":"compile","op_id":"c1","edit_id":"e"})"},
         rejected("c1", "op_id already in flight; duplicate op ignored")},
        {"", Msg::Line{R"({"op":"compile","op_id":"","edit_id":"e"})"},
         rejected("", "op_id already in flight; duplicate op ignored")},
        // a known op whose members do not fit
        {"c1", Msg::Line{R"({"op":"compile","op_id":"c1"})"},
         rejected("c1", refused + "invalid compile op: missing field `edit_id`" + keeps)},
        // an unknown op
        {"c1", Msg::Line{R"({"op":"frob","op_id":"c1"})"}, rejected("c1", refused + R"(unknown op "frob")" + keeps)},
        // lines with no op_id to read
        {"", Msg::Line{"compile c1"},
         rejected("", unnamed + "not valid JSON: expected value at line 1 column 1" + keeps)},
        {"", Msg::Line{R"({"op":"compile","edit_id":"e"})"},
         rejected("", unnamed + "invalid compile op: missing field `op_id`" + keeps)},
        {"", Msg::Line{R"({"op":"compile","op_id":7,"edit_id":"e"})"},
         rejected("", unnamed + "invalid compile op: invalid type: integer `7`, expected a string" + keeps)},
        {"", Msg::Line{R"({"op":"frob"})"}, rejected("", unnamed + R"(unknown op "frob")" + keeps)},
        {"", Msg::LineTooLong{300000}, rejected("", unnamed + too_long + keeps)},
        // ...which are answered as ever while "" is free
        {"c1", Msg::LineTooLong{300000}, vorndtest::done_err_line("", "infra:protocol", too_long)},
    };
    InProcess s;
    for (const Case& c : cases) {
        s.server->ops()[c.in_flight] = PendingOp{OpKind::Compile, 1};
        std::visit([&](const auto& input) { s.server->handle(input); }, c.input);
        EXPECT_EQ(s.next(), c.answer);
        s.server->ops().erase(c.in_flight);
    }
    EXPECT_EQ(s.server->reasons().snapshot().at("infra:protocol"), std::size(cases)) << "every row counts one";
    // Once the op is settled, the id is free: a refused line is answered under it, and the
    // writer forgets that done when the next op of the same id begins.
    s.line(R"({"op":"compile","op_id":"c1"})");
    EXPECT_EQ(s.next(),
              vorndtest::done_err_line("c1", "infra:protocol", "invalid compile op: missing field `edit_id`"));
    s.line(R"({"op":"viewer_joined","op_id":"c1"})");
    EXPECT_EQ(s.next(), vorndtest::done_ok_line("c1")) << "the writer forgot the earlier done when the op began";
    EXPECT_EQ(s.server->reasons().snapshot().at("infra:protocol"), std::size(cases) + 1);
}

TEST(Dispatch, FailedHelloGatesEveryOpButTheOwedMarksAreEmptiedFirst) {
    InProcess s;
    s.server->marks().with([](clientmarks::ClientMarks& m) { m.opless_marks[1] = 0; });
    s.line(R"({"op":"hello","op_id":"h1","protocol":1})");
    EXPECT_EQ(s.next(), vorndtest::done_err_line("h1", "infra:protocol", "unsupported protocol 1; server speaks 2"));
    s.server->marks().with([](clientmarks::ClientMarks& m) { m.opless_marks[1] = 0; });
    s.line(R"({"op":"stage","op_id":"s","clean":true,"files":[]})");
    EXPECT_EQ(s.next(), vorndtest::done_err_line("s", "infra:protocol",
                                                 "hello failed (unsupported protocol); renegotiate with hello"));
    EXPECT_TRUE(s.server->marks().with([](clientmarks::ClientMarks& m) { return m.opless_marks.empty(); }));
    EXPECT_FALSE(s.server->reasons().snapshot().count("infra:protocol")) << "gate refusals are not counted";
}

TEST(Dispatch, ViewerJoinedReplaysChangedPagesInPageOrder) {
    InProcess s;
    s.server->marks().with([](clientmarks::ClientMarks& m) {
        m.change(3, 0, 7);
        m.change(0, 0, 5);
    });
    s.line(R"({"op":"viewer_joined","op_id":"v"})");
    EXPECT_EQ(s.rest(), (std::vector<std::string>{
                            R"({"ev":"page_dirty","gen":5,"n_pages":1,"op_id":"v","page":0})",
                            R"({"ev":"page_dirty","gen":7,"n_pages":4,"op_id":"v","page":3})",
                            vorndtest::done_ok_line("v"),
                        }));
}

TEST(Emit, AnOplessPageNeedingAMarkGoesOutAfterItsMark) {
    InProcess s;
    s.server->marks().with([](clientmarks::ClientMarks& m) { m.changed[3] = 0; });
    s.server->emit({{"ev", "page"}, {"page", 3}, {"gen", 2}, {"n_pages", 2}, {"png_reason", "x"}, {"flattened", 1}});
    // A mark the authoritative build already covers never reaches the host.
    s.server->marks().with([](clientmarks::ClientMarks& m) { m.auth_covered = 0; });
    s.server->emit(protocol::ev::page_dirty(std::nullopt, std::nullopt, 5, 0, 6, false));
    s.server->emit(protocol::ev::page_count(2, 6));
    EXPECT_EQ(s.rest(), (std::vector<std::string>{
                            R"({"ev":"page_dirty","gen":2,"n_pages":4,"page":3})",
                            R"({"ev":"page","gen":2,"n_pages":2,"page":3})",
                            R"({"ev":"page_count","gen":2,"n_pages":6})",
                        }));
}

TEST(RasterFormats, FormatChecksFollowTheProbeAndTheOperator) {
    struct Case {
        const char* mode;  // driver mode, or "off" for no fast preview
        bool raster_pdf;
        const char* format;
        std::optional<std::pair<std::string, std::string>> refusal;
    };
    const std::pair<std::string, std::string> no_engine{
        "raster:format_unsupported", "raster format \"pdf\" unavailable: the engine does not write one-page PDFs; re-open with png"};
    const Case cases[] = {
        {"ok", true, "pdf", std::nullopt},
        {"ok", true, "png", std::nullopt},
        {"ok", true, "raw", std::nullopt},
        {"ok", true, "PNG", std::pair<std::string, std::string>{"infra:protocol", "unsupported raster format \"PNG\" (expected png|raw|pdf)"}},
        {"ok", false, "pdf",
         std::pair<std::string, std::string>{"raster:format_unsupported",
                                             "raster format \"pdf\" unavailable: switched off by the operator "
                                             "(VORND_RASTER_PDF=0); re-open with png"}},
        {"png", true, "pdf", no_engine},
        {"unknown", true, "pdf", no_engine},
        {"off", true, "pdf",
         std::pair<std::string, std::string>{"raster:format_unsupported",
                                             "raster format \"pdf\" unavailable: the fast preview is disabled; re-open with png"}},
        {"off", true, "raw", std::nullopt},
    };
    for (const auto& c : cases) {
        qvtest::ScopedEnv mode("FAKE_QUARVELLE_MODE", c.mode);
        ServerConfig cfg;
        cfg.disable_fast = std::string(c.mode) == "off";
        cfg.raster_pdf = c.raster_pdf;
        cfg.quarvelle = vorndtest::fake_driver();
        Pipe out;
        cfg.out_fd = out.write.get();
        Server s(std::move(cfg));
        EXPECT_EQ(s.check_raster_format(c.format), c.refusal) << c.mode << " " << c.format;
    }
}
