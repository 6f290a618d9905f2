// The station's live state on the server: the uploader's other duty beside the backlog.
#include <algorithm>
#include <cstdlib>

#include "station/os/time.h"
#include "station/records/station_status.h"
#include "station/records/store_impl.h"

namespace station {

namespace {

constexpr int64_t kHourMs = 3600 * 1000;

int64_t number(const std::optional<std::string> &cell) {
    return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}

}  // namespace

std::chrono::milliseconds Store::Impl::status_wait() {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!live_)
        return std::chrono::hours(1);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        status_due_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Called by the uploader after each round of the backlog: when the state is due and the server
// is reached, the row is written on the uploader's own connection, outside any batch. Closing,
// the station's last row is written at once: every slot idle and the row marked closed, so that
// the view tells a station that was ended from one that fell silent.
void Store::Impl::status_tick(bool closing) {
    std::function<StationLive()> live;
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!live_ || (now < status_due_ && !closing))
            return;
        live = live_;
    }
    std::lock_guard<std::mutex> upload(upload_mutex_);
    if (!server_db_)
        return;  // not reached now: the view sees the station fall silent
    StationStatusRow row;
    row.station = options_.station;
    row.live = live();
    if (closing) {
        StationLive &l = row.live;
        l.idle += l.testing + l.waiting + l.held;
        l.testing = l.waiting = l.held = 0;
        row.closed = true;
    }
    row.station_ms = os::now_ms();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (local_) {
            row.backlog = own_backlog_locked();
            row.backlog_oldest_ms = local_->query_int(
                "SELECT MIN(r.start_ms) FROM upload_queue q JOIN runs r ON r.run_id = q.run_id "
                "WHERE q.station = ? AND (q.target = ? OR q.target IS NULL) AND (q.server_id = ? "
                "OR q.server_id IS NULL)",
                {options_.station, target_, server_id_});
            // Boards as the yield counts them: by key, else each run a board of its own.
            row.boards_hour = local_->query_int(
                "SELECT COUNT(DISTINCT COALESCE(NULLIF(board_key, ''), run_id)) FROM runs WHERE "
                "station = ? AND start_ms >= ? AND outcome IN ('pass', 'fail') AND purpose <> "
                "'golden'",
                {options_.station, row.station_ms - kHourMs});
            std::vector<DbRow> state;
            local_->exec(
                "SELECT last_error, last_error_ms, last_upload_ms FROM upload_state "
                "WHERE station = ?",
                {options_.station}, &state);
            // An error the upload has since got past is no longer the station's.
            if (!state.empty() && state[0][0] && number(state[0][1]) > number(state[0][2])) {
                row.last_error = *state[0][0];
                row.last_error_ms = number(state[0][1]);
            }
        }
    }
    {
        // The local file that cannot be written is the station's fault of the moment.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!fault_.empty()) {
            row.last_error = fault_;
            row.last_error_ms = row.station_ms;
        }
    }
    std::string error;
    bool ok = status_table_ready_ || ensure_station_status_table(*server_db_, &error);
    ok = ok && write_station_status(*server_db_, row, &error);
    std::lock_guard<std::mutex> lock(status_mutex_);
    // Written or not, the next try is a period away: the backlog's round goes first.
    status_due_ = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::max<int64_t>(options_.status_every_ms, 1));
    status_table_ready_ = ok;
    status_error_ = ok ? std::string() : "station status: " + error;
}

void Store::report_status(std::function<StationLive()> live) {
    std::lock_guard<std::mutex> lock(impl_->status_mutex_);
    impl_->live_ = std::move(live);
    impl_->status_due_ = std::chrono::steady_clock::now();
}

std::string Store::status_error() const {
    std::lock_guard<std::mutex> lock(impl_->status_mutex_);
    return impl_->status_error_;
}

}  // namespace station
