/*
 * Carries check-ins and run results to the MES, with a database between them so that results
 * outlast a restart. Worker threads ask the adapter and hand the answers to a recorder thread,
 * which stores answers, skips and closed runs in batches and queues a check-out once the run's
 * check-in is stored. A sender thread takes that queue in order, one check-out at a time. A run
 * must pass through check_in before run_closed, or its end is ignored. Three mutexes divide the
 * shared state: waiting questions, progress of the runs, and the sender's flags.
 */
#include "station/mes/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "station/files/records_file.h"
#include "station/os/queue_thread.h"
#include "station/os/time.h"
#include "station/records/db.h"
#include "station/records/mes_tables.h"
#include "station/records/records_query.h"

namespace station {
namespace {

constexpr size_t kMaxWorkers = 64;  // check-ins in flight at once; more wait their turn

std::unique_ptr<Db> open_spool(const std::string &path, std::string *error) {
    std::string reason;
    std::unique_ptr<Db> db = open_sqlite(path, false, &reason);
    if (!db) {
        *error = "MES spool " + path + ": " + reason;
        return nullptr;
    }
    // With FULL, SQLite syncs to disk as part of a commit, so a check-out counted as queued is
    // still there after a power cut.
    if (!db->exec_script("PRAGMA synchronous = FULL")) {
        *error = "MES spool " + path + ": " + db->error().message;
        return nullptr;
    }
    return db;
}

}  // namespace

struct MesClient::Impl {
    struct Job {
        // A kSkipped job uses only the text of its answer, as the reason for the skip.
        enum Kind { kCheckIn, kSkipped, kClosed } kind = kCheckIn;
        std::string run_id;
        CheckInAnswer answer;
        std::string record;  // kClosed: the record as one JSON object
        int64_t time_ms = 0;
    };
    struct Ask {
        CheckInRequest request;
        std::function<void(const CheckInAnswer &)> done;
    };

    void stop(std::chrono::milliseconds drain);
    void check_in(const CheckInRequest &request, std::function<void(const CheckInAnswer &)> done);
    void skipped(const CheckInRequest &request, const std::string &why);
    void run_closed(const RunRecord &run);
    int64_t backlog();
    int64_t rejected();
    std::string last_error();

    void worker();
    void record(std::vector<Job> &jobs);
    void sender();
    void post(Job job);
    bool record_batch(std::vector<Job> &jobs);
    void note_state(Db &db, const std::string &error);

    MesConfig config_;
    std::unique_ptr<MesAdapter> adapter_;
    std::string station_;
    bool stopped_ = false;

    // Check-ins wait here for a worker; workers are started as they are needed.
    std::mutex ask_mutex_;
    std::condition_variable ask_cv_;
    std::deque<Ask> asks_;
    // Workers inside the wait, counted under ask_mutex_. A worker that is talking to the MES is
    // not among them.
    size_t idle_workers_ = 0;
    std::vector<std::thread> workers_;
    bool stop_asks_ = false;

    // The recorder owns one connection: answers, skips and closed runs, a batch per commit,
    // with job_mutex_ held. It guards the runs that went to the MES and have no check-out
    // queued yet, the check-ins of each still out, those whose check-in is stored, and closed
    // runs whose check-in is still out (their records).
    std::unique_ptr<Db> record_db_;
    // May be held while send_mutex_ is taken, as record_batch does on a failed commit. Nothing
    // takes the two in the opposite order, and that must stay so to avoid a deadlock.
    std::mutex job_mutex_;
    std::set<std::string> asking_;
    std::map<std::string, int> in_flight_;
    std::set<std::string> checked_in_;
    std::map<std::string, std::string> closed_early_;
    QueueThread<Job> recorder_;

