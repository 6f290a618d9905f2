// The test station's TCP link to the server: frames of a 4-byte little-endian length and the
// text, in both directions.
#pragma once

#include <cstdint>
#include <string>

namespace station {

// The longest frame text accepted from the server; anything longer ends the link.
constexpr size_t kMaxFrame = 64 * 1024;

class Link {
public:
    Link() = default;
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Connects within `timeout_ms`; false with the reason.
    bool connect(const std::string &host, uint16_t port, int timeout_ms, std::string *error);
    bool send_frame(const std::string &text, std::string *error);

    enum class Read { kFrame, kTimeout, kClosed, kError };
    // Waits up to `timeout_ms` for one whole frame; bytes of a frame that is not complete yet
    // stay buffered for the next call.
    Read read_frame(int timeout_ms, std::string *text, std::string *error);

    // No more frames from us; the server sees an orderly end once it has read them.
    void shutdown_write();

private:
    bool take_frame(std::string *text, std::string *error, bool *bad);
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace station
