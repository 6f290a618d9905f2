// The board's identity from its board-info report, and the rules of labels and MACs. Pure
// functions, no I/O.
#pragma once

#include <cstddef>
#include <string>

#include "station/line/report.h"
#include "station/model/record.h"

namespace station {

constexpr size_t kMaxLabel = 64;

// How the board-info report came out.
enum class IdentityStatus {
    kRead,         // every field read; the identity is filled
    kUnsupported,  // an older server without the code: the label is the identity
    kUnreadable,   // a Fail, a report of another shape, or fields missing (identity.unreadable);
                   // the fields that could be read are filled
    kBadMac,       // read, but a MAC is all 00 or all FF or malformed (identity.bad_mac)
};

// Fills the identity fields (MACs, production number and date, model, device type, server
// version) from a board-info report. Texts have their \xNN and \\ escapes undone and are
// turned from GBK into cleaned UTF-8. Address, port and label are left as they are.
IdentityStatus parse_identity(const Message &report, BoardIdentity *identity);

// The reason code of a status ("" for kRead and kUnsupported).
const char *identity_reason(IdentityStatus status);

// Undoes the escapes of a report's texts (identity fields, account lines): "\xNN" is the byte
// NN and "\\" a backslash; anything else stands as it is. With gbk_pairs a GBK character (a
// lead byte and its trail) is kept whole, whatever its trail byte.
std::string unescape_report_text(const std::string &text, bool gbk_pairs);

// A MAC "aa:bb:cc:dd:ee:ff" (either case) that is neither all 00 nor all FF.
bool mac_usable(const std::string &mac);

// A scanned label is taken when, trimmed, it is 1 to 64 printable ASCII bytes.
bool label_acceptable(const std::string &label);

// A label matches when it equals the production number, both trimmed; case counts.
bool label_matches(const std::string &label, const std::string &prod_no);

}  // namespace station
