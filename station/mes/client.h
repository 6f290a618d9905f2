// The station's side of the MES: check-ins on worker threads, so that the line never waits on
// the network, and check-outs through the station's local spool (its SQLite file), in order,
// retried with back-off under the same key until the MES takes them, also after a crash or an
// outage; one the MES refuses for good is kept apart as rejected and the rest go on. Every check-in answer and accepted check-out is stored with its run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "station/mes/mes.h"
#include "station/model/checkin.h"
#include "station/model/record.h"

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

    // Check-outs queued and not yet taken, those the MES refused for good (kept apart until
    // `records resend`), and the last error ("" when the last try went through); what the end
    // of a line tells the operator.
    int64_t backlog();
    int64_t rejected();
    std::string last_error();
    std::string target() const;

private:
    struct Impl;
    explicit MesClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace station
