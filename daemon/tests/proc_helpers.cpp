/*
 * Reads the state and memory sizes of processes from their text files under /proc, and waits for a
 * process id written to a file. running() builds on state_of(), and status_mb() can show what
 * reset_peak_resident() did to VmHWM.
 */
#include "proc_helpers.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "qvtest/support.h"

namespace vornd_test {

char state_of(pid_t pid) {
    // The command name (field 2) may hold blanks and parentheses: the state follows its last ')'.
    const std::string all = qvtest::proc_file_text("/proc/" + std::to_string(pid) + "/stat");
    auto p = all.rfind(')');
    // In "7 (a) b) S 1" the last ')' is followed by a blank, so the letter stands at p + 2.
    return p != std::string::npos && p + 2 < all.size() ? all[p + 2] : 0;
}

bool running(pid_t pid) {
    const char state = state_of(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

double status_mb(pid_t pid, const char* field) {
    const std::string all = qvtest::proc_file_text("/proc/" + std::to_string(pid) + "/status");
    // The line feed and the colon keep the field from matching inside another name.
    const std::string key = std::string("\n") + field + ":";
    const auto at = all.find(key);
    if (at == std::string::npos) return -1;
    return std::strtod(all.c_str() + at + key.size(), nullptr) / 1024.0;
}

bool reset_peak_resident(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

pid_t wait_for_pidfile(const std::filesystem::path& p) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(p, ec) > 1 && !ec) {
            auto s = qvtest::read_file(p);
            // Without the final line feed the number may be only partly written, so the loop polls
            // again.
            if (!s.empty() && s.back() == '\n') return std::stoi(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace vornd_test
