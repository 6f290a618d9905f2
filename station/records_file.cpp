/*
 * Turns run records into two formats, one JSON object per line and a JUnit XML report, and keeps a
 * file of each up to date while runs proceed. JsonLinesSink queues closed runs and appends them in
 * groups, while JUnitSink holds the state of its runs and replaces the whole report when one
 * changes. Each sink has one writer thread, started by open and joined by the destructor; the
 * mutex guards the shared state, and file writes on that thread happen with it released. Counters
 * compared under the mutex let flush wait for what was handed over before it. Write failures are
 * kept for last_error, since the calls that report runs return nothing.
 */
#include "station/records_file.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/file_checks.h"
#include "station/os/files.h"
#include "station/os/time.h"
#include "station/record_view.h"
#include "station/text.h"

namespace station {
namespace {

// Fields in the order the record is read: run, board, plan, times, verdict, attempts.
using json = nlohmann::ordered_json;

// An empty text means the value is absent, so the record carries null instead of an empty string.
json text_or_null(const std::string &text) {
    return text.empty() ? json(nullptr) : json(text);
}

std::string problem(const std::string &what, const std::string &path, const std::string &reason) {
    return what + " '" + path + "': " + reason;
}

// "2026-12-21T01:43:21": JUnit's timestamp, UTC, without a zone as its readers expect.
std::string junit_timestamp(int64_t ms) {
    // The full form has milliseconds and a Z after the seconds; the first 19 characters end
    // exactly at the seconds.
    const std::string full = rfc3339_utc(ms);
    return full.substr(0, 19);
}

// Milliseconds as seconds with three decimals: 1234 gives 1.234. A negative duration is written as
// 0.000.
std::string seconds(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms < 0 ? 0 : ms) / 1000.0);
    return buf;
}

std::string attr(const std::string &text) {
    return xml_escape(text);
}

std::string joined(const std::vector<std::string> &values) {
    std::string out;
    for (const auto &v : values)
        out += (out.empty() ? "" : " ") + v;
    return out;
}

// The testcase a run's own failure goes to when no attempt carries it.
std::string run_case_name(const std::string &reason_code) {
    // rfind with position 0 can match only at the start of the text, so this is a prefix test that
    // does not search the rest of the code.
    if (reason_code.rfind("board.", 0) == 0)
        return "connect";
    if (reason_code.rfind("identity.", 0) == 0 || reason_code.rfind("label.", 0) == 0 ||
        reason_code.rfind("slot.", 0) == 0)
        return "identity";
    return "run";
}

}  // namespace