    // The sender owns another connection and takes the queue in order.
    std::unique_ptr<Db> send_db_;
    std::mutex send_mutex_;
    std::condition_variable send_cv_;
    // A hint that the table may hold work, not a count: the sender clears it and then looks in the
    // table itself.
    bool queued_ = false;
    bool stop_send_ = false;
    // Has a meaning only once stop_send_ is set; both are written under the same lock.
    std::chrono::steady_clock::time_point send_until_;
    // The sender's latest trouble or a failed spool write, cleared by the next accepted check-out.
    // An unreachable check-in goes to mes_state instead and does not show here.
    std::string last_error_;
    std::thread sender_;
};

MesClient::MesClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does all that can fail before it starts a thread, so an early return destroys an Impl with
// nothing running. Tables, recovered runs and the target are one transaction: either the spool is
// ready as a whole or it is left as it was.
std::unique_ptr<MesClient> MesClient::open(const MesConfig &config,
                                           std::unique_ptr<MesAdapter> adapter,
                                           const std::string &spool_path,
                                           const std::string &station, std::string *error) {
    auto c = std::make_unique<Impl>();
    c->config_ = config;
    c->adapter_ = std::move(adapter);
    c->station_ = station;
    c->record_db_ = open_spool(spool_path, error);
    if (!c->record_db_)
        return nullptr;
    c->send_db_ = open_spool(spool_path, error);
    if (!c->send_db_)
        return nullptr;
    Db &db = *c->record_db_;
    if (!db.begin() || !make_mes_tables(db)) {
        *error = "MES spool " + spool_path + ": " + db.error().message;
        db.rollback();
        return nullptr;
    }
    // Runs of this station that were checked in and have ended, but whose check-out never
    // reached the queue: their records, as stored, go now.
    std::vector<DbRow> lost;
    db.exec(
        "SELECT r.run_id, r.start_ms FROM runs r WHERE r.station = ? AND r.outcome <> 'running' "
        "AND EXISTS (SELECT 1 FROM mes_exchanges e WHERE e.run_id = r.run_id AND e.kind = "
        "'checkin') AND NOT EXISTS (SELECT 1 FROM mes_exchanges e WHERE e.run_id = r.run_id AND "
        "e.kind = 'checkout') AND NOT EXISTS (SELECT 1 FROM mes_queue q WHERE q.run_id = "
        "r.run_id)",
        {station}, &lost);
    // Runs are loaded by time, not by id, so the filter is one millisecond wide: a start of 5000
    // gives 5000 to 5001. Another run may fall in the same window, hence the comparison of run_id
    // below.
    for (const DbRow &row : lost) {
        RecordFilter filter;
        filter.station = station;
        filter.since_ms = std::strtoll(row[1]->c_str(), nullptr, 10);
        filter.until_ms = filter.since_ms + 1;
        std::vector<RunRecord> runs;
        std::string reason;
        if (!load_runs(db, filter, "", &runs, &reason)) {
            *error = "MES spool " + spool_path + ": " + reason;
            db.rollback();
            return nullptr;
        }
        for (const RunRecord &run : runs) {
            if (run.run_id == *row[0] &&
                !db.exec(mes_sql::kQueueInsert,
                         {station, run.run_id, record_json(run), os::now_ms()})) {
                *error = "MES spool " + spool_path + ": " + db.error().message;
                db.rollback();
                return nullptr;
            }
        }
    }
    // The row has to exist before the threads start: later notes about errors and sent check-outs
    // are plain UPDATEs, which would change nothing without it.
    if (!db.exec("INSERT INTO mes_state (station, target) VALUES (?, ?) ON CONFLICT (station) "
                 "DO UPDATE SET target = excluded.target",
                 {station, mask_mes_url(config.url)}) ||
        !db.commit()) {
        *error = "MES spool " + spool_path + ": " + db.error().message;
        db.rollback();
        return nullptr;
    }
    c->queued_ = true;  // whatever an earlier process left
    // The threads keep this raw pointer. It stays good when the unique_ptr moves into the
    // MesClient, since the Impl itself does not move.
    Impl *impl = c.get();
    c->recorder_.start([impl](std::vector<Impl::Job> &jobs) { impl->record(jobs); });
    c->sender_ = std::thread(&Impl::sender, c.get());
    return std::unique_ptr<MesClient>(new MesClient(std::move(c)));
}

// Ends the threads in the direction the data flows: workers post to the recorder, and the recorder
// queues for the sender, so each is joined before the one it feeds. In another order, a late
// answer or closed run could miss its consumer. A second call returns at once, for instance the
// destructor's after an explicit stop.
void MesClient::Impl::stop(std::chrono::milliseconds drain) {
    if (stopped_)
        return;
    stopped_ = true;
    {
        std::lock_guard<std::mutex> lock(ask_mutex_);
        stop_asks_ = true;
    }
    ask_cv_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    recorder_.stop();
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        stop_send_ = true;
        // The drain time starts here, after the workers and the recorder are done, so their time
        // does not count against it.
        send_until_ = std::chrono::steady_clock::now() + drain;
    }
    send_cv_.notify_all();
    if (sender_.joinable())
        sender_.join();
}

