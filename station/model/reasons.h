// The station's reason codes: why an attempt or a run did not pass, stable across versions
// (records, JUnit and the MES keep them). Each has its English and Chinese texts in the one
// table below.
#pragma once

#include <cstddef>
#include <string>

#include "station/model/lang.h"

namespace station {
namespace reason {

// Key tests.
constexpr const char *kKeyAllHigh = "key.all_high";
constexpr const char *kKeyAllLow = "key.all_low";
constexpr const char *kKeyPattern = "key.pattern";
constexpr const char *kKeyBadLevels = "key.bad_levels";
// Reports.
constexpr const char *kTestFailed = "test.failed";
constexpr const char *kTestUnsupported = "test.unsupported";
constexpr const char *kTimeLimit = "test.time_limit";
constexpr const char *kNoValue = "report.no_value";
constexpr const char *kBadValue = "report.bad_value";
// The operator.
constexpr const char *kRejected = "operator.rejected";
constexpr const char *kAborted = "operator.aborted";
constexpr const char *kOperatorLeft = "operator.left";
// The board and its link.
constexpr const char *kUnreachable = "board.unreachable";
constexpr const char *kBusy = "board.busy";
constexpr const char *kSilent = "link.silent";
constexpr const char *kReset = "link.reset";
constexpr const char *kUnexpectedReport = "link.unexpected_report";
constexpr const char *kUnreadable = "link.unreadable";
// Identity.
constexpr const char *kIdentityUnreadable = "identity.unreadable";
constexpr const char *kDuplicate = "identity.duplicate";
constexpr const char *kBadMac = "identity.bad_mac";
constexpr const char *kLabelMismatch = "label.mismatch";
constexpr const char *kSerialMismatch = "slot.serial_mismatch";
// The run.
constexpr const char *kNoVariant = "plan.no_variant";
constexpr const char *kInterrupted = "run.interrupted";
constexpr const char *kStoppedOnFail = "run.stopped_on_fail";
// The factory's MES.
constexpr const char *kMesRefused = "mes.refused";
constexpr const char *kMesUnreachable = "mes.unreachable";

}  // namespace reason

// A stable reason code with its texts (UTF-8).
struct Reason {
    const char *code;  // "key.all_high"
    const char *english;
    const char *chinese;
};

// Every reason the station gives, in one table.
extern const Reason kReasons[];
extern const size_t kReasonCount;

// The entry of a code, or null.
const Reason *find_reason(const std::string &code);
// The English text of a code; the code itself when the table lacks it.
std::string reason_text(const std::string &code);
// A record's reason as every front end shows it (terminal, panel, JUnit), in `lang`: its text
// (the code's English words with a detail before or after them), where the code's own words
// become the language's and the detail is kept as it stands. A text that is empty reads as the
// code's English words, else the code; a text without the code's words stays as it is.
std::string reason_in(const std::string &code, const std::string &text, Lang lang);

}  // namespace station