// One run's testsuite; adds its figures to `total`.
std::string junit_suite(const RunRecord &run, size_t index, JUnitTotals *total) {
    // One testcase element before rendering. The default outcome, skipped, stands for a planned
    // test that has no attempt yet.
    struct Case {
        std::string classname, name;
        int64_t ms = 0;
        Outcome outcome = Outcome::kSkipped;
        std::string reason_code, reason_text, detail, history;
        std::string account;  // the board's accounts of the failed attempts
    };
    std::vector<Case> cases;
    // An open run gets no station case, and its unfinished tests are reported as not run yet
    // instead of not run.
    const bool open = run.outcome == Outcome::kRunning;
    const bool failed_run = run.outcome == Outcome::kFail || run.outcome == Outcome::kError ||
                            run.outcome == Outcome::kInterrupted;
    // Tracks whether some attempt already carries the run's own reason. A run without a reason
    // code has nothing to show, so it starts as shown.
    bool reason_shown = run.reason_code.empty();
    std::vector<TestRow> rows;
    // A board that was never tested: one case for what stopped it, nothing skipped.
    const bool never_tested =
        run.attempts.empty() && failed_run && run_case_name(run.reason_code) == "connect";
    if (!never_tested) {
        // One case per test of the plan, from its last attempt; the positions of the plan
        // first, then any attempt of a position the plan does not list.
        rows = test_rows(run);
        for (const TestRow &row : rows) {
            Case c;
            c.classname = "k5." + test_short_name(row.code);
            c.ms = row.total_ms;
            if (row.last != nullptr) {
                const Attempt &a = *row.last;
                // A testcase has no running state here, so an attempt in progress is reported as
                // skipped; the skipped count below adds the running tests to match.
                c.outcome = a.outcome == Outcome::kRunning ? Outcome::kSkipped : a.outcome;
                c.reason_code = a.reason_code;
                c.reason_text = a.reason_text;
                c.detail = joined(a.values);
            }
            // Every attempt of a retried test, in the case's output.
            for (const Attempt &a : run.attempts) {
                // Attempts belong to a row by position, not by code, so a test that stands twice
                // in the plan keeps its attempts apart.
                if (a.position != row.position)
                    continue;
                // An earlier attempt counts too, not just the last one: once any attempt of the
                // row has the run's code, no separate station case is added for it.
                reason_shown = reason_shown || a.reason_code == run.reason_code;
                if (a.account_state == "read") {
                    if (!a.detail.empty())
                        c.account +=
                            "attempt " + std::to_string(a.attempt) + " detail: " + a.detail + "\n";
                    c.account += "board's account of attempt " + std::to_string(a.attempt) + ":\n";
                    for (const std::string &line : a.account)
                        c.account += line + "\n";
                } else if (a.account_state == "none") {
                    c.account += "attempt " + std::to_string(a.attempt) +
                                 ": no account (the board does not tell it)\n";
                }
                // The history is written for retried tests alone; with a single attempt the case
                // itself already tells the outcome, values and reason.
                if (row.attempts > 1)
                    c.history += "attempt " + std::to_string(a.attempt) + ": " +
                                 outcome_name(a.outcome) +
                                 (a.values.empty() ? "" : " (" + joined(a.values) + ")") +
                                 (a.reason_code.empty() ? "" : ", " + a.reason_text) + "\n";
            }
            c.name = std::to_string(row.code) + " " + row.name;
            cases.push_back(std::move(c));
        }
    }
    int station_failures = 0, station_errors = 0;  // the station's own case
    // Without this case, a run that failed outside its tests would look as if nothing went wrong.
    // It is added when the closed run failed and no attempt has its reason code.
    if (!open && failed_run && !reason_shown) {
        Case c;
        c.classname = "k5.station";
        c.name = run_case_name(run.reason_code);
        // Just a plain fail stays a failure; an error and an interrupted run both become a JUnit
        // error.
        c.outcome = run.outcome == Outcome::kFail ? Outcome::kFail : Outcome::kError;
        c.reason_code = run.reason_code;
        c.reason_text = run.reason_text;
        // Counted apart because the tally below is taken from the test rows and does not see this
        // case.
        ++(c.outcome == Outcome::kFail ? station_failures : station_errors);
        // Connect and identity problems come before the tests, so their case goes first; a general
        // run failure goes after them.
        cases.insert(never_tested || c.name != "run" ? cases.begin() : cases.end(), c);
    }

    // The tests' tallies and the station's own case.
    const Tally t = tally(rows);
    JUnitTotals counts;
    // Taken from the cases and not from the rows, so the station's own case is included. A board
    // that was never tested and ended in an error gives tests 1, errors 1.
    counts.tests = static_cast<int>(cases.size());
    counts.failures = t.failed + station_failures;
    counts.errors = t.errors + station_errors;
    // Pending and running tests are rendered with a skipped element, so they have to be counted as
    // skipped for the totals to agree with the cases.
    counts.skipped = t.skipped + t.pending + t.running;
    for (const Case &c : cases)
        counts.ms += c.ms;
    // A finished run reports its elapsed time, which includes the time between tests. While end_ms
    // is still 0 the sum of the cases stands in.
    if (run.end_ms > run.start_ms)
        counts.ms = run.end_ms - run.start_ms;

    // Unique per run, so that a CI server never merges two boards, nor two runs of one: the
    // slot and address, the board (production number, else MAC, else label) and the run.
    std::string name = (run.slot.empty() ? "" : run.slot + " ") + run.board.address + ":" +
                       std::to_string(run.board.port);
    const std::string &board = !run.board.prod_no.empty()  ? run.board.prod_no
                               : !run.board.mac[0].empty() ? run.board.mac[0]
                                                           : run.board.label;
    if (!board.empty())
        name += " " + board;
    if (!run.run_id.empty())
        name += " run " + run.run_id;

    std::string x =
        "  <testsuite name=\"" + attr(name) + "\" tests=\"" + std::to_string(counts.tests) +
        "\" failures=\"" + std::to_string(counts.failures) + "\" errors=\"" +
        std::to_string(counts.errors) + "\" skipped=\"" + std::to_string(counts.skipped) +
        "\" time=\"" + seconds(counts.ms) + "\" timestamp=\"" + junit_timestamp(run.start_ms) +
        "\" hostname=\"" + attr(run.board.address) + "\" id=\"" + std::to_string(index) + "\">\n";
    // Properties with an empty value are left out below, so an unknown MAC or operator leaves no
    // element behind.
    const std::pair<const char *, std::string> properties[] = {
        {"run_id", run.run_id},
        {"station", run.station},
        {"operator", run.operator_id},
        {"slot", run.slot},
        {"board.address", run.board.address},
        {"board.port", std::to_string(run.board.port)},
        {"board.mac1", run.board.mac[0]},
        {"board.mac2", run.board.mac[1]},
        {"board.prod_no", run.board.prod_no},
        {"board.prod_date", run.board.prod_date},
        {"board.model", run.board.model},
        {"board.dev_type", run.board.dev_type},
        {"board.server_version", run.board.server_version},
        {"board.label", run.board.label},
        {"plan.name", run.plan_name},
        {"plan.sha256", run.plan_sha256},
        {"outcome", outcome_name(run.outcome)},
        {"reason", run.reason_code},
    };
    x += "    <properties>\n";
    for (const auto &[key, value] : properties) {
        if (!value.empty())
            x += "      <property name=\"" + std::string(key) + "\" value=\"" + attr(value) +
                 "\"/>\n";
    }
    x += "    </properties>\n";
    for (const Case &c : cases) {
        x += "    <testcase classname=\"" + attr(c.classname) + "\" name=\"" + attr(c.name) +
             "\" time=\"" + seconds(c.ms) + "\"";
        // The message falls back to the code when there is no text. Both are escaped here, once,
        // and must not be escaped again where they are inserted.
        const std::string message = attr(c.reason_text.empty() ? c.reason_code : c.reason_text);
        const std::string type = attr(c.reason_code);
        std::string body;
        switch (c.outcome) {
            case Outcome::kPass:
                break;
            case Outcome::kFail:
                body = "      <failure message=\"" + message + "\" type=\"" + type + "\">" +
                       attr(c.detail) + "</failure>\n";
                break;
            case Outcome::kError:
            case Outcome::kInterrupted:
                body = "      <error message=\"" + message + "\" type=\"" + type + "\">" +
                       attr(c.detail) + "</error>\n";
                break;
            case Outcome::kSkipped:
            case Outcome::kRunning:
                // Tests the reason text, not the message: a skipped case with a code but no text
                // gets one of the fixed messages.
                if (!c.reason_text.empty())
                    body = "      <skipped message=\"" + message + "\"/>\n";
                else
                    body = open ? "      <skipped message=\"not run yet\"/>\n"
                                : "      <skipped message=\"not run\"/>\n";
                break;
        }
        // A passed case can have output too, for example the history of a test that passed on its
        // second attempt.
        if (!c.history.empty() || !c.account.empty())
            body += "      <system-out>" + attr(c.history + c.account) + "</system-out>\n";
        // The opening tag was left without its closing bracket until here: a case without a body
        // closes itself, any other gets its content and an end tag.
        x += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
    }
    x += "  </testsuite>\n";

    // Adds to what the caller has, so total must start from zero or from the sum of the suites
    // before it.
    total->tests += counts.tests;
    total->failures += counts.failures;
    total->errors += counts.errors;
    total->skipped += counts.skipped;
    total->ms += counts.ms;
    return x;
}