void MesClient::Impl::check_in(const CheckInRequest &request,
                               std::function<void(const CheckInAnswer &)> done) {
    {
        // The run is registered before its question can be picked up, so that a quick answer or an
        // early run_closed finds it. Several check-ins of one run may be out together, hence a
        // count and not a flag.
        std::lock_guard<std::mutex> lock(job_mutex_);
        asking_.insert(request.run_id);
        ++in_flight_[request.run_id];
    }
    std::lock_guard<std::mutex> lock(ask_mutex_);
    asks_.push_back({request, std::move(done)});
    // A thread is added only while none is idle, and it stays for later questions. At the limit
    // the question waits in asks_ until a worker comes free.
    if (idle_workers_ == 0 && workers_.size() < kMaxWorkers)
        workers_.emplace_back(&Impl::worker, this);
    ask_cv_.notify_one();
}

void MesClient::Impl::skipped(const CheckInRequest &request, const std::string &why) {
    Job job;
    job.kind = Job::kSkipped;
    job.run_id = request.run_id;
    job.answer.text = why;
    job.time_ms = os::now_ms();
    post(std::move(job));
}

// Reads asking_ under the lock but builds the record after letting go of it. Whether the check-out
// can be queued now, later or not at all is decided in record_batch, where the jobs are seen in
// order.
void MesClient::Impl::run_closed(const RunRecord &run) {
    {
        std::lock_guard<std::mutex> lock(job_mutex_);
        if (!asking_.count(run.run_id))
            return;  // never went to the MES
    }
    Job job;
    job.kind = Job::kClosed;
    job.run_id = run.run_id;
    job.record = record_json(run);
    job.time_ms = os::now_ms();
    post(std::move(job));
}

void MesClient::Impl::post(Job job) {
    recorder_.push(std::move(job));
}

void MesClient::Impl::worker() {
    // One session per worker, opened outside the lock and used for every question this thread
    // takes.
    std::unique_ptr<MesSession> session = adapter_->open_session();
    std::unique_lock<std::mutex> lock(ask_mutex_);
    for (;;) {
        ++idle_workers_;
        // A stop does not discard waiting questions: the loop goes on until asks_ is empty, so
        // their callbacks are still called.
        ask_cv_.wait(lock, [&] { return stop_asks_ || !asks_.empty(); });
        --idle_workers_;
        if (asks_.empty())
            return;  // stopping, and nothing left to ask
        Ask ask = std::move(asks_.front());
        asks_.pop_front();
        // The lock is let go for the whole exchange with the MES, so other workers can take
        // questions meanwhile, and the callback may itself call check_in.
        lock.unlock();
        Job job;
        job.kind = Job::kCheckIn;
        job.run_id = ask.request.run_id;
        job.answer = session->check_in(ask.request);
        job.time_ms = os::now_ms();
        const CheckInAnswer answer = job.answer;
        // The answer is queued for the recorder before the run learns it, so that the run's
        // end always comes after it; the run does not wait for its commit (a board's tests
        // take far longer than one).
        post(std::move(job));
        ask.done(answer);
        lock.lock();
    }
}

// The sender is woken only after record_batch has returned, past its commit, so that its query can
// see the new rows.
void MesClient::Impl::record(std::vector<Job> &jobs) {
    bool queued;
    {
        std::lock_guard<std::mutex> lock(job_mutex_);
        queued = record_batch(jobs);
    }
    if (queued) {
        std::lock_guard<std::mutex> send(send_mutex_);
        queued_ = true;
        send_cv_.notify_all();
    }
}

