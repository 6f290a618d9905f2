// A UART at "/dev/uart1" carrying the RS485 line: the configuration request, scripted write
// results, and what comes back on the line after each write.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/uart232.h"
#include "sim/sim_board.h"

namespace sim {

class UartModel : public Node {
public:
    // The driver's configuration request and its record.
    static constexpr unsigned long kSetConfig = UART232_SET_CONFIG;
    using Config = UART232CTL;

    // What the line sends back after a write.
    enum class Reply {
        kLoopback,       // the bytes written come back unchanged
        kSilent,         // nothing comes back
        kWrongChecksum,  // the bytes written, the checksum of the first frame inverted
        kWrongStart,     // the bytes written, the first byte replaced by 0x00
        kScripted,       // the next reply of the script (nothing once it is used up)
    };

    // One call that reached the device, in order.
    struct Event {
        enum Kind { kOpen, kConfig, kWrite, kRead, kClose };
        explicit Event(Kind k) : kind(k) {}
        Kind kind;
        unsigned long request = 0;  // kConfig
        Config config{};            // kConfig
        std::string bytes;          // kWrite: offered; kRead: returned
        ssize_t result = 0;         // the call's result
        int flags = 0;              // kOpen
    };

    UartModel();

    void set_reply(Reply reply);
    // Replies to the coming writes, one each (possibly short or empty); sets kScripted.
    void script_replies(std::vector<std::string> replies);
    // Results of the coming writes: a count of bytes taken (at most those offered), or -1 to
    // fail with EIO. Later writes take everything.
    void script_writes(std::vector<ssize_t> results);
    // The result of the configuration request (-1 sets errno EINVAL).
    void set_config_result(int result);

    std::vector<Event> events() const;
    // Forgets the events so far (a long-running simulator keeps only the current test's).
    void clear_events();
    // The last configuration record received, if any.
    bool configured() const;
    Config config() const;
    // Reply bytes not read yet.
    size_t pending() const;

    std::unique_ptr<OpenFile> open(int flags) override;

private:
    class File;
    struct State {
        mutable std::mutex mutex;
        Reply reply = Reply::kLoopback;
        std::deque<std::string> replies;
        std::deque<ssize_t> writes;
        int config_result = 0;
        bool configured = false;
        Config config{};
        std::string line;  // bytes on their way back
        std::vector<Event> events;
    };
    std::shared_ptr<State> state_;
};

}  // namespace sim
