#include "station/line/link.h"

namespace station {

std::string encode_frame(const std::string &text) {
    const auto len = static_cast<uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>((len >> shift) & 0xFF));
    frame += text;
    return frame;
}

FrameDecoder::Next FrameDecoder::next(std::string *text, std::string *error) {
    const size_t have = buffer_.size() - start_;
    if (have < 4)
        return Next::kNeedMore;
    const auto *b = reinterpret_cast<const unsigned char *>(buffer_.data() + start_);
    const uint32_t len = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    if (len > kMaxFrame) {
        *error = "the server announced a frame of " + std::to_string(len) + " bytes (at most " +
                 std::to_string(kMaxFrame) + " accepted)";
        return Next::kBad;
    }
    if (have < 4 + len)
        return Next::kNeedMore;
    text->assign(buffer_, start_ + 4, len);
    start_ += 4 + len;
    if (start_ == buffer_.size()) {
        // All read: the buffer starts again, and gives back the room a large frame took.
        start_ = 0;
        if (buffer_.capacity() > kKeptRoom)
            std::string().swap(buffer_);
        else
            buffer_.clear();
    } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
        // Drop what was read once it is most of the buffer, so that the buffer stays small.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Next::kFrame;
}

}  // namespace station