// With job_mutex_ held: one transaction for the batch. True when a check-out was queued.
bool MesClient::Impl::record_batch(std::vector<Job> &jobs) {
    Db &db = *record_db_;
    bool queued = false;
    // After the first failed statement ok stays false, the remaining ones are skipped, and the
    // whole batch is rolled back at the end.
    bool ok = db.begin();
    std::string error;
    // Queues the check-out and forgets the run: once it is in the table, the sender works from
    // there and needs nothing from these maps.
    auto enqueue = [&](const std::string &run_id, const std::string &record) {
        ok = ok && db.exec(mes_sql::kQueueInsert, {station_, run_id, record, os::now_ms()});
        checked_in_.erase(run_id);
        asking_.erase(run_id);
        in_flight_.erase(run_id);
        queued = true;
    };
    for (const Job &job : jobs) {
        switch (job.kind) {
            case Job::kCheckIn: {
                int &flying = in_flight_[job.run_id];
                // The floor of 0 covers an answer that comes after the run was forgotten. With two
                // check-ins out and the run closed early, the first answer queues the check-out
                // and erases the count; the second finds a fresh 0, and 0 - 1 must not become -1.
                flying = std::max(0, flying - 1);
                if (job.answer.kind == CheckInAnswer::kUnreachable) {
                    error = job.answer.text;
                    // Only the last check-in out can settle this. While another is still flying,
                    // it may yet bring an answer, and the record stays in closed_early_.
                    if (flying == 0 && closed_early_.count(job.run_id)) {
                        closed_early_.erase(job.run_id);  // ended without an answer
                        asking_.erase(job.run_id);
                        in_flight_.erase(job.run_id);
                    }
                    break;
                }
                const bool allow = job.answer.kind == CheckInAnswer::kAllow;
                ok =
                    ok && db.exec(mes_sql::kExchangeInsert,
                                  {job.run_id, "checkin", allow ? "allow" : "deny",
                                   DbValue::text_or_null(job.answer.text), job.time_ms, DbValue()});
                // A real answer shows that the MES is reachable again, so an earlier failure in
                // this batch is not noted. One that comes after it is.
                error.clear();
                // A denied run is entered as well: its check-out is queued just like that of an
                // allowed one.
                checked_in_.insert(job.run_id);
                auto early = closed_early_.find(job.run_id);
                // The run ended while this answer was out. Its record was parked by the kClosed
                // case and can go now that the check-in is stored before it.
                if (early != closed_early_.end()) {
                    const std::string record = std::move(early->second);
                    closed_early_.erase(early);
                    enqueue(job.run_id, record);
                }
                break;
            }
            case Job::kSkipped:
                ok =
                    ok && db.exec(mes_sql::kExchangeInsert,
                                  {job.run_id, "checkin", "skipped",
                                   DbValue::text_or_null(job.answer.text), job.time_ms, DbValue()});
                // Counts as a stored check-in, so a close that reaches the recorder afterwards is
                // queued at once.
                checked_in_.insert(job.run_id);
                break;
            case Job::kClosed:
                // Three cases: the check-in is stored and the check-out goes now; an answer is
                // still out and the record is parked; or each try ended without an answer and the
                // run is dropped, as the MES never took it in.
                if (checked_in_.count(job.run_id)) {
                    enqueue(job.run_id, job.record);
                } else if (in_flight_[job.run_id] > 0) {
                    closed_early_[job.run_id] = job.record;  // its answer is still out
                } else {
                    asking_.erase(job.run_id);
                    in_flight_.erase(job.run_id);
                }
                break;
        }
    }
    if (ok && !error.empty())
        note_state(db, "check-in: " + error);
    ok = ok && db.commit();
    if (!ok) {
        std::lock_guard<std::mutex> send(send_mutex_);
        last_error_ = "MES spool: " + db.error().message;
        db.rollback();
    }
    return queued;
}

void MesClient::Impl::note_state(Db &db, const std::string &error) {
    db.exec("UPDATE mes_state SET last_error = ?, last_error_ms = ? WHERE station = ?",
            {error, os::now_ms(), station_});
}

