// The real-time clock "/dev/rtc", answering the read-time request. By default it runs with the
// board's clock and shows it as UTC, as board clocks are kept; readings can be scripted, the
// clock can be stopped, and a given read can fail.
#pragma once

#include <linux/rtc.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/sim_board.h"

namespace sim {

class RtcModel : public Node {
public:
    explicit RtcModel(Clock clock);

    // The coming reads return these readings in order; after them the last one repeats.
    void script(std::vector<struct rtc_time> readings);
    // Every read returns this reading.
    void stand_still(const struct rtc_time &reading);
    // Read number `nth` (counted from 1 over the model's life) fails with errno err.
    void fail_read(int nth, int err = EIO);

    int reads() const;  // read-time requests answered or failed
    int opens() const;

    // The broken-down UTC time of a clock value in microseconds since the epoch.
    static struct rtc_time to_rtc_time(int64_t epoch_us);

    std::unique_ptr<OpenFile> open(int flags) override;

private:
    class File;
    struct State {
        explicit State(Clock c) : clock(std::move(c)) {}
        mutable std::mutex mutex;
        Clock clock;
        std::deque<struct rtc_time> script;
        bool frozen = false;
        struct rtc_time last {};
        std::vector<std::pair<int, int>> failures;  // (read number, errno)
        int reads = 0;
        int opens = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace sim
