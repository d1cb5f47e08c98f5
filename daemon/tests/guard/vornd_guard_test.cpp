// The guard program driven directly: what it is told on its input decides which real
// processes it ends when that input ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proc_helpers.h"
#include "qvtest/support.h"

using namespace std::chrono_literals;
using vornd_test::running;

namespace {

// `sleep 600` in a session (and group) of its own, as an unrelated program runs;
// killed and reaped at the end of the scope.
class Sleeper {
public:
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A group target reaches the sleeper only once it leads its own group: until
        // then the guard would take the target for gone and forget it.
        for (int i = 0; pid_ > 0 && i < 500 && ::getpgid(pid_) != pid_; ++i) std::this_thread::sleep_for(10ms);
    }
    ~Sleeper() {
        if (pid_ <= 0) return;  // kill(-1) would reach every process
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The guard with a pipe for its input, in a group of its own as the daemon starts it.
class GuardProcess {
public:
    GuardProcess() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string program = qvtest::program("vornd-guard").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[0], 0);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        if (pid_ < 0) throw std::runtime_error("fork");
        input_ = fds[1];
    }
    ~GuardProcess() {
        if (input_ >= 0) ::close(input_);
        if (pid_ <= 0) return;  // ended already (or never started): kill(-1) would reach every process
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    void write(const std::string& text) {
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Ends the input, as the daemon's end does, and waits (bounded) for the guard to act
    // and exit.
    bool end() {
        ::close(input_);
        input_ = -1;
        for (int i = 0; i < 1000; ++i) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Each case is written in parts ("|" parts the writes; $G is the sleeper's group as a
// target, $P its process id); then the input ends. Forgets are applied in the order they
// come, before the end is acted on, whatever the writes split.
TEST(Guard, EndsWhatIsListedAndLeavesWhatWasForgotten) {
    struct Case {
        const char* input;
        bool ended;
    };
    const Case cases[] = {
        {"add $G\n", true},
        {"add $P\n", true},
        {"add $G\nforget $G\n", false},
        {"add $P\nforget $P\n", false},
        {"add $G\n|forg|et $G\n", false},
        {"forget $G\nadd $G\n", true},
        {"add $G\nadd $P\nforget $G\n", true},
        // Lines that are not ours change nothing, and the next line is read again.
        {"add $G\nforget  $G\nforget $G7\nforget +$G\nforget $G \nforget\nremove $G\n", true},
        {"add $G\nforget $G\nadd\nadd x$G\n", false},
        {"nonsense\nadd $G\n", true},
        {"add $G\nforget $P0000000000000000\n", true},
        // A line far longer than any of ours is skipped up to its line feed, however
        // it is split.
        {"add $G\nforget $G", true},
        {"$LONG|$LONG\nadd $G\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Sleeper sleeper;
        ASSERT_GT(sleeper.pid(), 0);
        GuardProcess guard;
        std::string text = replaced_all(c.input, "$G", std::to_string(-sleeper.pid()));
        text = replaced_all(text, "$P", std::to_string(sleeper.pid()));
        text = replaced_all(text, "$LONG", std::string(100000, 'x'));
        for (std::size_t at = 0;;) {
            const std::size_t bar = text.find('|', at);
            guard.write(text.substr(at, bar - at));
            if (bar == std::string::npos) break;
            std::this_thread::sleep_for(20ms);  // so the guard reads each part on its own
            at = bar + 1;
        }
        ASSERT_TRUE(guard.end());
        // SIGKILL takes effect a moment after it is sent: an ended sleeper is waited for.
        if (c.ended)
            EXPECT_TRUE(vornd_test::wait_until([&] { return !running(sleeper.pid()); }));
        else
            EXPECT_TRUE(running(sleeper.pid()));
    }
}
