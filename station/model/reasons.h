// The station's reason codes: why an attempt or a run did not pass, stable across versions
// (records, JUnit and the MES keep them). Each has its English and Chinese texts in the one
// table below.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
// (the code's English words with a detail before or after them, joined by ": "), where the
// code's own words become the language's and so does the detail, when it is one of the forms
// below or a phrase of the station's (a socket's error, what was wrong with a board's frame);
// what others wrote (a label, the MES's answer, a system's message) is kept as it stands. A
// test a detail names reads as the language names it. A text that is empty reads as the code's
// words, else the code; a text without the code's words stays as it is.
std::string reason_in(const std::string &code, const std::string &text, Lang lang);

// The details the station writes beside a reason's words. Each is built here in English, the
// text the records, JUnit and the MES keep, from values that read the same in every language;
// reason_in shows it in the operator's language by its form.
enum class Detail {
    kNoReport,           // code, milliseconds: a report that did not come in time
    kReportUnawaited,    // code: a report when none was awaited
    kReportOther,        // code, code awaited
    kLabelBoard,         // label, the board's production number
    kExpectedBoard,      // the production number expected, the board's
    kDeviceTypeUnknown,  // (none)
    kDeviceType,         // the device type
    kSilentGreeting,     // (none): a connection accepted and nothing sent
    kNoAnswer,           // (none): the MES did not answer
    kAddressError,       // HOST:PORT, the error
    kAccountUnanswered,  // the test (test_detail), the reason with its detail (reason_detail)
};
std::string detail_text(Detail form, const std::vector<std::string> &values = {});

// A test as a reason names it, in English: its code and its short name ("1024 rs485").
std::string test_detail(int code);
// A reason's English words with its detail, as a record keeps them ("WORDS: DETAIL").
std::string reason_detail(const std::string &code, const std::string &detail);

}  // namespace station
