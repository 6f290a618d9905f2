#include "station/records_file.h"

#include <unistd.h>

namespace station {

std::string rfc3339_utc(int64_t) {
    return std::string();
}
std::string record_json(const RunRecord &) {
    return "{}";
}

JsonLinesSink::JsonLinesSink(std::string path) : path_(std::move(path)) {}
JsonLinesSink::~JsonLinesSink() {
    if (fd_ >= 0)
        ::close(fd_);
}
bool JsonLinesSink::open(std::string *error) {
    *error = "not yet";
    return false;
}
void JsonLinesSink::run_closed(const RunRecord &) {}
std::string JsonLinesSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string junit_xml(const std::vector<RunRecord> &, const std::string &) {
    return std::string();
}

JUnitSink::JUnitSink(std::string path, std::string name)
    : path_(std::move(path)), name_(std::move(name)) {}
bool JUnitSink::open(std::string *error) {
    *error = "not yet";
    return false;
}
void JUnitSink::run_opened(const RunRecord &) {}
void JUnitSink::run_updated(const RunRecord &) {}
void JUnitSink::attempt_done(const RunRecord &, const Attempt &) {}
void JUnitSink::run_closed(const RunRecord &) {}
std::string JUnitSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}
RunRecord *JUnitSink::find(const std::string &) {
    return nullptr;
}
void JUnitSink::write_locked() {}

bool write_file_atomically(const std::string &, const std::string &, std::string *error) {
    *error = "not yet";
    return false;
}

}  // namespace station
