/*
 * Turns a board-info report into identity fields and decides whether labels and MACs are
 * acceptable. parse_identity() checks the report's kind and code, then reads each named item,
 * undoing escapes before the GBK conversion, since an escape may stand for one byte of a GBK
 * character. MACs go through one normal form, lower case with colons, which the usability check
 * also compares against. A missing field doesn't stop the reading; it only decides the status at
 * the end.
 */
#include "station/line/identity.h"

#include <cctype>

#include "common/test_codes.h"
#include "station/model/plan.h"
#include "station/model/reasons.h"
#include "station/model/text.h"

namespace station {

namespace {

// "aa:bb:cc:dd:ee:ff" in either case, as lower case; false when malformed.
bool normal_mac(const std::string &mac, std::string *out) {
    // Six pairs of digits and five colons make 17 characters, so the colons fall at indexes 2, 5,
    // 8, 11 and 14, where i % 3 is 2. `out` is written only on success.
    if (mac.size() != 17)
        return false;
    std::string lower;
    for (size_t i = 0; i < mac.size(); ++i) {
        const char c = mac[i];
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    *out = lower;
    return true;
}

}  // namespace

std::string unescape_report_text(const std::string &text, bool gbk_pairs) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A GBK trail byte can be 0x5C, the backslash, so the pair is copied whole before the
        // escape checks see it. A lead byte at the very end has no trail and is copied alone.
        if (gbk_pairs && c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        // Tested before \x so that an escaped backslash followed by "x41" gives a backslash and
        // the plain text x41, not the letter A.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
            hex_digit(text[i + 3]) >= 0) {
            // For \x41 this is 4 * 16 + 1 = 65, the letter A. A sequence cut short or with a bad
            // digit fails the test above and stays as written.
            out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

IdentityStatus parse_identity(const Message &report, BoardIdentity *identity) {
    if (report.kind != Message::kReport || report.code != kBoardInfoCode)
        return IdentityStatus::kUnreadable;
    if (report.test_name == K5_UNSUPPORTED_TEST_NAME)
        return IdentityStatus::kUnsupported;

    auto item = [&](const char *name) -> const ResultItem * {
        for (const auto &i : report.items) {
            if (i.name == name)
                return &i;
        }
        return nullptr;
    };
    bool complete = true;
    auto text = [&](const char *name, std::string *field) {
        const ResultItem *i = item(name);
        // An item with no value or several counts as missing: its field is left as it was, and the
        // remaining fields are still read.
        if (i == nullptr || i->values.size() != 1) {
            complete = false;
            return;
        }
        *field = gbk_to_utf8(unescape_report_text(i->values[0], false));
    };
    text("prodNo", &identity->prod_no);
    text("prodDate", &identity->prod_date);
    text("devModel", &identity->model);
    text("devType", &identity->dev_type);
    text("version", &identity->server_version);

    bool macs_usable = true;
    const ResultItem *macs = item("macAddr");
    if (macs == nullptr || macs->values.size() != 2) {
        complete = false;
    } else {
        for (size_t k = 0; k < 2; ++k) {
            const std::string &mac = macs->values[k];
            std::string normal;
            if (normal_mac(mac, &normal)) {
                identity->mac[k] = normal;
            } else {
                // A malformed MAC is still kept as cleaned, clipped text, so the record holds what
                // the board sent.
                identity->mac[k] = clip(gbk_to_utf8(unescape_report_text(mac, false)), 17);
            }
            macs_usable = macs_usable && mac_usable(mac);
        }
    }
    // Missing fields outrank a bad MAC: a report with both comes out as kUnreadable.
    if (!complete)
        return IdentityStatus::kUnreadable;
    return macs_usable ? IdentityStatus::kRead : IdentityStatus::kBadMac;
}

const char *identity_reason(IdentityStatus status) {
    switch (status) {
        case IdentityStatus::kUnreadable:
            return reason::kIdentityUnreadable;
        case IdentityStatus::kBadMac:
            return reason::kBadMac;
        case IdentityStatus::kRead:
        case IdentityStatus::kUnsupported:
            break;
    }
    return "";
}

bool mac_usable(const std::string &mac) {
    std::string normal;
    if (!normal_mac(mac, &normal))
        return false;
    return normal != "00:00:00:00:00:00" && normal != "ff:ff:ff:ff:ff:ff";
}

bool label_acceptable(const std::string &label) {
    const std::string trimmed = trim_blanks(label);
    if (trimmed.empty() || trimmed.size() > kMaxLabel)
        return false;
    for (unsigned char c : trimmed) {
        // Spaces inside the label pass, as 0x20 is within the range; control characters and bytes
        // above 0x7E do not.
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

bool label_matches(const std::string &label, const std::string &prod_no) {
    const std::string wanted = trim_blanks(prod_no);
    // A blank production number matches nothing, not even a blank label.
    return !wanted.empty() && trim_blanks(label) == wanted;
}

}  // namespace station