std::string rfc3339_utc(int64_t ms) {
    // Rounds down for times before 1970 too, so that the rest stays within 0 to 999. For -1 ms,
    // secs is -1 and rest is 999, which gives 23:59:59.999 of the day before the epoch; plain
    // division would give secs 0 and rest -1.
    const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const int64_t rest = ms - secs * 1000;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    os::utc_time(t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(rest));
    return buf;
}

namespace {

// A member appended in order: the keys of a record are distinct and written once, so the
// ordered map's search for an existing key is spared; values are moved, never copied.
void put(json *object, const char *key, json value) {
    object->get_ref<json::object_t &>().emplace_back(key, std::move(value));
}

}  // namespace

// Builds the record from the inside out, attempts, board and plan first, then moves them into the
// run's object. Optional texts become null when empty, while run_id, station and the plan's fields
// stay strings and the lists stay arrays, so a reader finds the same keys in each record.
std::string record_json(const RunRecord &run) {
    json attempts = json::array();
    attempts.get_ref<json::array_t &>().reserve(run.attempts.size());
    for (const Attempt &a : run.attempts) {
        json o = json::object();
        // Room for the 13 members put below; a new member should raise the number to keep the
        // object from growing midway.
        o.get_ref<json::object_t &>().reserve(13);
        put(&o, "position", a.position);
        put(&o, "code", a.code);
        put(&o, "name", a.name);
        put(&o, "attempt", a.attempt);
        put(&o, "outcome", outcome_name(a.outcome));
        put(&o, "values", a.values);
        put(&o, "reason_code", text_or_null(a.reason_code));
        put(&o, "reason_text", text_or_null(a.reason_text));
        put(&o, "start", rfc3339_utc(a.start_ms));
        put(&o, "duration_ms", a.duration_ms);
        put(&o, "detail", text_or_null(a.detail));
        put(&o, "account_state", text_or_null(a.account_state));
        put(&o, "account", a.account);
        attempts.get_ref<json::array_t &>().push_back(std::move(o));
    }
    const BoardIdentity &b = run.board;
    json board = json::object();
    put(&board, "address", b.address);
    put(&board, "port", b.port);
    put(&board, "mac", json::array({text_or_null(b.mac[0]), text_or_null(b.mac[1])}));
    put(&board, "prod_no", text_or_null(b.prod_no));
    put(&board, "prod_date", text_or_null(b.prod_date));
    put(&board, "model", text_or_null(b.model));
    put(&board, "dev_type", text_or_null(b.dev_type));
    put(&board, "server_version", text_or_null(b.server_version));
    put(&board, "label", text_or_null(b.label));
    json plan = json::object();
    put(&plan, "name", run.plan_name);
    put(&plan, "sha256", run.plan_sha256);
    json j = json::object();
    put(&j, "run_id", run.run_id);
    put(&j, "station", run.station);
    put(&j, "operator", text_or_null(run.operator_id));
    put(&j, "slot", text_or_null(run.slot));
    put(&j, "board", std::move(board));
    put(&j, "plan", std::move(plan));
    put(&j, "start", rfc3339_utc(run.start_ms));
    // An end of 0 means the run has not ended; it is written as null and not as a date in 1970.
    put(&j, "end", run.end_ms == 0 ? json(nullptr) : json(rfc3339_utc(run.end_ms)));
    put(&j, "outcome", outcome_name(run.outcome));
    put(&j, "reason_code", text_or_null(run.reason_code));
    put(&j, "reason_text", text_or_null(run.reason_text));
    put(&j, "planned_codes", run.planned_codes);
    put(&j, "attempts", std::move(attempts));
    // Texts are cleaned UTF-8 already; a stray byte still never makes the line unreadable.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// A run as the file sinks keep it: its frames are never written to them.
RunRecord without_frames(const RunRecord &run) {
    RunRecord r = run_header(run);
    r.attempts = run.attempts;
    return r;
}

}  // namespace

