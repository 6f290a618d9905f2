#include "station/panel/panel.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "station/model/json_text.h"
#include "station/model/text.h"
#include "station/model/yield_json.h"
#include "station/os/net.h"
#include "station/os/time.h"
#include "station/panel/access.h"
#include "station/panel/assets.h"
#include "station/panel/http_server.h"
#include "station/panel/panel_state.h"

namespace station {

using nlohmann::json;

namespace {

constexpr size_t kHistory = 4096;  // messages a slow stream may lag before it is resynced
// What a stream takes for one write: the write time-out then asks a client to take this much
// in that time, so a slow page that reads is not taken for one that stopped.
constexpr size_t kPullMost = 256;
constexpr size_t kPullBytes = 64 * 1024;
constexpr int64_t kOpeningMs = 250;  // a stream's opening document is shared for this long
constexpr int64_t kSummaryPauseMostMs = 60000;  // the longest wait between two summaries
constexpr const char *kTokenCookie = "k5_panel";

std::string sse(const char *event, uint64_t id, const std::string &data) {
    return "id: " + std::to_string(id) + "\nevent: " + event + "\ndata: " + data + "\n\n";
}

void send_json(HttpResponse &res, int status, const json &doc) {
    res.status = status;
    res.set("Cache-Control", "no-store");
    res.body = json_text(doc);
    res.content_type = "application/json";
}

void send_error(HttpResponse &res, int status, const std::string &message) {
    send_json(res, status, json{{"error", message}});
}

// Descriptors kept for the line, its boards and the records, whatever the panel's clients take.
constexpr int kReservedFds = 512;

// The panel's connection limit within the process's descriptors, so that a crowd of clients
// never leaves the line without a descriptor for its boards.
int connection_room(int wanted) {
    return os::connection_room(wanted, kReservedFds);
}

}  // namespace

bool is_loopback_address(const std::string &address) {
    if (address == "localhost" || address == "::1")
        return true;
    uint32_t v4 = 0;
    return os::parse_ipv4(address, &v4) && (v4 >> 24) == 127;
}

struct WebPanel::Impl {
    WebConfig config;
    OperatorActions &actions;
    YieldQuery yield_query;
    MesRefusals mes_refusals;
    int64_t mes_rejected = 0;  // as last asked; state_mutex
    std::unique_ptr<HttpServer> server;
    int bound_port = 0;
    AccessRules access;  // the Host a request names, and the token

    // The line's events on their way to the server's thread, which applies them and sends
    // them on: one thread woken per event, not two.
    std::mutex queue_mutex;
    std::condition_variable applied_cv;
    std::deque<LineEvent> queue;
    bool drain_posted = false;  // a drain is on its way to the server's thread
    uint64_t queued = 0;
    uint64_t applied = 0;
    bool stopping = false;
    bool server_done = false;
    // The summary is made on a thread of its own, so that a slow records database never
    // holds up the tiles: requests counted, and the last one done.
    std::thread summarizer;
    std::condition_variable summary_cv;
    uint64_t summaries_wanted = 0;
    uint64_t summaries_done = 0;
    std::chrono::steady_clock::time_point summary_not_before;  // the summarizer's own

    // The state and the published messages, shared with the server's thread.
    std::mutex state_mutex;
    LineState state;
    YieldReport summary;
    uint64_t seq = 0;  // id of the last message published
    std::deque<std::pair<uint64_t, SharedText>> history;
    // The opening of a stream, shared by the pages that open one at about the same time.
    SharedText opening;
    uint64_t opening_seq = 0;
    int64_t opening_ms = 0;
    std::atomic<int> streams{0};

    Impl(WebConfig c, OperatorActions &a, YieldQuery y, MesRefusals m)
        : config(std::move(c)),
          actions(a),
          yield_query(std::move(y)),
          mes_refusals(std::move(m)),
          access(config.token, kTokenCookie) {}

    YieldReport current_yield() { return yield_query ? yield_query() : YieldReport(); }

    void publish(const char *event, const std::string &data) {
        ++seq;
        history.emplace_back(seq, std::make_shared<const std::string>(sse(event, seq, data)));
        if (history.size() > kHistory)
            history.pop_front();
    }