// Sends first and deletes the row afterwards, so a process that dies in between sends the same
// check-out again at the next start. An unreachable MES holds up the queue at its first row, which
// keeps the order; only a refusal for good lets later rows pass.
void MesClient::Impl::sender() {
    std::unique_ptr<MesSession> session = adapter_->open_session();
    Db &db = *send_db_;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(send_mutex_);
            // Without a backoff the wait ends on new work or a stop, and after a second at the
            // latest, so rows added by another connection are found too. During a backoff new work
            // does not cut the wait short, or each closed run would set off another try.
            if (backoff.count() > 0 || !queued_)
                send_cv_.wait_for(
                    lock, backoff.count() > 0 ? backoff : std::chrono::seconds(1), [&] {
                        return (backoff.count() == 0 && (queued_ || stop_send_)) ||
                               (stop_send_ && std::chrono::steady_clock::now() >= send_until_);
                    });
            // Cleared before the query, not after: a check-out committed while the query runs sets
            // it again and is not overlooked.
            queued_ = false;
            if (stop_send_ && std::chrono::steady_clock::now() >= send_until_)
                return;
        }
        std::vector<DbRow> rows;
        if (!db.exec("SELECT seq, run_id, body, tries FROM mes_queue WHERE station = ? AND "
                     "rejected IS NULL ORDER BY seq LIMIT 1",
                     {station_}, &rows)) {
            backoff = std::chrono::milliseconds(1000);
            continue;
        }
        // An empty queue ends a stopping sender before its drain time is up.
        if (rows.empty()) {
            std::lock_guard<std::mutex> lock(send_mutex_);
            if (stop_send_)
                return;
            backoff = std::chrono::milliseconds(0);
            continue;
        }
        const int64_t seq = std::strtoll(rows[0][0]->c_str(), nullptr, 10);
        const std::string &run_id = *rows[0][1];
        const int64_t tries = std::strtoll(rows[0][3]->c_str(), nullptr, 10) + 1;
        const CheckOutResult result = session->check_out(run_id, *rows[0][2]);
        const int64_t t = os::now_ms();
        bool stored;
        // Removing the row, noting the exchange and counting it as sent belong to one commit, so
        // the count and the queue cannot disagree.
        if (result.accepted) {
            stored =
                db.begin() && db.exec("DELETE FROM mes_queue WHERE seq = ?", {seq}) &&
                db.exec(mes_sql::kExchangeInsert, {run_id, "checkout", "accepted",
                                                   DbValue::text_or_null(result.text), t, tries}) &&
                db.exec(
                    "UPDATE mes_state SET sent = sent + 1, last_sent_ms = ? WHERE "
                    "station = ?",
                    {t, station_}) &&
                db.commit();
        } else if (result.refused) {
            // Refused for good: kept apart with the MES's answer, and the rest of the queue
            // goes on; `records resend` queues it again once the MES is mended.
            stored = db.begin() &&
                     db.exec(
                         "UPDATE mes_queue SET tries = ?, rejected = ?, rejected_ms = ? WHERE "
                         "seq = ?",
                         {tries, DbValue(result.text.empty() ? "refused" : result.text), t, seq}) &&
                     db.exec(
                         "UPDATE mes_state SET last_error = ?, last_error_ms = ? WHERE "
                         "station = ?",
                         {"check-out refused: " + result.text, t, station_}) &&
                     db.commit();
            if (stored)
                std::fprintf(stderr,
                             "k5_station: MES %s refused the check-out of run %s for good (%s): "
                             "kept as rejected; the later ones go on, and `k5_station records "
                             "resend` sends it again\n",
                             mask_mes_url(config_.url).c_str(), run_id.c_str(),
                             result.text.c_str());
        } else {
            stored = db.begin() &&
                     db.exec("UPDATE mes_queue SET tries = ? WHERE seq = ?", {tries, seq}) &&
                     db.exec(
                         "UPDATE mes_state SET last_error = ?, last_error_ms = ? WHERE "
                         "station = ?",
                         {"check-out: " + result.text, t, station_}) &&
                     db.commit();
        }
        if (!stored)
            db.rollback();
        std::lock_guard<std::mutex> lock(send_mutex_);
        // Both conditions matter: when the MES accepted but the commit failed, the row is still
        // queued, and the next try has to wait like any other failure.
        if (result.accepted && stored) {
            last_error_.clear();
            backoff = std::chrono::milliseconds(0);
            queued_ = true;  // the next one at once
        } else if (result.refused && stored) {
            last_error_ = "check-out refused: " + result.text;
            backoff = std::chrono::milliseconds(0);
            queued_ = true;
        } else {
            last_error_ = stored ? result.text : "MES spool: " + db.error().message;
            // From a fifth of the check-in's retry, doubling up to five times it.
            const auto retry = std::chrono::milliseconds(std::max<int64_t>(5, config_.retry_ms));
            backoff = std::clamp(backoff * 2, retry / 5, retry * 5);
        }
    }
}

int64_t MesClient::Impl::backlog() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return send_db_->query_int(
        "SELECT COUNT(*) FROM mes_queue WHERE station = ? AND rejected IS NULL", {station_});
}

// A negative result of the count is reported as 0.
int64_t MesClient::Impl::rejected() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return std::max<int64_t>(0, mes_rejected_count(*send_db_, station_));
}

std::string MesClient::Impl::last_error() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return last_error_;
}

// Gives queued check-outs ten seconds to go out, unless stop was called before with a drain time
// of its own. What is left stays in the spool for the next open.
MesClient::~MesClient() {
    stop(std::chrono::seconds(10));
}

void MesClient::stop(std::chrono::milliseconds drain) {
    impl_->stop(drain);
}

void MesClient::check_in(const CheckInRequest &request,
                         std::function<void(const CheckInAnswer &)> done) {
    impl_->check_in(request, std::move(done));
}

void MesClient::skipped(const CheckInRequest &request, const std::string &why) {
    impl_->skipped(request, why);
}

void MesClient::run_closed(const RunRecord &run) {
    impl_->run_closed(run);
}

int64_t MesClient::backlog() {
    return impl_->backlog();
}

int64_t MesClient::rejected() {
    return impl_->rejected();
}

std::string MesClient::last_error() {
    return impl_->last_error();
}

// The same masked form that open stores in mes_state, fit for display.
std::string MesClient::target() const {
    return mask_mes_url(impl_->config_.url);
}

}  // namespace station
