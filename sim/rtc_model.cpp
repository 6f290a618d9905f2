/*
 * Answers read-time requests from a script, a frozen reading or the board's clock, in that order
 * of preference. The model and every file it opens share one State under one mutex, so readings
 * set through the model reach files already open, and reads are numbered across all of them.
 */
#include "sim/rtc_model.h"

#include <cerrno>
#include <ctime>

namespace sim {

static_assert(RTC_RD_TIME == 0x80247009UL, "RTC_RD_TIME encoding");

class RtcModel::File : public OpenFile {
public:
    explicit File(std::shared_ptr<State> state) : state_(std::move(state)) {}

    int ioctl(unsigned long request, void *arg) override {
        if (request != RTC_RD_TIME) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Counted before the failures are looked up, so a failing read uses up its number but no
        // scripted reading. With script a, b and read 2 failing, the reads give a, an error, b.
        // Refused requests are not counted.
        int number = ++state_->reads;
        for (const auto &failure : state_->failures) {
            if (failure.first == number) {
                errno = failure.second;
                return -1;
            }
        }
        *static_cast<struct rtc_time *>(arg) = reading();
        return 0;
    }

private:
    // The caller holds the mutex. Taking the last scripted reading freezes the clock on it.
    struct rtc_time reading() {
        if (!state_->script.empty()) {
            state_->last = state_->script.front();
            state_->script.pop_front();
            if (state_->script.empty())
                state_->frozen = true;
        } else if (!state_->frozen) {
            state_->last = to_rtc_time(state_->clock());
        }
        return state_->last;
    }

    std::shared_ptr<State> state_;
};

RtcModel::RtcModel(Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}

// Replaces what is left of an earlier script; an empty list lets the clock run again.
void RtcModel::script(std::vector<struct rtc_time> readings) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script.assign(readings.begin(), readings.end());
    state_->frozen = false;
}

void RtcModel::stand_still(const struct rtc_time &reading) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Needed because reading() prefers a script to the frozen value.
    state_->script.clear();
    state_->last = reading;
    state_->frozen = true;
}

void RtcModel::fail_read(int nth, int err) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failures.emplace_back(nth, err);
}

int RtcModel::reads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reads;
}

int RtcModel::opens() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->opens;
}

// Fractions of a second are dropped: 1500000 gives 00:00:01 on 1 January 1970, with tm_year 70 and
// tm_mon 0.
struct rtc_time RtcModel::to_rtc_time(int64_t epoch_us) {
    time_t seconds = static_cast<time_t>(epoch_us / 1000000);
    struct tm broken {};
    gmtime_r(&seconds, &broken);
    struct rtc_time t {};
    t.tm_sec = broken.tm_sec;
    t.tm_min = broken.tm_min;
    t.tm_hour = broken.tm_hour;
    t.tm_mday = broken.tm_mday;
    t.tm_mon = broken.tm_mon;
    t.tm_year = broken.tm_year;
    t.tm_wday = broken.tm_wday;
    t.tm_yday = broken.tm_yday;
    t.tm_isdst = 0;
    return t;
}

std::unique_ptr<OpenFile> RtcModel::open(int) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->opens++;
    return std::make_unique<File>(state_);
}

}  // namespace sim
