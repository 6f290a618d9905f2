// k5_station: the station of a production line. Runs a plan on every board of the line at
// once, each on its own connection; identifies each board, judges every test, prompts the
// operator, and writes the records. The one-board form of an engineer at a PC is a line of one
// slot whose plan is the tests named on the command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "station/app/live_status.h"
#include "station/app/options.h"
#include "station/files/plan_file.h"
#include "station/files/records_file.h"
#include "station/line/line.h"
#include "station/line/run_setup.h"
#include "station/mes/client.h"
#include "station/mes/mes.h"
#include "station/records/mes_tables.h"
#include "station/model/reasons.h"
#include "station/model/text.h"
#include "station/os/console.h"
#include "station/os/time.h"
#include "station/panel/panel.h"
#include "station/records/db.h"
#include "station/records/records_query.h"
#include "station/records/store.h"
#include "station/terminal/terminal_view.h"

namespace {

// Some record could not be stored: rescued to a file, or lost (the message says which).
constexpr int kExitNotStored = 4;

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "k5_station: %s\nTry 'k5_station --help'.\n", message.c_str());
    std::exit(station::kExitUsage);
}

[[noreturn]] void input_error(const std::string &message) {
    std::fprintf(stderr, "k5_station: %s\n", message.c_str());
    std::exit(station::kExitUsage);
}

// The slots, every plan and line file read before any board is touched. A plan that needs
// the operator where nobody can answer (`unattended`) is refused here. `line_name` gets the
// line the station belongs to.
std::vector<station::Slot> read_slots(const station::StationOptions &o, bool unattended,
                                      station::GuardSettings *guard, std::string *line_name) {
    std::string error;
    const bool no_prompt = o.setup.no_prompt;
    if (!station::guard_setup(station::GuardSpec{}, "", guard, &error))
        input_error(error);
    if (!o.line.empty()) {
        station::Line file;
        if (!station::load_line(o.line, &file, &error) ||
            !station::guard_setup(file.guard, o.line, guard, &error) ||
            !station::line_name_setup(o.line_name, &file, line_name, &error))
            input_error(error);
        for (const station::Slot &s : file.slots) {
            const std::string refusal = station::unattended_refusal(
                s.plan,
                o.line + ":" + std::to_string(s.line) + ": slot '" + s.id + "': ", no_prompt);
            if (unattended && !refusal.empty())
                input_error(refusal);
        }
        return std::move(file.slots);
    }
    *line_name = o.line_name;
    station::Plan chosen;
    if (!o.tests.empty()) {
        if (!station::plan_of_tests(o.tests, &chosen, &error))
            usage_error(error);
    } else if (!o.plan.empty() || !o.boards.empty()) {
        if (!station::load_plan(o.plan.empty() ? "all" : o.plan, &chosen, &error))
            input_error(error);
    } else {
        usage_error("no test given");
    }
    std::vector<station::Slot> slots;
    if (!station::command_line_slots(chosen, o.boards, o.host, o.port, &slots, &error))
        usage_error(error);
    const std::string refusal = station::unattended_refusal(chosen, "", no_prompt);
    if (unattended && !refusal.empty())
        input_error(refusal);
    return slots;
}

// The record files, opened now so that a path that cannot be written costs no test. The line
// hands them each call once the record store has made it durable; they write on threads of
// their own.
struct RecordFiles {
    std::unique_ptr<station::JsonLinesSink> records;
    std::unique_ptr<station::JUnitSink> junit;
};

RecordFiles open_record_files(const station::StationOptions &o,
                              std::vector<station::RecordSink *> *sinks) {
    RecordFiles files;
    std::string error;
    if (!o.records.empty()) {
        files.records = std::make_unique<station::JsonLinesSink>(o.records);
        if (!files.records->open(&error))
            input_error("cannot write '" + o.records + "': " + error);
        sinks->push_back(files.records.get());
    }
    if (!o.junit.empty()) {
        files.junit = std::make_unique<station::JUnitSink>(o.junit);
        if (!files.junit->open(&error))
            input_error("cannot write '" + o.junit + "': " + error);
        sinks->push_back(files.junit.get());
    }
    return files;
}