RecordFileWrites disk_writes() {
    RecordFileWrites w;
    // Success means both written and synced: the sync is skipped when the write fails, and reason
    // then tells of the write.
    w.append = [](os::File &file, const std::string &bytes, std::string *reason) {
        return file.write_all(bytes.data(), bytes.size(), reason) && file.sync(reason);
    };
    w.replace = write_file_atomically;
    return w;
}

JsonLinesSink::JsonLinesSink(std::string path, RecordFileWrites writes)
    : path_(std::move(path)), writes_(std::move(writes)) {}

// stop_ is set under the mutex so that the writer cannot miss it between testing its condition and
// going to sleep. The join waits until the queued runs have been attempted, and the members the
// thread uses stay alive until then.
JsonLinesSink::~JsonLinesSink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool JsonLinesSink::open(std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call changes nothing, so there is one file and one writer thread at most.
    if (file_)
        return true;
    // Only a file is appended to: never a FIFO or a device, which would block or swallow it.
    *error = output_file_problem(path_, false);
    if (!error->empty())
        return false;
    std::string reason;
    os::File file = os::File::open(path_, os::File::kAppend, &reason);
    if (!file) {
        *error = problem("cannot open", path_, reason);
        return false;
    }
    os::FileInfo info;
    // Checked again on the opened file itself, since the check above looked at the path before it
    // was opened.
    if (!file.info(&info, &reason) || info.kind != os::FileKind::kRegular) {
        *error = path_ + ": not a regular file";
        return false;
    }
    // A last line cut short by a crash is ended, so that our first line stands on its own.
    char last = '\n';
    // An empty file skips the read and leaves last as a newline, so nothing is added to it.
    if (info.size > 0 && file.read_at(info.size - 1, &last, 1, &reason) == 1 && last != '\n' &&
        !writes_.append(file, "\n", &reason)) {
        *error = problem("cannot write", path_, reason);
        return false;
    }
    // The file has to be in place before the thread starts, because the writer uses it without the
    // lock.
    file_ = std::move(file);
    thread_ = std::thread(&JsonLinesSink::writer, this);
    return true;
}

