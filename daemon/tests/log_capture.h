// Captures what the daemon logs while a scope is alive: the default logger is replaced by
// one that keeps every record (all levels, whatever the environment's level filter) as
// "<level> <message>", and put back at the end of the scope.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace vornd_test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)), old_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(old_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record as "<level> <message>", in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto l : sink_->last_formatted()) out.push_back(chomp(std::move(l)));
        return out;
    }
    // The texts of the records logged at `level` ("info", "warning", ...), in order.
    std::vector<std::string> lines(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.starts_with(level + " ")) out.push_back(l.substr(level.size() + 1));
        return out;
    }
    // The text of the last record, whatever its level.
    std::string last() const {
        auto v = sink_->last_formatted(1);
        if (v.empty()) return "";
        std::string l = chomp(v.back());
        return l.substr(l.find(' ') + 1);
    }
    bool contains(const std::string& needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    static std::string chomp(std::string l) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return l;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> old_;
};

}  // namespace vornd_test
