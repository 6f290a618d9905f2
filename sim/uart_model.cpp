/*
 * Simulates a serial device in memory: a write is logged, may be cut short or failed by a scripted
 * result, and the bytes taken become a reply that later reads drain. Settings, the event log and
 * unread reply bytes sit in one State shared by the model and its open files, so they carry over
 * from one open file to the next. Calls that touch State first lock its mutex, which is not
 * recursive; answer() relies on its caller holding it. Scripts affect only writes that come after
 * they are set.
 */
#include "sim/uart_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

class UartModel::File : public OpenFile {
public:
    // Takes no lock, because open() creates the file while already holding the mutex.
    explicit File(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~File() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->events.push_back(Event{Event::kClose});
    }

    int ioctl(unsigned long request, void *arg) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kConfig};
        event.request = request;
        // An unknown request is reported as ENOTTY even when its argument is null; EFAULT is left
        // for the known request with a null argument. Both are logged with an empty config.
        if (request != kSetConfig || arg == nullptr) {
            errno = request != kSetConfig ? ENOTTY : EFAULT;
            event.result = -1;
            state_->events.push_back(event);
            return -1;
        }
        std::memcpy(&event.config, arg, sizeof event.config);
        event.result = state_->config_result;
        state_->events.push_back(event);
        // A refused record still shows in the event log, but configured() and config() keep what
        // the last accepted request left.
        if (state_->config_result < 0) {
            errno = EINVAL;
            return state_->config_result;
        }
        state_->configured = true;
        state_->config = event.config;
        return state_->config_result;
    }

    ssize_t write(const void *buf, size_t count) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kWrite};
        // The event keeps the full offer, even when fewer bytes are taken; the result field tells
        // the two apart.
        event.bytes.assign(static_cast<const char *>(buf), count);
        ssize_t taken = static_cast<ssize_t>(count);
        if (!state_->writes.empty()) {
            // With 8 bytes offered, a scripted 3 takes 3, a scripted 20 is capped to 8, and -1
            // stays -1 and fails the write.
            taken = std::min(state_->writes.front(), taken);
            state_->writes.pop_front();
        }
        event.result = taken;
        state_->events.push_back(event);
        if (taken < 0) {
            errno = EIO;
            return -1;
        }
        // Only the bytes taken reach the line, so a short write loops back short. A failed write
        // returns before this and uses up no scripted reply.
        answer(event.bytes.substr(0, static_cast<size_t>(taken)));
        return taken;
    }

    ssize_t read(void *buf, size_t count) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Never blocks: an empty line gives a result of 0, and a reply longer than the buffer
        // stays queued for the next read.
        size_t n = std::min(count, state_->line.size());
        std::memcpy(buf, state_->line.data(), n);
        Event event{Event::kRead};
        event.bytes = state_->line.substr(0, n);
        event.result = static_cast<ssize_t>(n);
        state_->line.erase(0, n);
        state_->events.push_back(event);
        return static_cast<ssize_t>(n);
    }

    bool readable() const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->line.empty();
    }

private:
    // Puts the line's answer to the bytes sent on the way back.
    void answer(std::string sent) {
        switch (state_->reply) {
            case Reply::kSilent:
                return;
            case Reply::kLoopback:
                break;
            case Reply::kWrongChecksum:
                // Index 7 is the eighth byte; 0x5A there comes back as 0xA5. Fewer than 8 bytes
                // come back unchanged.
                if (sent.size() >= 8)
                    sent[7] = static_cast<char>(~sent[7]);
                break;
            case Reply::kWrongStart:
                if (!sent.empty())
                    sent[0] = 0;
                break;
            case Reply::kScripted:
                if (state_->replies.empty())
                    return;
                sent = std::move(state_->replies.front());
                state_->replies.pop_front();
                break;
        }
        // Appends, so replies to several writes run together in order until they are read.
        state_->line += sent;
    }

    std::shared_ptr<State> state_;
};

UartModel::UartModel() : state_(std::make_shared<State>()) {}

void UartModel::set_reply(Reply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reply = reply;
}

void UartModel::script_replies(std::vector<std::string> replies) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the same lock as the replies, so no write sees the new mode with the old script.
    state_->reply = Reply::kScripted;
    state_->replies.assign(replies.begin(), replies.end());
}

void UartModel::script_writes(std::vector<ssize_t> results) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->writes.assign(results.begin(), results.end());
}

void UartModel::set_config_result(int result) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->config_result = result;
}

std::vector<UartModel::Event> UartModel::events() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
}

void UartModel::clear_events() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.clear();
    // clear() alone keeps the vector's capacity; this asks for the memory back as well.
    state_->events.shrink_to_fit();
}

bool UartModel::configured() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->configured;
}

UartModel::Config UartModel::config() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->config;
}

size_t UartModel::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->line.size();
}

std::unique_ptr<OpenFile> UartModel::open(int flags) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    Event event{Event::kOpen};
    event.flags = flags;
    state_->events.push_back(event);
    return std::make_unique<File>(state_);
}

}  // namespace sim
