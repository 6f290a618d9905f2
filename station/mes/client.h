// The station's side of the MES: check-ins on worker threads, so that the line never waits on
// the network, and check-outs through the station's local spool (its SQLite file), in order,
// retried with back-off under the same key until the MES takes them, also after a crash or an
// outage. Every check-in answer and accepted check-out is stored with its run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "station/mes/mes.h"
#include "station/model/checkin.h"
#include "station/model/record.h"
#include "station/records/db.h"
#include "station/records/mes_tables.h"

namespace station {

class MesClient : public CheckInGate, public RecordSink {
public:
    // Opens the spool in the station's local file `spool_path` (the record store's), queues the
    // check-outs of runs that were checked in but whose check-out was never queued (a station
    // killed between a run's end and its queueing), and starts the threads. Null with the
    // reason when the spool cannot be used.
    static std::unique_ptr<MesClient> open(const MesConfig &config,
                                           std::unique_ptr<MesAdapter> adapter,
                                           const std::string &spool_path,
                                           const std::string &station, std::string *error);
    // Takes no more check-ins, stores what is pending, forwards the backlog for at most
    // `drain`, then ends the threads. The rest waits for the station's next start.
    void stop(std::chrono::milliseconds drain);
    // stop() with 10 s, unless it was called.
    ~MesClient() override;
    MesClient(const MesClient &) = delete;
    MesClient &operator=(const MesClient &) = delete;

    void check_in(const CheckInRequest &request,
                  std::function<void(const CheckInAnswer &)> done) override;
    void skipped(const CheckInRequest &request, const std::string &why) override;

    void run_opened(const RunRecord &) override {}
    void run_updated(const RunRecord &) override {}
    void attempt_done(const RunRecord &, const Attempt &) override {}
    // A run checked in goes to the MES's queue.
    void run_closed(const RunRecord &run) override;

    // Check-outs queued and not yet taken, and the last error ("" when the last try went
    // through); what the end of a line tells the operator.
    int64_t backlog();
    std::string last_error();
    std::string target() const { return mask_mes_url(config_.url); }

private:
    MesClient() = default;
    struct Job {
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

    void worker();
    void recorder();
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
    size_t idle_workers_ = 0;
    std::vector<std::thread> workers_;
    bool stop_asks_ = false;

    // The recorder owns one connection: answers, skips and closed runs, a batch per commit.
    std::unique_ptr<Db> record_db_;
    std::mutex job_mutex_;
    std::condition_variable job_cv_;
    std::vector<Job> jobs_;
    bool stop_jobs_ = false;
    std::thread recorder_;
    // Guarded by job_mutex_: runs that went to the MES and have no check-out queued yet, the
    // check-ins of each still out, those whose check-in is stored, and closed runs whose
    // check-in is still out (their records).
    std::set<std::string> asking_;
    std::map<std::string, int> in_flight_;
    std::set<std::string> checked_in_;
    std::map<std::string, std::string> closed_early_;

    // The sender owns another connection and takes the queue in order.
    std::unique_ptr<Db> send_db_;
    std::mutex send_mutex_;
    std::condition_variable send_cv_;
    bool queued_ = false;
    bool stop_send_ = false;
    std::chrono::steady_clock::time_point send_until_;
    std::string last_error_;
    std::thread sender_;
};

}  // namespace station
