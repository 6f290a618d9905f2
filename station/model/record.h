// The record of one board run: a value type that every store takes (JSON Lines, SQLite,
// PostgreSQL) and every front end shows. Texts are UTF-8, already cleaned; times are
// milliseconds since the Unix epoch, UTC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

// The outcome of a run or of one attempt. kRunning only while a run is open; kInterrupted
// for a run that a station left open (killed, or ended by a signal).
enum class Outcome { kPass, kFail, kError, kSkipped, kRunning, kInterrupted };

// "pass", "fail", "error", "skipped", "running", "interrupted": the stored form.
const char *outcome_name(Outcome outcome);
// The inverse of outcome_name; false for any other text.
bool outcome_from_name(const std::string &name, Outcome *outcome);

// What the station knows of the board in a slot. Empty texts are unknown.
struct BoardIdentity {
    std::string address;  // host as given in the line or --board
    uint16_t port = 36001;
    std::string mac[2];   // "aa:bb:cc:dd:ee:ff"
    std::string prod_no;  // production number (serial)
    std::string prod_date;
    std::string model;
    std::string dev_type;  // "0x21001"
    std::string server_version;
    std::string label;  // the scanned label
};

// One attempt of one test of the plan.
struct Attempt {
    int position = 0;  // 1-based place of the test in the plan
    int code = 0;
    std::string name;  // the report's TestName, else the catalogue's
    int attempt = 1;   // 1-based; retries count up
    Outcome outcome = Outcome::kSkipped;
    std::vector<std::string> values;
    std::string reason_code;  // stable code such as "key.all_high"; empty on a plain pass
    std::string reason_text;  // English
    int64_t start_ms = 0;
    // The board's time: from the command sent to its report (or to the attempt's end when no
    // report came). The operator's time after it is apart: a confirmation's wait for the
    // answer, 0 for a test that asks nothing after its report.
    int64_t duration_ms = 0;
    int64_t operator_ms = 0;
    // After a failure, the board's account of the test (account.h): its console lines, UTF-8,
    // cleaned; what became of the question; and the line that says most, the failure's detail.
    std::vector<std::string> account;
    std::string account_state;
    std::string detail;
    // Lines of the account that were not kept: past the bytes an attempt keeps, or those of a
    // run (account.h).
    int64_t account_not_kept = 0;
};

// One frame as it crossed the link, kept for failure analysis.
struct Frame {
    int64_t time_ms = 0;
    bool from_board = true;
    std::string bytes;  // the frame's text as sent (GBK), without the length prefix
};

// What a run was for: a board of the production, or a golden board's check of its fixture.
constexpr const char *kPurposeProduction = "production";
constexpr const char *kPurposeGolden = "golden";

struct RunRecord {
    std::string run_id;  // UUID, lower case, 36 characters
    std::string station;
    std::string line_name;  // the line the station belongs to; empty: none set
    std::string operator_id;
    std::string slot;
    BoardIdentity board;
    std::string plan_name;
    std::string plan_sha256;  // hex of the SHA-256 of the plan's text
    int64_t start_ms = 0;
    int64_t end_ms = 0;  // 0 while the run is open
    Outcome outcome = Outcome::kRunning;
    std::string reason_code;
    std::string reason_text;
    std::vector<int> planned_codes;  // the plan's codes in order: what a writer shows as skipped
    std::vector<Attempt> attempts;   // in the order they were made
    std::vector<Frame> frames;
    // Frames of the link that were seen but not kept: heartbeats past the first few, and
    // whatever came past the byte limit of a run's frames. Known once the run is closed.
    int64_t frames_not_kept = 0;
    std::string purpose = kPurposeProduction;  // kPurposeProduction or kPurposeGolden
};

// A copy of the run's header: every field but its attempts and frames.
RunRecord run_header(const RunRecord &run);
// Whether two records have the same header (attempts and frames are not looked at).
bool same_header(const RunRecord &a, const RunRecord &b);

// Where a run's record goes as it is made. Calls come from the run's own thread, in order:
// run_opened once, then run_updated and attempt_done any number of times, then run_closed
// once. Every call is idempotent: the same run (run_id) or the same attempt (run_id,
// position, attempt) written twice is stored once. A store never throws into the line; it
// keeps its own last error.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // The run's header as far as it is known (no attempts yet, outcome kRunning).
    virtual void run_opened(const RunRecord &run) = 0;
    // The header changed (identity read, label scanned); attempts are not looked at.
    virtual void run_updated(const RunRecord &run) = 0;
    // One attempt whose report arrived (or that ended in error).
    virtual void attempt_done(const RunRecord &run, const Attempt &attempt) = 0;
    // The whole run, with its end, outcome, every attempt and its frames.
    virtual void run_closed(const RunRecord &run) = 0;
};

}  // namespace station