// Queues a copy and returns without waiting for the disk. A run_id already taken is ignored, so
// closing a run twice gives one line. A run refused because the file is not open is not marked as
// taken, so it can be handed over again after open.
void JsonLinesSink::run_closed(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
        error_ = "'" + path_ + "' is not open";
        return;
    }
    if (!taken_.insert(run.run_id).second)
        return;
    waiting_.push_back(without_frames(run));
    ++handed_;
    cv_.notify_all();
}

// Waits for the runs handed over before the call; later ones do not prolong it. Failed groups
// count as done too, so a return does not mean success: ask last_error. Without a writer thread it
// returns at once.
void JsonLinesSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = handed_;
    cv_.wait(lock, [&] { return done_ >= wanted || !thread_.joinable(); });
}

std::string JsonLinesSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Writes what waits as one group: its lines in one write, then one sync.
void JsonLinesSink::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        // The queue is tested before stop_ matters: a stop with runs still waiting goes on to
        // write them first.
        if (waiting_.empty())
            return;  // stopped, and everything written
        std::vector<RunRecord> group;
        // The swap takes the whole queue at once, so run_closed can fill a new one while this
        // group is written without the lock.
        group.swap(waiting_);
        lock.unlock();
        std::string bytes;
        for (const RunRecord &run : group)
            bytes += record_json(run) + "\n";
        std::string reason;
        const bool ok = writes_.append(file_, bytes, &reason);
        lock.lock();
        if (!ok) {
            error_ = problem("cannot write", path_, reason);
            // Not written: a run closed again is tried again.
            for (const RunRecord &run : group)
                taken_.erase(run.run_id);
        }
        // Advances after a failure as well; otherwise flush would wait forever for a group that is
        // not coming back.
        done_ += group.size();
        cv_.notify_all();
    }
}

std::string junit_head(const std::string &name, const JUnitTotals &total) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + attr(name) +
           "\" time=\"" + seconds(total.ms) + "\" tests=\"" + std::to_string(total.tests) +
           "\" failures=\"" + std::to_string(total.failures) + "\" errors=\"" +
           std::to_string(total.errors) + "\">\n";
}

const char *junit_tail() {
    return "</testsuites>\n";
}

// The head carries the totals, so the suites have to be rendered before it although they follow it
// in the text.
std::string junit_xml(const std::vector<RunRecord> &runs, const std::string &name) {
    JUnitTotals total;
    std::string suites;
    for (size_t i = 0; i < runs.size(); ++i)
        suites += junit_suite(runs[i], i, &total);
    return junit_head(name, total) + suites + junit_tail();
}

JUnitSink::JUnitSink(std::string path, std::string name, RecordFileWrites writes)
    : path_(std::move(path)), name_(std::move(name)), writes_(std::move(writes)) {}

JUnitSink::~JUnitSink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Writes the report before starting the thread, so a path that cannot be written is told to the
// caller at once. Runs reported before open are already part of this first document.
bool JUnitSink::open(std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file is replaced by a rename: only ever a file, never a FIFO or a device.
    *error = output_file_problem(path_, true);
    if (!error->empty()) {
        error_ = *error;
        return false;
    }
    if (!writes_.replace(path_, document_locked(), error)) {
        error_ = *error;
        return false;
    }
    written_ = version_;
    if (!thread_.joinable())
        thread_ = std::thread(&JUnitSink::writer, this);
    return true;
}