// The record store: every attempt is committed as it arrives. A database that cannot be used
// stops the station here, before any board is touched.
std::unique_ptr<station::Store> open_records(const station::StationOptions &o,
                                             station::StoreOptions *store_options) {
    store_options->db = o.db;
    store_options->station = o.station;
    store_options->retry_ms = station::scaled_store_ms(store_options->retry_ms, o.setup.time_scale);
    store_options->check_ms = station::scaled_store_ms(store_options->check_ms, o.setup.time_scale);
    store_options->status_every_ms =
        station::scaled_store_ms(store_options->status_every_ms, o.setup.time_scale);
    std::string error;
    std::unique_ptr<station::Store> store = station::open_store(*store_options, &error);
    if (!store)
        input_error(error);
    if (store->interrupted_at_start() > 0)
        std::fprintf(stderr, "k5_station: %d run(s) that station %s left open marked interrupted\n",
                     store->interrupted_at_start(), o.station.c_str());
    if (store->server() && !store->last_error().empty())
        std::fprintf(stderr, "k5_station: %s; the records wait in the local spool\n",
                     store->last_error().c_str());
    return store;
}

// The factory's MES: every board is checked in before its tests, every run checked out
// through the spool in the store's local file.
std::unique_ptr<station::MesClient> open_mes(const station::StationOptions &o,
                                             const station::Store &store) {
    if (!o.mes)
        return nullptr;
    std::string error;
    std::unique_ptr<station::MesAdapter> adapter = station::make_mes_adapter(o.mes_config, &error);
    if (!adapter)
        usage_error(error);
    std::unique_ptr<station::MesClient> mes = station::MesClient::open(
        o.mes_config, std::move(adapter), store.local_path(), o.station, &error);
    if (!mes)
        input_error(error);
    return mes;
}

// Every record is stored, or rescued to a file, before anything still held back is shown.
// The records that could not be stored.
// The slots the fixture guard held when this station last stopped: those whose last hold,
// release or golden pass in the records is a hold. A database that cannot be read holds none,
// and says so.
std::vector<std::string> held_slots(const station::Store &store, const std::string &station_name) {
    std::string error;
    std::vector<station::GuardRecord> events;
    std::unique_ptr<station::Db> db = station::open_sqlite(store.local_path(), false, &error);
    station::RecordFilter filter;
    filter.station = station_name;
    if (!db || !station::load_guard_events(*db, filter, "", &events, &error)) {
        std::fprintf(stderr, "k5_station: the fixture guard's holds cannot be read back: %s\n",
                     error.c_str());
        return {};
    }
    std::map<std::string, bool> held;
    for (const station::GuardRecord &e : events) {
        if (e.kind == station::GuardKind::kHold)
            held[e.slot] = true;
        else if (e.kind == station::GuardKind::kRelease ||
                 e.kind == station::GuardKind::kGoldenPass)
            held[e.slot] = false;
    }
    std::vector<std::string> out;
    for (const auto &[slot, is_held] : held) {
        if (is_held)
            out.push_back(slot);
    }
    return out;
}

station::Unstored finish_records(station::Store &store, int64_t retry_ms) {
    const station::Unstored unstored = store.finish(std::chrono::milliseconds(2 * retry_ms + 1000));
    if (unstored.events_not_kept > 0)
        std::fprintf(stderr,
                     "k5_station: %llu event(s) (refused scans, the fixture guard's) were let go "
                     "while %s could not be written (%s)\n",
                     static_cast<unsigned long long>(unstored.events_not_kept),
                     store.target().c_str(), store.fault().c_str());
    if (unstored.size() == 0)
        return unstored;
    std::string rescue_path, error;
    if (store.rescue(unstored, &rescue_path, &error))
        std::fprintf(
            stderr, "k5_station: %zu record(s) could not be stored in %s (%s); rescued to %s\n",
            unstored.size(), store.target().c_str(), store.fault().c_str(), rescue_path.c_str());
    else
        std::fprintf(stderr,
                     "k5_station: %zu record(s) could not be stored in %s (%s) and are LOST: %s\n",
                     unstored.size(), store.target().c_str(), store.fault().c_str(), error.c_str());
    return unstored;
}

