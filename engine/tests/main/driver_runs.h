// Whole INITEX document runs for the channel tests: standalone in a folder of its
// own, or in driver mode against a FileServer, and their results compared.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "driver_peer.h"

namespace qxtest {

constexpr int32_t file_time = 1000000000;  // every document file's modification time

// What a run left: its exit status (the run's history), its terminal and every file
// (the inputs it was given and the outputs it wrote).
struct Result {
    int status = -1;
    std::string terminal;
    std::map<std::string, std::string> files;
};

// Writes the inputs into dir with the modification time file_time.
void write_inputs(const std::filesystem::path& dir, const std::map<std::string, std::string>& files);
// A standalone INITEX run in dir: local files only, the terminal on standard output.
Result run_standalone(const std::filesystem::path& dir, const std::string& document);
// The engine side of a driver run (inside an EngineProcess): the document run in the
// empty folder `empty`, then FINI or HALT; the run's history. The caller makes the folder
// and removes it once the process has ended: an engine may end its process itself.
int driver_side(const std::string& document, const std::filesystem::path& empty);
// A driver outcome as a Result, over the files the driver served.
Result as_result(const FileServer::Outcome& o, int status, const std::map<std::string, std::string>& inputs);
// One whole driver run of document against server.
Result run_through_driver(FileServer& server, const std::string& document);
// Status, terminal and every file equal.
void expect_same(const Result& driver, const Result& standalone);

}  // namespace qxtest