    // On the server's thread: the events queued so far, applied and published.
    void drain() {
        std::deque<LineEvent> batch;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            drain_posted = false;
            batch.swap(queue);
        }
        bool run_done = false;
        // Locked event by event, so that the summarizer publishes between them instead of
        // waiting out a whole burst.
        for (const LineEvent &event : batch) {
            std::lock_guard<std::mutex> lock(state_mutex);
            const int64_t now = os::now_ms();
            {
                if (event.kind == LineEvent::kRecordsFault) {
                    state.set_records_fault(event.detail);
                    publish("records", json_text(state.records_json()));
                    continue;
                }
                // A refused scan that names no slot of the line has no tile to show on:
                // the page that sent it has its answer.
                if (event.kind == LineEvent::kScanRefused && state.find(event.slot) == nullptr)
                    continue;
                // The fixture guard's banners change with each of its events; a line alarm
                // is the whole line's, no tile's.
                if (event.kind == LineEvent::kGuard) {
                    const SlotState &held = state.apply(event);
                    if (!event.slot.empty())
                        publish("slot", json_text(state.slot_json(held, now)));
                    publish("guard", json_text(state.guard_banners_json()));
                    continue;
                }
                const SlotState &slot = state.apply(event);
                // A test's start or attempt changes one test of the tile: only that goes.
                const bool one_test = (event.kind == LineEvent::kTestStarted ||
                                       event.kind == LineEvent::kAttemptDone) &&
                                      LineState::in_plan(slot, event.attempt.position);
                if (one_test)
                    publish("test", json_text(state.test_json(slot, event.attempt.position, now)));
                else
                    publish("slot", json_text(state.slot_json(slot, now)));
                run_done |= event.kind == LineEvent::kRunDone;
            }
        }
        server->notify();
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            applied += batch.size();
            summaries_wanted += run_done ? 1 : 0;
        }
        applied_cv.notify_all();
        if (run_done)
            summary_cv.notify_one();
    }

    // The MES's refused check-outs, published when their count changes.
    void check_mes() {
        if (!mes_refusals)
            return;
        const int64_t n = mes_refusals();
        if (n < 0)
            return;
        {
            std::lock_guard<std::mutex> state_lock(state_mutex);
            if (n == mes_rejected)
                return;
            mes_rejected = n;
            publish("mes", json_text(json{{"rejected", n}}));
        }
        server->notify();
    }

    void run_summarizer() {
        std::unique_lock<std::mutex> lock(queue_mutex);
        for (;;) {
            const auto wanted_or_stop = [&] {
                return stopping || summaries_done < summaries_wanted;
            };
            if (mes_refusals) {
                // A refusal comes on the MES's own thread, after the run: looked for now and then.
                if (!summary_cv.wait_for(lock, std::chrono::seconds(2), wanted_or_stop)) {
                    lock.unlock();
                    check_mes();
                    lock.lock();
                    continue;
                }
            } else {
                summary_cv.wait(lock, wanted_or_stop);
            }
            if (summaries_done >= summaries_wanted)
                return;
            // The query's cost grows with the day's runs: each waits out nine times the last
            // one's time (at most kSummaryPauseMostMs), so that the summary takes at most a
            // tenth of a core however busy the line. Runs that end meanwhile share the query.
            const auto now = std::chrono::steady_clock::now();
            if (!stopping && now < summary_not_before) {
                const auto until = mes_refusals
                                       ? std::min(summary_not_before, now + std::chrono::seconds(2))
                                       : summary_not_before;
                if (!summary_cv.wait_until(lock, until, [&] { return stopping; }) && mes_refusals) {
                    lock.unlock();
                    check_mes();
                    lock.lock();
                }
                continue;
            }
            const uint64_t wanted = summaries_wanted;  // one query answers every request so far
            lock.unlock();
            const auto began = std::chrono::steady_clock::now();
            YieldReport y = current_yield();
            const auto took = std::chrono::steady_clock::now() - began;
            summary_not_before = began + took +
                                 std::min<std::chrono::steady_clock::duration>(
                                     9 * took, std::chrono::milliseconds(kSummaryPauseMostMs));
            {
                std::lock_guard<std::mutex> state_lock(state_mutex);
                summary = y;
                publish("summary", json_text(yield_summary_json(summary)));
            }
            server->notify();
            check_mes();  // a run's end is when a refusal is likeliest
            lock.lock();
            summaries_done = wanted;
            applied_cv.notify_all();
        }
    }

    // The checks every request passes before its handler: the Host it names, the token, and
    // for an operator action the page's own origin. False when it has been answered.
    bool admit(const HttpRequest &req, HttpResponse &res) {
        if (!access.admit(req, res, send_error))
            return false;
        const std::string host = req.header("Host");
        if (req.method == "POST") {
            const std::string origin = req.header("Origin");
            if (origin.empty() || origin != "http://" + host) {
                send_error(res, 403, "operator actions come from the panel's own page");
                return false;
            }
            const std::string type = req.header("Content-Type");
            if (type.compare(0, 16, "application/json") != 0) {
                send_error(res, 415, "JSON expected");
                return false;
            }
        }
        return true;
    }

    // /api/line, also the first message of every stream. Called with state_mutex held.
    json line_document() {
        json doc = state.line_json(config.station, summary, os::now_ms());
        doc["mes"] = json{{"rejected", mes_rejected}};
        doc["seq"] = seq;
        return doc;
    }

    // A stream's next texts: the opening (the whole line) for a new or resynced stream, else
    // the messages after its cursor.
    void pull(StreamCursor *cursor, std::vector<SharedText> *out) {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (cursor->started && cursor->seq < seq) {
            if (!history.empty() && history.front().first <= cursor->seq + 1) {
                // Messages are numbered without gaps: the new ones are the tail.
                const size_t first = cursor->seq + 1 - history.front().first;
                size_t bytes = 0;
                for (size_t i = first; i < history.size() && out->size() < kPullMost &&
                                       (out->empty() || bytes < kPullBytes);
                     ++i) {
                    out->push_back(history[i].second);
                    bytes += history[i].second->size();
                    ++cursor->seq;
                }
                return;
            }
            cursor->started = false;  // fell behind the history: resync
        }
        if (!cursor->started) {
            const int64_t now = os::now_ms();
            if (!opening || opening_seq != seq || now - opening_ms > kOpeningMs) {
                opening = std::make_shared<const std::string>(
                    "retry: 2000\n" + sse("line", seq, json_text(line_document())));
                opening_seq = seq;
                opening_ms = now;
            }
            cursor->started = true;
            cursor->seq = seq;
            out->push_back(opening);
        }
    }

    void serve_events(HttpResponse &res) {
        if (streams.fetch_add(1) >= config.max_streams) {
            streams.fetch_sub(1);
            send_error(res, 503, "too many pages open");
            return;
        }
        res.set("Cache-Control", "no-store");
        res.set("X-Accel-Buffering", "no");
        res.content_type = "text/event-stream";
        res.pull = [this](StreamCursor *cursor, std::vector<SharedText> *out) {
            pull(cursor, out);
        };
        res.on_close = [this] { streams.fetch_sub(1); };
    }

    bool slot_known(const std::string &id, HttpResponse &res) {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (state.find(id) != nullptr)
            return true;
        send_error(res, 404, "no such slot");
        return false;
    }

    // The JSON object of an operator action's body, or null after answering 400.
    bool parse_body(const HttpRequest &req, HttpResponse &res, json *body) {
        *body = json::parse(req.body, nullptr, false);
        if (body->is_discarded() || !body->is_object()) {
            send_error(res, 400, "a JSON object expected");
            return false;
        }
        return true;
    }

    static void asset(HttpResponse &res, const char *type, const std::string &body) {
        res.set("Cache-Control", "no-cache");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; "
                "connect-src 'self'; img-src 'self'; frame-ancestors 'none'; "
                "base-uri 'none'; form-action 'none'");
        res.body = body;
        res.content_type = type;
    }

    void handle(const HttpRequest &req, HttpResponse &res) {
        if (!admit(req, res))
            return;
        const std::string &path = req.path;
        if (req.method == "GET") {
            if (path == "/")
                return asset(res, "text/html; charset=utf-8", web_asset_panel_html());
            if (path == "/panel.js")
                return asset(res, "text/javascript; charset=utf-8", web_asset_panel_js());
            if (path == "/panel.css")
                return asset(res, "text/css; charset=utf-8", web_asset_panel_css());
            if (path == "/events")
                return serve_events(res);
            if (path == "/api/line") {
                std::lock_guard<std::mutex> lock(state_mutex);
                return send_json(res, 200, line_document());
            }
            if (path == "/api/yield") {
                std::lock_guard<std::mutex> lock(state_mutex);
                return send_json(res, 200, yield_summary_json(summary));
            }
        }
        // /api/slots/ID and /api/slots/ID/ACTION, the id percent-encoded as one segment.
        const std::string prefix = "/api/slots/";
        std::string id, action;
        if (path.compare(0, prefix.size(), prefix) == 0) {
            const std::string rest = path.substr(prefix.size());
            const size_t slash = rest.find('/');
            if (slash == std::string::npos || rest.find('/', slash + 1) == std::string::npos) {
                action = slash == std::string::npos ? "" : rest.substr(slash + 1);
                if (!percent_decode(rest.substr(0, slash), &id))
                    id.clear();
            }
        }
        if (!id.empty() && action.empty() && req.method == "GET") {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (const SlotState *slot = state.find(id))
                return send_json(res, 200, state.slot_json(*slot, os::now_ms()));
            return send_error(res, 404, "no such slot");
        }
        if (path == "/api/scan" && req.method == "POST")
            return scan(req, std::string(), res);
        if (!id.empty() && req.method == "POST") {
            if (action == "answer")
                return answer(req, id, res);
            if (action == "scan")
                return scan(req, id, res);
            if (action == "retest")
                return slot_action(req, id, &OperatorActions::retest,
                                   "the line refused the retest (a run still open, or no board)",
                                   res);
            if (action == "abort")
                return slot_action(req, id, &OperatorActions::abort,
                                   "the line refused the abort (no run in flight)", res);
            if (action == "release")
                return release(req, id, res);
        }
        send_error(res, 404, "not found");
    }

    void answer(const HttpRequest &req, const std::string &slot, HttpResponse &res) {
        json body;
        if (!parse_body(req, res, &body))
            return;
        auto id = body.find("prompt_id");
        auto yes = body.find("yes");
        if (id == body.end() || !id->is_string() || (yes != body.end() && !yes->is_boolean())) {
            send_error(res, 400, "prompt_id (text) and yes (true or false)");
            return;
        }
        if (!slot_known(slot, res))
            return;
        bool answer = yes == body.end() || yes->get<bool>();
        if (!actions.answer(slot, id->get<std::string>(), answer)) {
            send_error(res, 409, "the prompt is not open");
            return;
        }
        send_json(res, 200, json{{"ok", true}});
    }

    // A scanned label goes to the waiting board it names; the slot, of the path or the body's
    // "slot", is only a hint. The answer names the slot that took it, or says why none did.
    void scan(const HttpRequest &req, const std::string &path_slot, HttpResponse &res) {
        json body;
        if (!parse_body(req, res, &body))
            return;
        auto label = body.find("label");
        if (label == body.end() || !label->is_string()) {
            send_error(res, 400, "label (text) expected");
            return;
        }
        std::string hint = path_slot;
        if (hint.empty()) {
            auto slot = body.find("slot");
            if (slot != body.end() && !slot->is_null() && !slot->is_string()) {
                send_error(res, 400, "slot (text) expected");
                return;
            }
            if (slot != body.end() && slot->is_string())
                hint = slot->get<std::string>();
        }
        if (!hint.empty() && !slot_known(hint, res))
            return;
        const ScanResult result = actions.scan_label(label->get<std::string>(), hint);
        if (!result.taken) {
            send_json(res, 409,
                      json{{"error", result.why.empty() ? "the label was refused" : result.why}});
            return;
        }
        send_json(res, 200, json{{"ok", true}, {"slot", result.slot}});
    }

    // A slot the fixture guard holds, released after its fixture was checked: {"operator":
    // "ID"} names who did (1 to 64 printable ASCII characters); without it, the line's operator.
    void release(const HttpRequest &req, const std::string &slot, HttpResponse &res) {
        json body;
        if (!parse_body(req, res, &body))
            return;
        auto who = body.find("operator");
        std::string operator_id;
        if (who != body.end()) {
            bool ok = who->is_string();
            if (ok) {
                operator_id = who->get<std::string>();
                ok = !operator_id.empty() && operator_id.size() <= 64;
                for (unsigned char c : operator_id)
                    ok = ok && c >= 0x20 && c <= 0x7E;
            }
            if (!ok) {
                send_error(res, 400, "operator: 1 to 64 printable ASCII characters");
                return;
            }
        }
        if (!slot_known(slot, res))
            return;
        if (!actions.release(slot, operator_id)) {
            send_error(res, 409, "the slot is not held");
            return;
        }
        send_json(res, 200, json{{"ok", true}});
    }

    // Retest and abort carry no fields; their body is still a JSON object ({}), so that they
    // pass the same checks as every other operator action.
    void slot_action(const HttpRequest &req, const std::string &slot,
                     bool (OperatorActions::*act)(const std::string &), const char *refused,
                     HttpResponse &res) {
        json body;
        if (!parse_body(req, res, &body))
            return;
        if (!slot_known(slot, res))
            return;
        if (!(actions.*act)(slot)) {
            send_error(res, 409, refused);
            return;
        }
        send_json(res, 200, json{{"ok", true}});
    }
};

