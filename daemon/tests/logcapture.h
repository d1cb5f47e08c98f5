// Collects the daemon's log lines (level and text) while a test runs.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        sink_->set_pattern("%l %v");
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The texts of the lines logged at `level` ("info", "warning", ...), in order.
    std::vector<std::string> lines(const std::string& level) const {
        std::vector<std::string> out;
        for (auto l : sink_->last_formatted()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.starts_with(level + " ")) out.push_back(l.substr(level.size() + 1));
        }
        return out;
    }
    // The text of the last line logged, whatever its level.
    std::string last() const {
        auto v = sink_->last_formatted(1);
        if (v.empty()) return "";
        std::string l = v.back();
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return l.substr(l.find(' ') + 1);
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};
