// Arbitrary bytes from a board, as the station reads them: cut into frames (fed in pieces of
// varying size, and whole), each frame read as a heartbeat or a report, each report judged as
// the answer to its own code and to another one, and read as the board's identity. None may
// crash; and what the station decides holds whatever came:
// - pieces or whole, the frames are the same; none is longer than the limit; a frame written
//   again reads back the same;
// - a judgement is pass, fail or error, and anything but a pass has a reason of the table; a
//   report for another code is link.unexpected_report;
// - every text taken from the board is valid UTF-8 without control characters;
// - an identity read in full has two usable MACs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "station/line/identity.h"
#include "station/line/judge.h"
#include "station/line/link.h"
#include "station/line/report.h"

namespace {

void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF) without C0 controls or DEL.
bool safe_text(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The frames of a stream fed in pieces of the given sizes (cycled), up to the first bad length.
std::vector<std::string> frames_of(const std::string &stream, const std::vector<size_t> &pieces,
                                   bool *bad) {
    station::FrameDecoder decoder;
    std::vector<std::string> frames;
    *bad = false;
    size_t at = 0, k = 0;
    while (!*bad) {
        std::string text, error;
        const auto next = decoder.next(&text, &error);
        if (next == station::FrameDecoder::Next::kFrame) {
            if (text.size() > station::kMaxFrame)
                fail("a frame above the limit");
            frames.push_back(text);
        } else if (next == station::FrameDecoder::Next::kBad) {
            if (error.empty())
                fail("a bad frame without its reason");
            *bad = true;
        } else if (at < stream.size()) {
            const size_t n = std::min(pieces[k++ % pieces.size()], stream.size() - at);
            decoder.feed(stream.data() + at, n);
            at += n;
        } else {
            break;
        }
    }
    return frames;
}

void check_judgement(const station::Judgement &j) {
    if (j.outcome != station::Outcome::kPass && j.outcome != station::Outcome::kFail &&
        j.outcome != station::Outcome::kError)
        fail("a judgement that is neither pass, fail nor error");
    if (j.outcome != station::Outcome::kPass && j.reason_code.empty())
        fail("a failure without a reason");
    if (!j.reason_code.empty() && station::find_reason(j.reason_code) == nullptr)
        fail("a reason that is not in the table");
    if (!safe_text(j.test_name))
        fail("a test name that is not clean UTF-8");
    for (const std::string &v : j.values) {
        if (!safe_text(v))
            fail("a value that is not clean UTF-8");
    }
}

void check_identity(const station::Message &m) {
    station::BoardIdentity id;
    const station::IdentityStatus status = station::parse_identity(m, &id);
    for (const std::string *field : {&id.mac[0], &id.mac[1], &id.prod_no, &id.prod_date, &id.model,
                                     &id.dev_type, &id.server_version}) {
        if (!safe_text(*field))
            fail("an identity field that is not clean UTF-8");
    }
    if (status == station::IdentityStatus::kRead &&
        !(station::mac_usable(id.mac[0]) && station::mac_usable(id.mac[1])))
        fail("an identity read in full with a MAC that is not usable");
    const std::string reason = station::identity_reason(status);
    if (!reason.empty() && station::find_reason(reason) == nullptr)
        fail("an identity reason that is not in the table");
    // The label rule on what the board sent as its production number.
    (void)station::label_matches(id.prod_no, id.prod_no);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string stream(reinterpret_cast<const char *>(data), size);

    bool bad_whole = false, bad_pieces = false;
    const std::vector<std::string> whole = frames_of(stream, {stream.size() + 1}, &bad_whole);
    const std::vector<std::string> pieces = frames_of(stream, {1, 3, 2, 7, 64, 5}, &bad_pieces);
    if (whole != pieces || bad_whole != bad_pieces)
        fail("frames differ with the pieces they arrived in");

    for (const std::string &text : whole) {
        bool bad = false;
        const std::vector<std::string> again =
            frames_of(station::encode_frame(text), {text.size() + 4}, &bad);
        if (bad || again.size() != 1 || again[0] != text)
            fail("a frame written again reads back otherwise");

        station::Message m;
        std::string error;
        if (!station::parse_message(text, &m, &error)) {
            if (error.empty())
                fail("an unreadable frame without its reason");
            continue;
        }
        if (m.kind != station::Message::kReport)
            continue;
        for (const char *rule : {"", "1,0,0,1,1"}) {
            check_judgement(station::judge_report(m.code, m, rule));
            const station::Judgement other = station::judge_report(m.code ^ 1, m, rule);
            check_judgement(other);
            if (other.outcome != station::Outcome::kError ||
                other.reason_code != "link.unexpected_report")
                fail("a report for another code is not link.unexpected_report");
        }
        check_identity(m);
    }
    return 0;
}
