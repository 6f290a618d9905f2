// Frames between the station and a board: a 4-byte little-endian length, then the text. The
// framing is pure (bytes in, frames out), so a run can be driven without a socket; the line's
// sockets are the seam's (station/os/net.h).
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
    static constexpr size_t kKeptRoom = 4096;  // kept between frames; more is given back
    std::string buffer_;
    size_t start_ = 0;
};

}  // namespace station
