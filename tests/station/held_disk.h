// The record files' writes through a disk the test holds (it does not answer until let go) or
// fails; what each write carried, and whether one was ever made on a given thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/files/records_file.h"

namespace station {

class HeldDisk {
public:
    RecordFileWrites writes() {
        const RecordFileWrites disk = disk_writes();
        RecordFileWrites w;
        w.append = [this, disk](os::File &file, const std::string &bytes, std::string *reason) {
            return pass(bytes, reason) && disk.append(file, bytes, reason);
        };
        w.replace = [this, disk](const std::string &path, const std::string &text,
                                 std::string *error) {
            return pass(text, error) && disk.replace(path, text, error);
        };
        return w;
    }

    // From now on every write waits until release().
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    // Returns once a write waits at the held disk.
    void wait_until_a_write_waits() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return waiting_ > 0; });
    }
    // Every write from now on fails with this reason (empty: none does).
    void fail_with(const std::string &reason) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = reason;
    }
    // A write made on this thread does not wait: it is counted instead.
    void watch_thread(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_ = id;
    }

    std::vector<std::string> written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    int writes_on_watched_thread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return on_watched_;
    }

private:
    bool pass(const std::string &bytes, std::string *reason) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (std::this_thread::get_id() == watched_) {
            ++on_watched_;
        } else {
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
            --waiting_;
        }
        if (!failure_.empty()) {
            *reason = failure_;
            return false;
        }
        written_.push_back(bytes);
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    int waiting_ = 0;
    std::string failure_;
    std::thread::id watched_;
    int on_watched_ = 0;
    std::vector<std::string> written_;
};

}  // namespace station
