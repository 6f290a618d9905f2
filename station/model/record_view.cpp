/*
 * Derives what is shown and counted about a run from its raw attempts. test_row() scans the
 * attempts for one position and settles its state, test_rows() does so for the plan and then for
 * stray positions, and tally() and first_failure() read the finished rows. RowTally reaches its
 * counts without rows, by replacing a position's earlier outcome as attempts arrive. Rows hold
 * pointers into the record and to the running attempt, so both must outlive the rows, and the
 * attempts must not be reallocated meanwhile.
 */
#include "station/model/record_view.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "common/test_codes.h"
#include "station/model/reasons.h"
#include "station/model/text.h"

namespace station {
namespace {

// Holds the names already converted, so that lookups need no further GBK decoding.
struct Names {
    std::string name, short_name;
    std::string english;  // the station's short name, where the catalogue gives one
};

// Made once: every document of the panel names every test of its plan.
const Names *catalogue_names(int code) {
    // A local static is initialised once even with several threads, and the map is const
    // afterwards, so the pointers handed out stay valid until the program ends.
    static const std::map<int, Names> names = [] {
        std::map<int, Names> m;
        for (size_t i = 0; i < k5_test_code_count; ++i) {
            const K5TestCodeInfo &info = k5_test_codes[i];
            // If a code were listed twice, the later entry would overwrite the names of the
            // earlier one.
            Names &n = m[info.code];
            n.name = gbk_to_utf8(info.test_name ? info.test_name : K5_UNSUPPORTED_TEST_NAME);
            n.short_name = info.short_name ? info.short_name : info.name;
            n.english = info.short_name ? info.short_name : "";
        }
        return m;
    }();
    auto it = names.find(code);
    return it == names.end() ? nullptr : &it->second;
}

}  // namespace

// The reference is to static storage in both cases, so a caller may keep it.
const std::string &test_name(int code) {
    static const std::string unsupported = gbk_to_utf8(K5_UNSUPPORTED_TEST_NAME);
    const Names *n = catalogue_names(code);
    return n ? n->name : unsupported;
}

std::string test_short_name(int code) {
    const Names *n = catalogue_names(code);
    return n ? n->short_name : std::to_string(code);
}

std::string test_english_name(int code) {
    const Names *n = catalogue_names(code);
    return n ? n->english : std::string();
}

// The first source that is not empty wins. Of the two MACs only the first is consulted, and it is
// lowered so that AA:BB and aa:bb give one key.
std::string board_key(const BoardIdentity &board) {
    if (!board.prod_no.empty())
        return board.prod_no;
    if (!board.mac[0].empty())
        return lower(board.mac[0]);
    return trim_blanks(board.label);
}

// Positions count from 1. The lower bound is tested first, because a negative position cast to
// size_t would become huge.
bool in_plan(const RunRecord &run, int position) {
    return position >= 1 && static_cast<size_t>(position) <= run.planned_codes.size();
}

TestRow test_row(const RunRecord &run, int position, const Attempt *running) {
    TestRow row;
    row.position = position;
    row.planned = in_plan(run, position);
    // The planned code is a starting value; an attempt at this position replaces it below with the
    // code it really ran.
    row.code = row.planned ? run.planned_codes[static_cast<size_t>(position - 1)] : 0;
    const std::string *report_name = nullptr;
    for (const Attempt &a : run.attempts) {
        if (a.position != position)
            continue;
        ++row.attempts;
        row.total_ms += a.duration_ms;
        // The highest attempt number wins whatever the order of the record, and on equal numbers
        // the later entry does.
        if (row.last == nullptr || a.attempt >= row.last->attempt)
            row.last = &a;
        if (!a.name.empty())
            report_name = &a.name;
    }
    // The attempt in flight counts only if it is newer than the last finished one. With attempt 2
    // already in the record, a running attempt 2 is the same one seen before it finished, and is
    // ignored.
    if (running != nullptr && running->position == position &&
        (row.last == nullptr || running->attempt > row.last->attempt))
        row.running = running;
    if (row.running != nullptr) {
        row.code = row.running->code;
        row.outcome = Outcome::kRunning;
    } else if (row.last != nullptr) {
        row.code = row.last->code;
        row.outcome = row.last->outcome;
        if (row.outcome != Outcome::kPass)
            row.detail = row.last->detail;
    } else {
        row.outcome = Outcome::kSkipped;
        row.pending = run.end_ms == 0;
    }
    // The last attempt's own name goes first; if it has none, the latest name reported by another
    // attempt at this position stands, and then the catalogue's.
    if (row.last != nullptr && !row.last->name.empty())
        report_name = &row.last->name;
    row.name = report_name ? *report_name : test_name(row.code);
    return row;
}

std::vector<TestRow> test_rows(const RunRecord &run, const Attempt *running) {
    std::vector<TestRow> rows;
    const int planned = static_cast<int>(run.planned_codes.size());
    for (int p = 1; p <= planned; ++p)
        rows.push_back(test_row(run, p, running));
    // Positions the plan does not name, in their order (each once).
    std::vector<int> others;
    // Keeps the list sorted and without duplicates as it grows, and drops positions below 1. With
    // three planned tests and attempts at 5, 4 and 5, it ends as 4, 5, and the rows run from 1 to
    // 5.
    auto note = [&](int position) {
        if (!in_plan(run, position) && position >= 1) {
            auto at = std::lower_bound(others.begin(), others.end(), position);
            if (at == others.end() || *at != position)
                others.insert(at, position);
        }
    };
    for (const Attempt &a : run.attempts)
        note(a.position);
    if (running != nullptr)
        note(running->position);
    for (int p : others)
        rows.push_back(test_row(run, p, running));
    return rows;
}

namespace {

// A row's outcome into its count, by `by` (1 to count it, -1 to take it back).
void count(Outcome outcome, bool pending, Tally *t, int by) {
    // Errors and interruptions share a counter, and `pending` matters only for a skipped row.
    // Taking a row back needs the same arguments that counted it.
    switch (outcome) {
        case Outcome::kPass:
            t->passed += by;
            break;
        case Outcome::kFail:
            t->failed += by;
            break;
        case Outcome::kError:
        case Outcome::kInterrupted:
            t->errors += by;
            break;
        case Outcome::kRunning:
            t->running += by;
            break;
        case Outcome::kSkipped:
            (pending ? t->pending : t->skipped) += by;
            break;
    }
}

}  // namespace

Tally tally(const std::vector<TestRow> &rows) {
    Tally t;
    for (const TestRow &row : rows)
        count(row.outcome, row.pending, &t, 1);
    return t;
}

// Holds one entry per position. If position 3 fails on attempt 1, failed is 1; when attempt 2
// passes, the failure is taken back and passed becomes 1.
void RowTally::add(const Attempt &a) {
    auto it = std::find_if(last_.begin(), last_.end(),
                           [&](const Last &l) { return l.position == a.position; });
    if (it == last_.end()) {
        last_.push_back({a.position, a.attempt, a.outcome});
    } else if (a.attempt >= it->attempt) {
        // Must come before the entry is overwritten, since it needs the old outcome to lower the
        // right counter.
        count(it->outcome, false, &tally_, -1);
        *it = {a.position, a.attempt, a.outcome};
    } else {
        return;  // an older attempt than the one counted
    }
    count(a.outcome, false, &tally_, 1);
}

// Looks at the last finished attempt, not the row's outcome, so a failed test being retried still
// counts. The result points into `rows`, which must outlive it.
const TestRow *first_failure(const std::vector<TestRow> &rows) {
    for (const TestRow &row : rows) {
        if (row.last != nullptr && row.last->outcome != Outcome::kPass)
            return &row;
    }
    return nullptr;
}

}  // namespace station