WebPanel::WebPanel(WebConfig config, OperatorActions &actions, YieldQuery yield,
                   MesRefusals mes_refusals)
    : impl_(std::make_unique<Impl>(std::move(config), actions, std::move(yield),
                                   std::move(mes_refusals))) {}

WebPanel::~WebPanel() {
    stop();
}

bool WebPanel::start(std::string *error) {
    Impl &d = *impl_;
    const WebConfig &c = d.config;
    if (!is_loopback_address(c.address) && c.token.empty()) {
        *error = "the panel on " + c.address + " needs a token (only loopback goes without)";
        return false;
    }
    if (!c.token.empty() && !token_well_formed(c.token)) {
        *error = "the panel's token may hold only letters, digits and -._~";
        return false;
    }
    if (c.max_streams < 1) {
        *error = "the panel needs room for at least one page";
        return false;
    }
    HttpLimits limits;
    limits.head_timeout_ms = c.head_timeout_ms;
    limits.write_timeout_ms = c.write_timeout_ms;
    limits.keepalive_ms = c.keepalive_ms;
    limits.body_bytes = c.body_limit;
    const int wanted = std::max(c.max_connections, c.max_streams + 16);
    limits.max_connections = connection_room(wanted);
    if (limits.max_connections < wanted)
        std::fprintf(stderr,
                     "k5_station: the panel holds at most %d connections, not %d: the system "
                     "limits this process to fewer open files (ulimit -Hn)\n",
                     limits.max_connections, wanted);
    d.server = std::make_unique<HttpServer>(
        limits, [&d](const HttpRequest &req, HttpResponse &res) { d.handle(req, res); },
        [](int status, const std::string &why, HttpResponse &res) {
            send_error(res, status, why);
        });
    const std::string bind_address = c.address == "localhost" ? "127.0.0.1" : c.address;
    std::string why;
    if (!d.server->start(bind_address, c.port, &why)) {
        *error = "cannot listen on " + host_with_port(c.address, c.port) + " (" + why + ")";
        return false;
    }
    d.bound_port = d.server->port();
    d.access.bind(c.address, d.bound_port);
    d.summaries_wanted = 1;  // the summary so far, once the server runs
    {
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        d.drain_posted = true;  // and whatever the line told before
    }
    d.server->post([&d] { d.drain(); });
    d.summarizer = std::thread([&d] { d.run_summarizer(); });
    return true;
}

