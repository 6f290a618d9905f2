// Frames between the station and a board: a 4-byte little-endian length, then the text. The
// framing is pure (bytes in, frames out), so a run can be driven without a socket; the
// socket helpers below are the line's non-blocking side of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace station {

// The longest frame text accepted from the server; anything longer ends the link.
constexpr size_t kMaxFrame = 64 * 1024;

// The length prefix and the text, ready to write.
std::string encode_frame(const std::string &text);

// Cuts a byte stream into frame texts.
class FrameDecoder {
public:
    void feed(const char *data, size_t size) { buffer_.append(data, size); }
    enum class Next { kFrame, kNeedMore, kBad };
    // The next whole frame's text; kBad (with the reason) for a length beyond kMaxFrame, after
    // which the stream cannot be framed again.
    Next next(std::string *text, std::string *error);

private:
    std::string buffer_;
    size_t start_ = 0;
};

// A non-blocking TCP connection being opened to host:port: the descriptor, whose connect
// has finished when it polls writable (see connect_result); -1 with the reason when it
// failed at once (no such host, refused).
int connect_start(const std::string &host, uint16_t port, std::string *error);
// After the descriptor polled writable: 0 when connected, else the errno of the failure.
int connect_result(int fd);

}  // namespace station