// For the benchmarks: how long the records took to be durable.
void print_store_stats(const station::Store &store) {
    const station::Store::Durability d = store.durability();
    int64_t line_user_us = -1, line_sys_us = -1;
    station::os::thread_cpu(&line_user_us, &line_sys_us);
    std::fprintf(
        stderr,
        "k5_station: store: %llu calls in %llu commits; to durable p50 %lld us, "
        "p99 %lld us, max %lld us; cpu ms (user/sys): line %lld/%lld, writer "
        "%lld/%lld\n",
        static_cast<unsigned long long>(d.calls), static_cast<unsigned long long>(d.commits),
        static_cast<long long>(d.p50_us), static_cast<long long>(d.p99_us),
        static_cast<long long>(d.max_us), static_cast<long long>(line_user_us / 1000),
        static_cast<long long>(line_sys_us / 1000), static_cast<long long>(d.writer_user_us / 1000),
        static_cast<long long>(d.writer_sys_us / 1000));
}

std::atomic<station::LineScheduler *> g_line{nullptr};
volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) {
    g_signal = sig;
    if (station::LineScheduler *line = g_line.load())
        line->stop();
}

}  // namespace

int main(int argc, char **argv) {
    argv = station::os::utf8_arguments(argc, argv);
    // UTF-8 and the status block's control sequences on a console that needs telling.
    station::os::prepare_console();
    const station::StationStart start = station::read_options(argc, argv, std::cout, std::cerr);
    if (!start.run_line)
        return start.status;
    const station::StationOptions &o = start.options;

    const bool unattended = !station::os::is_terminal(station::os::kStandardInput) && !o.panel;
    station::GuardSettings guard;
    std::string line_name;
    std::vector<station::SlotSpec> slots =
        station::line_setup(read_slots(o, unattended, &guard, &line_name), o.setup);
    std::vector<station::RecordSink *> sinks;
    const RecordFiles files = open_record_files(o, &sinks);
    // The station's live state for the central database, followed from the line's events; it
    // outlives the store, whose uploader asks it.
    station::StationLive fixed;
    fixed.version = K5_VERSION;
    fixed.line = line_name;
    std::vector<std::string> slot_ids;
    for (const station::SlotSpec &s : slots) {
        slot_ids.push_back(s.id);
        if (std::find(fixed.plans.begin(), fixed.plans.end(), s.run.plan_name) == fixed.plans.end())
            fixed.plans.push_back(s.run.plan_name);
    }
    station::LiveStatus live(slot_ids, fixed);
    station::StoreOptions store_options;
    const std::unique_ptr<station::Store> store = open_records(o, &store_options);
    if (store->server())
        store->report_status([&live] { return live.live(); });
    const std::unique_ptr<station::MesClient> mes = open_mes(o, *store);
    if (mes)
        sinks.push_back(mes.get());

    // Input is read only when some slot can ask for it, or from the terminal whose foreground
    // this is (the operator's retest and abort): a process in the background of a terminal
    // would otherwise be stopped by its first read.
    bool asks = station::os::input_is_foreground_terminal();
    for (const station::SlotSpec &s : slots)
        asks |= station::asks_operator(s.run);

    station::LineSettings settings;
    settings.station = o.station;
    settings.line_name = line_name;
    settings.operator_id = o.operator_id;
    settings.continuous = o.setup.continuous;
    settings.check_in = mes.get();
    settings.guard = guard;
    std::vector<std::pair<std::string, std::string>> slot_names;
    for (const station::SlotSpec &s : slots)
        slot_names.emplace_back(s.id, station::host_with_port(s.host, s.port));
    station::LineScheduler the_line(std::move(slots), settings, sinks);
    the_line.hold_for(store.get());
    the_line.add_observer(&live);
    if (settings.guard.mode == station::GuardSpec::Mode::kHold)
        the_line.restore_holds(held_slots(*store, o.station));

    station::TerminalView::Options view_options;
    view_options.tty = station::os::stdout_is_terminal();
    view_options.input_fd = asks ? station::os::kStandardInput : -1;
    view_options.lang = o.lang;
    // The operator left: with a panel its questions wait there; without one nobody answers.
    if (!o.panel)
        view_options.on_input_end = [&the_line] { the_line.operator_left(); };
    station::TerminalView view(stdout, view_options, &the_line, slot_names);
    // The web panel is one more observer, answering through the same OperatorActions. It is
    // told first: it only queues the event, where the terminal writes its lines.
    std::unique_ptr<station::WebPanel> panel;
    if (o.panel) {
        panel = std::make_unique<station::WebPanel>(
            o.web, the_line, station::todays_yield(o.db, o.station),
            mes ? station::mes_refusals_reader(store->local_path(), o.station)
                : station::MesRefusals());
        std::string error;
        if (!panel->start(&error))
            input_error("panel: " + error);
        the_line.add_observer(panel.get());
        std::printf("k5_station: panel on %s\n", panel->url().c_str());
        std::fflush(stdout);
    }
    the_line.add_observer(&view);

    g_line.store(&the_line);
    station::os::on_stop_request(on_signal);

    view.start();
    int status = the_line.run();
    const station::Unstored unstored = finish_records(*store, store_options.retry_ms);
    the_line.release_all();
    // The record files' writers have every run now; the station ends once they hold them.
    if (files.records)
        files.records->flush();
    if (files.junit)
        files.junit->flush();
    if (std::getenv("K5_STORE_STATS"))
        print_store_stats(*store);
    view.stop();
    if (panel) {
        panel->flush();
        panel->stop();
    }
    g_line.store(nullptr);

    const std::vector<station::RunRecord> results = the_line.results();
    std::fputs(station::TerminalView::summary(results, view_options.lang).c_str(), stdout);
    std::fflush(stdout);
    for (const station::RunRecord &r : results) {
        if (r.outcome == station::Outcome::kError) {
            std::fprintf(
                stderr, "k5_station: slot %s (%s): %s\n", r.slot.c_str(),
                station::host_with_port(r.board.address, r.board.port).c_str(),
                station::reason_in(r.reason_code, r.reason_text, view_options.lang).c_str());
        }
    }
    if (files.records && !files.records->last_error().empty())
        std::fprintf(stderr, "k5_station: %s: %s\n", o.records.c_str(),
                     files.records->last_error().c_str());
    if (files.junit && !files.junit->last_error().empty())
        std::fprintf(stderr, "k5_station: %s: %s\n", o.junit.c_str(),
                     files.junit->last_error().c_str());
    if (unstored.empty() && !store->last_error().empty())
        std::fprintf(stderr, "k5_station: records in %s: %s\n", store->target().c_str(),
                     store->last_error().c_str());
    if (mes) {
        // The check-outs still queued go now, for a while; the next start sends the rest.
        mes->stop(std::chrono::seconds(10));
        if (const int64_t left = mes->backlog())
            std::fprintf(stderr,
                         "k5_station: MES %s: %lld check-out(s) wait in the spool for the "
                         "station's next start (%s)\n",
                         mes->target().c_str(), static_cast<long long>(left),
                         mes->last_error().c_str());
        if (const int64_t refused = mes->rejected())
            std::fprintf(stderr,
                         "k5_station: MES %s: %lld check-out(s) refused for good, kept as "
                         "rejected (`k5_station records resend` sends them again)\n",
                         mes->target().c_str(), static_cast<long long>(refused));
    }
    if (g_signal != 0 && !o.setup.continuous)
        status = 128 + g_signal;
    else if (g_signal != 0)
        status = 0;
    if (!unstored.empty())
        status = kExitNotStored;
    return status;
}