void WebPanel::stop() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        d.stopping = true;
    }
    d.summary_cv.notify_all();
    if (d.summarizer.joinable())
        d.summarizer.join();
    // The server's thread applies the events queued before it ends.
    if (d.server)
        d.server->stop();
    {
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        d.server_done = true;
    }
    d.applied_cv.notify_all();
}

int WebPanel::port() const {
    return impl_->bound_port;
}

std::string WebPanel::url() const {
    return "http://" + host_with_port(impl_->config.address, impl_->bound_port) + "/";
}

void WebPanel::on_event(const LineEvent &event) {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        if (d.stopping)
            return;
        d.queue.push_back(event);  // the record is shared, not copied
        ++d.queued;
        if (d.drain_posted || !d.server)
            return;  // a drain on its way takes it; before start(), start() posts one
        d.drain_posted = true;
    }
    d.server->post([&d] { d.drain(); });
}

void WebPanel::flush() {
    Impl &d = *impl_;
    std::unique_lock<std::mutex> lock(d.queue_mutex);
    const uint64_t target = d.queued;
    d.applied_cv.wait(lock, [&] { return d.applied >= target || d.server_done; });
    const uint64_t summaries = d.summaries_wanted;
    d.applied_cv.wait(lock, [&] { return d.summaries_done >= summaries || d.server_done; });
}

}  // namespace station