// Finds the run's entry by run_id, or appends one. Call it with the mutex held and only to change
// the run, since it drops the rendered suite. Entries are not removed or reordered, so an entry's
// index, which is the suite's id, stays valid in the cached text.
JUnitSink::Entry &JUnitSink::entry(const RunRecord &run) {
    auto found = index_.find(run.run_id);
    if (found != index_.end()) {
        Entry &e = runs_[found->second];
        e.suite.clear();  // the run changes: rendered again
        return e;
    }
    index_.emplace(run.run_id, runs_.size());
    runs_.emplace_back();
    runs_.back().run = run_header(run);
    return runs_.back();
}

void JUnitSink::run_opened(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(run);
    changed_locked();
}

void JUnitSink::run_updated(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &e = entry(run);
    // The attempts gathered so far are set aside while the header is replaced, so they survive
    // whatever the passed run holds.
    std::vector<Attempt> attempts = std::move(e.run.attempts);
    e.run = run_header(run);
    e.run.attempts = std::move(attempts);
    changed_locked();
}

// Position and attempt number together identify an attempt. A repeated report replaces the stored
// one, while attempt 2 of a position is added beside attempt 1.
void JUnitSink::attempt_done(const RunRecord &run, const Attempt &attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &e = entry(run);
    bool known = false;
    for (Attempt &a : e.run.attempts) {
        if (a.position == attempt.position && a.attempt == attempt.attempt) {
            a = attempt;
            known = true;
        }
    }
    if (!known)
        e.run.attempts.push_back(attempt);
    changed_locked();
}

void JUnitSink::run_closed(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The closed run is taken as complete: its own attempts replace those gathered by
    // attempt_done.
    entry(run).run = without_frames(run);
    changed_locked();
}

// Waits until the state at the time of the call has been written, or its write has failed. A newer
// document satisfies it as well, because versions only grow.
void JUnitSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = version_;
    cv_.wait(lock, [&] { return written_ >= wanted || !thread_.joinable(); });
}

std::string JUnitSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Renders again only the suites that entry has cleared: with 40 runs and one changed, junit_suite
// is called once and 39 texts are reused. Totals are kept per entry so that they can be summed
// again without rendering. The mutex must be held.
std::string JUnitSink::document_locked() {
    JUnitTotals total;
    size_t size = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
        Entry &e = runs_[i];
        if (e.suite.empty()) {
            e.totals = JUnitTotals();
            e.suite = junit_suite(e.run, i, &e.totals);
        }
        total.tests += e.totals.tests;
        total.failures += e.totals.failures;
        total.errors += e.totals.errors;
        total.skipped += e.totals.skipped;
        total.ms += e.totals.ms;
        size += e.suite.size();
    }
    std::string text = junit_head(name_, total);
    // The sizes summed above and 16 spare bytes, enough for the 14 of the closing tag, let the
    // text be appended without growing again.
    text.reserve(text.size() + size + 16);
    for (const Entry &e : runs_)
        text += e.suite;
    text += junit_tail();
    return text;
}

// Every change ends here, with the mutex held. With a writer thread it just raises the version and
// wakes it; without one the file is replaced before the call returns.
void JUnitSink::changed_locked() {
    ++version_;
    if (thread_.joinable()) {
        cv_.notify_all();
        return;
    }
    // Not opened: written here, so that nothing is lost.
    std::string error;
    if (!writes_.replace(path_, document_locked(), &error))
        error_ = error;
    written_ = version_;
}

// Writes the newest state whenever it changed; changes that arrive during a write are taken
// together by the next one.
void JUnitSink::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || written_ < version_; });
        // Stopping alone is not enough to leave: a version not yet written is written first, then
        // the loop comes back here.
        if (written_ == version_ && stop_)
            return;
        const uint64_t version = version_;
        // Rendered under the lock because it reads and fills the entries; the slow replacement
        // below works on this text alone.
        const std::string text = document_locked();
        lock.unlock();
        std::string error;
        const bool ok = writes_.replace(path_, text, &error);
        lock.lock();
        if (!ok)
            error_ = error;
        // Set to the version that was rendered, not to the current one. If version 5 was being
        // written while changes raised it to 7, written_ becomes 5 and one more pass covers both.
        // A failed write also counts, so it is not repeated until the next change.
        written_ = version;
        cv_.notify_all();
    }
}

bool write_file_atomically(const std::string &path, const std::string &text, std::string *error) {
    return os::replace_file_with(path, text, error);
}

}  // namespace station
