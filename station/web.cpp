/*
 * Serves a browser panel over HTTP and keeps its pages up to date with a line's events. on_event()
 * queues an event, the worker thread applies it to the shared LineState and publishes it as a
 * numbered message, and each open stream sends the new messages to its page. A second thread runs
 * the yield query and publishes the summary. queue_mutex guards the queue and its counters,
 * state_mutex the state, summary and history; no thread here holds both at once. Requests pass
 * admit() before the handlers set up in routes(), which hand operator actions to OperatorActions.
 * start() binds before it starts the threads, and stop() joins them.
 */
#include "station/web.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "station/web_assets.h"
#include "station/web_state.h"

namespace station {

using nlohmann::json;

namespace {

constexpr size_t kHistory = 4096;  // messages a slow stream may lag before it is resynced
constexpr const char *kTokenCookie = "k5_panel";

// Wall-clock time, not a steady clock: when the system's clock is set back, a later call can give
// a smaller number.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Documents may carry texts that are not valid UTF-8; they are sent with U+FFFD in their place.
std::string dump(const json &doc) {
    // The default handler would throw on invalid UTF-8. Indent -1 keeps the document on one line,
    // which sse() needs: line breaks inside texts are escaped, so none can cut the data field
    // short.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One server-sent event; the blank line at its end makes the browser deliver it. sse("test", 7,
// "{}") gives "id: 7", "event: test", "data: {}" and an empty line. `data` must hold no line
// break.
std::string sse(const char *event, uint64_t id, const std::string &data) {
    return "id: " + std::to_string(id) + "\nevent: " + event + "\ndata: " + data + "\n\n";
}

void send_json(httplib::Response &res, int status, const json &doc) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(doc), "application/json");
}

// The body set here also tells the error handler in routes() to leave this answer as it is.
void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, json{{"error", message}});
}

// Whether `offered` is the secret, in a time that depends on the secret's length only.
bool equal_in_constant_time(const std::string &offered, const std::string &secret) {
    // Without this, an empty offer would equal an empty secret: the sizes match and the loop has
    // nothing to compare.
    if (secret.empty())
        return false;
    // The loop looks at the secret's length only, so a longer offer must fail here: "abcd" against
    // "abc" shows no difference in the three characters compared.
    unsigned char diff = offered.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < secret.size(); ++i) {
        // A short offer is filled up with NULs, so the loop runs its full length without reading
        // past the end.
        char o = i < offered.size() ? offered[i] : '\0';
        // Differences are gathered instead of returning at the first one, so the time does not
        // tell how many leading characters were right.
        diff |= static_cast<unsigned char>(o ^ secret[i]);
    }
    return diff == 0;
}

// A token goes into a URL and a cookie as it is: letters, digits and -._~ only.
bool token_well_formed(const std::string &token) {
    if (token.empty())
        return false;
    for (char c : token) {
        // The ranges are written out and do not depend on the locale, as isalnum would. A ';' or a
        // space in the token would break the cookie that admit() sets and cookie_value() splits.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}

// The value of the first cookie with exactly this name, or "" when there is none. From "a=1;
// k5_panel=x" the second piece is " k5_panel=x"; its leading space is dropped and "x" is returned.
std::string cookie_value(const httplib::Request &req, const std::string &name) {
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string cookies = req.get_header_value("Cookie", i);
        size_t pos = 0;
        while (pos < cookies.size()) {
            size_t end = cookies.find(';', pos);
            if (end == std::string::npos)
                end = cookies.size();
            std::string pair = cookies.substr(pos, end - pos);
            size_t start = pair.find_first_not_of(' ');
            if (start != std::string::npos)
                pair.erase(0, start);
            // The '=' is compared too, so a cookie whose name merely begins with `name` does not
            // match.
            if (pair.compare(0, name.size() + 1, name + "=") == 0)
                return pair.substr(name.size() + 1);
            pos = end + 1;
        }
    }
    return "";
}

bool is_wildcard(const std::string &address) {
    return address == "0.0.0.0" || address == "::" || address.empty();
}

// A colon in the host marks an IPv6 address, which needs brackets before a port can follow: "::1"
// and 8080 give "[::1]:8080". The text must equal what a browser sends as Host, as admit()
// compares it whole.
std::string host_with_port(const std::string &host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool is_loopback_address(const std::string &address) {
    if (address == "localhost" || address == "::1")
        return true;
    struct in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// All that the panel's threads share. They hold a reference to it, so they must be joined before
// it is destroyed; the panel's destructor does that through stop().
struct WebPanel::Impl {
    WebConfig config;
    // Kept by reference, so it must outlive the panel. It is called on the HTTP threads, several
    // of which may call at once, with neither mutex held.
    OperatorActions &actions;
    YieldQuery yield_query;
    httplib::Server server;
    std::thread listener;
    std::thread worker;
    int bound_port = 0;
    std::set<std::string> allowed_hosts;  // empty: any Host (a wildcard address)

    // The line's events on their way to the panel's thread.
    std::mutex queue_mutex;
    // queue_cv wakes the worker; applied_cv wakes flush() when a batch or a summary is done or the
    // worker ends. Both go with queue_mutex, as summary_cv does.
    std::condition_variable queue_cv;
    std::condition_variable applied_cv;
    std::deque<LineEvent> queue;
    uint64_t queued = 0;
    uint64_t applied = 0;
    bool stopping = false;
    bool worker_done = false;
    // The summary is made on a thread of its own, so that a slow records database never
    // holds up the tiles: requests counted, and the last one done.
    std::thread summarizer;
    std::condition_variable summary_cv;
    uint64_t summaries_wanted = 0;
    uint64_t summaries_done = 0;

    // The state and the published messages, shared with the HTTP workers.
    std::mutex state_mutex;
    // Each open stream waits on this one, so it is notified with notify_all.
    std::condition_variable published_cv;
    LineState state;
    YieldReport summary;
    uint64_t seq = 0;  // id of the last message published
    std::deque<std::pair<uint64_t, std::string>> history;
    bool closing = false;
    std::atomic<int> streams{0};
    std::atomic<bool> listener_done{false};

    Impl(WebConfig c, OperatorActions &a, YieldQuery y)
        : config(std::move(c)), actions(a), yield_query(std::move(y)) {}

    // Runs on the summarizer's thread. A panel made without a query gets an empty report.
    YieldReport current_yield() { return yield_query ? yield_query() : YieldReport(); }

    // Call with state_mutex held, so that the message's number and the state it describes move
    // together. The caller notifies published_cv once the lock is released.
    void publish(const char *event, const std::string &data) {
        ++seq;
        history.emplace_back(seq, sse(event, seq, data));
        // The ids in the history stay consecutive and end at seq: after message 5000 the oldest
        // one kept is 905.
        if (history.size() > kHistory)
            history.pop_front();
    }

    void run_worker() {
        for (;;) {
            std::deque<LineEvent> batch;
            {
                std::unique_lock<std::mutex> lock(queue_mutex);
                queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
                // The wait ends with an empty queue only when stopping, so events accepted before
                // the stop are still applied. worker_done frees a flush() that would otherwise
                // wait on.
                if (queue.empty()) {
                    worker_done = true;
                    applied_cv.notify_all();
                    return;
                }
                // Taking the whole queue at once keeps queue_mutex free while the batch is turned
                // into JSON, so on_event() is not held up.
                batch.swap(queue);
            }
            bool run_done = false;
            {
                std::lock_guard<std::mutex> lock(state_mutex);
                // One time for the whole batch, so its messages agree with each other.
                int64_t now = now_ms();
                for (const LineEvent &event : batch) {
                    const SlotState &slot = state.apply(event);
                    // A test's start or attempt changes one test of the tile: only that goes.
                    const bool one_test = (event.kind == LineEvent::kTestStarted ||
                                           event.kind == LineEvent::kAttemptDone) &&
                                          LineState::in_plan(slot, event.attempt.position);
                    if (one_test)
                        publish("test", dump(state.test_json(slot, event.attempt.position, now)));
                    else
                        publish("slot", dump(state.slot_json(slot, now)));
                    // One finished run is enough: a batch with three of them asks for one summary.
                    run_done |= event.kind == LineEvent::kRunDone;
                }
            }
            published_cv.notify_all();
            {
                // Counted after the state has changed, and both counters under one lock: a flush()
                // that sees the events applied also sees the summary they asked for.
                std::lock_guard<std::mutex> lock(queue_mutex);
                applied += batch.size();
                summaries_wanted += run_done ? 1 : 0;
            }
            applied_cv.notify_all();
            if (run_done)
                summary_cv.notify_one();
        }
    }

    // Holds queue_mutex except while it queries and publishes, so a slow query blocks neither
    // on_event() nor the worker.
    void run_summarizer() {
        std::unique_lock<std::mutex> lock(queue_mutex);
        for (;;) {
            summary_cv.wait(lock, [&] { return stopping || summaries_done < summaries_wanted; });
            // Nothing is wanted, so the wait ended because of the stop. A request still open at
            // that moment is answered first.
            if (summaries_done >= summaries_wanted)
                return;
            const uint64_t wanted = summaries_wanted;  // one query answers every request so far
            lock.unlock();
            YieldReport y = current_yield();
            {
                std::lock_guard<std::mutex> state_lock(state_mutex);
                summary = y;
                publish("summary", dump(LineState::yield_json(summary)));
            }
            published_cv.notify_all();
            lock.lock();
            // Set to the number read before the query. If wanted was 5 and a run ends during the
            // query, summaries_wanted is 6, done becomes 5 and the loop queries again, as this
            // report may lack that run.
            summaries_done = wanted;
            applied_cv.notify_all();
        }
    }

    // The checks every request passes before its handler: the Host it names, the token, and
    // for an operator action the page's own origin.
    httplib::Server::HandlerResponse admit(const httplib::Request &req, httplib::Response &res) {
        using R = httplib::Server::HandlerResponse;
        const std::string host = req.get_header_value("Host");
        // The Host is compared with its port. A request without one gives "", which is not in the
        // list.
        if (!allowed_hosts.empty() && allowed_hosts.count(host) == 0) {
            send_error(res, 403, "unknown host");
            return R::Handled;
        }
        if (!config.token.empty()) {
            const std::string presented = req.get_param_value("token");
            // The token is taken from the URL for the page itself only; other requests must bring
            // the cookie or the Authorization header.
            if (req.method == "GET" && req.path == "/" && !presented.empty()) {
                if (!equal_in_constant_time(presented, config.token)) {
                    send_error(res, 401, "token required");
                    return R::Handled;
                }
                // Once accepted the token lives in a cookie; the address bar loses it.
                res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + config.token +
                                                 "; Path=/; HttpOnly; SameSite=Strict");
                // 303 makes the browser fetch "/" again with GET, now with the cookie and without
                // the query.
                res.set_redirect("/", 303);
                return R::Handled;
            }
            std::string offered = cookie_value(req, kTokenCookie);
            const std::string auth = req.get_header_value("Authorization");
            // "Bearer " is 7 characters. The header wins over the cookie, also when its token is
            // wrong.
            if (auth.compare(0, 7, "Bearer ") == 0)
                offered = auth.substr(7);
            if (!equal_in_constant_time(offered, config.token)) {
                send_error(res, 401, "token required");
                return R::Handled;
            }
        }
        if (req.method == "POST") {
            const std::string origin = req.get_header_value("Origin");
            if (origin.empty() || origin != "http://" + host) {
                send_error(res, 403, "operator actions come from the panel's own page");
                return R::Handled;
            }
            const std::string type = req.get_header_value("Content-Type");
            // Compares the first 16 characters, so "application/json; charset=utf-8" passes. A
            // plain HTML form cannot send this type.
            if (type.compare(0, 16, "application/json") != 0) {
                send_error(res, 415, "JSON expected");
                return R::Handled;
            }
        }
        return R::Unhandled;
    }

    // /api/line, also the first message of every stream. Called with state_mutex held.
    json line_document() {
        // State and seq are read under one lock, so the document already contains the effect of
        // each message up to seq.
        json doc = state.line_json(config.station, summary, now_ms());
        doc["seq"] = seq;
        return doc;
    }

    void serve_events(const httplib::Request &, httplib::Response &res) {
        // fetch_add returns the count before this stream: with max_streams 2 the first two see 0
        // and 1, and the third sees 2 and gives its place back. An accepted stream gives its place
        // back in the releaser passed last below.
        if (streams.fetch_add(1) >= config.max_streams) {
            streams.fetch_sub(1);
            send_error(res, 503, "too many pages open");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        // The provider is called again for each chunk after this function has returned, so its
        // position lives on the heap, shared by the provider's copies.
        auto cursor = std::make_shared<uint64_t>(0);
        auto started = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor, started](size_t, httplib::DataSink &sink) {
                std::string out;
                {
                    std::unique_lock<std::mutex> lock(state_mutex);
                    if (*started) {
                        bool news = published_cv.wait_for(
                            lock, std::chrono::milliseconds(config.keepalive_ms),
                            [&] { return closing || seq > *cursor; });
                        // Returning false ends the stream, which frees the HTTP thread it
                        // occupies.
                        if (closing)
                            return false;
                        if (!news) {
                            // A line that begins with a colon is a comment to the browser. Writing
                            // it keeps an idle connection in use and shows when the page is gone.
                            out = ": keep-alive\n\n";
                        } else if (!history.empty() && history.front().first <= *cursor + 1) {
                            // Messages are numbered without gaps: the new ones are the tail.
                            const size_t first = *cursor + 1 - history.front().first;
                            // With cursor 10 and a history that starts at 8, first is 11 - 8 = 3,
                            // the index of message 11.
                            for (size_t i = first; i < history.size(); ++i)
                                out += history[i].second;
                            *cursor = seq;
                        } else {
                            *started = false;  // fell behind the history: resync
                        }
                    }
                    // A new stream and one that fell behind both get the whole document here. The
                    // cursor takes the document's own seq, so the next message sent is the first
                    // one it lacks. "retry: 2000" has the browser reconnect after two seconds.
                    if (!*started) {
                        *started = true;
                        *cursor = seq;
                        out = "retry: 2000\n" + sse("line", seq, dump(line_document()));
                    }
                }
                // Written after the lock is released, so a slow page holds up neither the worker
                // nor other streams. A failed write ends the stream.
                return sink.write(out.data(), out.size());
            },
            [this](bool) { streams.fetch_sub(1); });
    }

    // Call with state_mutex held, and use the pointer only while it is held, since the worker
    // changes the slots. On null the 404 is already set and the caller just returns.
    const SlotState *slot_of(const httplib::Request &req, httplib::Response &res) {
        const SlotState *slot = state.find(req.matches[1].str());
        if (slot == nullptr)
            send_error(res, 404, "no such slot");
        return slot;
    }

    // The JSON object of an operator action's body, or null after answering 400.
    bool parse_body(const httplib::Request &req, httplib::Response &res, json *body) {
        *body = json::parse(req.body, nullptr, false);
        // With exceptions off, bad JSON comes back as a discarded value. Valid JSON of another
        // type, such as [] or 5, is refused as well.
        if (body->is_discarded() || !body->is_object()) {
            send_error(res, 400, "a JSON object expected");
            return false;
        }
        return true;
    }

    void routes() {
        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return admit(req, res);
        });
        // The handler keeps a reference to `body`, so the text passed in must live as long as the
        // server.
        auto asset = [this](const char *path, const char *type, const std::string &body) {
            server.Get(path, [type, &body](const httplib::Request &, httplib::Response &res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_header("X-Content-Type-Options", "nosniff");
                // Scripts and styles load only from the panel's own address and inline ones do not
                // run, so the page's code has to stay in panel.js and panel.css.
                res.set_header("Content-Security-Policy",
                               "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "connect-src 'self'; img-src 'self'; frame-ancestors 'none'; "
                               "base-uri 'none'; form-action 'none'");
                res.set_content(body, type);
            });
        };
        asset("/", "text/html; charset=utf-8", web_asset_panel_html());
        asset("/panel.js", "text/javascript; charset=utf-8", web_asset_panel_js());
        asset("/panel.css", "text/css; charset=utf-8", web_asset_panel_css());

        server.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
            serve_events(req, res);
        });
        server.Get("/api/line", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(state_mutex);
            send_json(res, 200, line_document());
        });
        // Gives the last finished summary without running the query; before the first one is done
        // it is an empty report.
        server.Get("/api/yield", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard<std::mutex> lock(state_mutex);
            send_json(res, 200, LineState::yield_json(summary));
        });
        server.Get(R"(/api/slots/([^/]+))",
                   [this](const httplib::Request &req, httplib::Response &res) {
                       std::lock_guard<std::mutex> lock(state_mutex);
                       if (const SlotState *slot = slot_of(req, res))
                           send_json(res, 200, state.slot_json(*slot, now_ms()));
                   });
        server.Post(R"(/api/slots/([^/]+)/answer)", [this](const httplib::Request &req,
                                                           httplib::Response &res) {
            json body;
            if (!parse_body(req, res, &body))
                return;
            auto id = body.find("prompt_id");
            auto yes = body.find("yes");
            // "yes" may be left out, which counts as true below; when it is there it must be a
            // boolean.
            if (id == body.end() || !id->is_string() || (yes != body.end() && !yes->is_boolean())) {
                send_error(res, 400, "prompt_id (text) and yes (true or false)");
                return;
            }
            {
                // The lock covers the lookup only. It is released before the action runs, so a
                // slow action does not stop the worker or the streams.
                std::lock_guard<std::mutex> lock(state_mutex);
                if (slot_of(req, res) == nullptr)
                    return;
            }
            bool answer = yes == body.end() || yes->get<bool>();
            if (!actions.answer(req.matches[1].str(), id->get<std::string>(), answer)) {
                send_error(res, 409, "the prompt is not open");
                return;
            }
            send_json(res, 200, json{{"ok", true}});
        });
        server.Post(R"(/api/slots/([^/]+)/scan)",
                    [this](const httplib::Request &req, httplib::Response &res) {
                        json body;
                        if (!parse_body(req, res, &body))
                            return;
                        auto label = body.find("label");
                        // An empty label passes here; accepting or refusing it is left to scan().
                        if (label == body.end() || !label->is_string()) {
                            send_error(res, 400, "label (text) expected");
                            return;
                        }
                        {
                            std::lock_guard<std::mutex> lock(state_mutex);
                            if (slot_of(req, res) == nullptr)
                                return;
                        }
                        if (!actions.scan(req.matches[1].str(), label->get<std::string>())) {
                            send_error(res, 409, "the label was refused");
                            return;
                        }
                        send_json(res, 200, json{{"ok", true}});
                    });
        // Retest and abort carry no fields; their body is still a JSON object ({}), so that
        // they pass the same checks as every other operator action.
        auto slot_action = [this](const char *path,
                                  bool (OperatorActions::*act)(const std::string &),
                                  const char *refused) {
            // One handler serves both routes, with the action given as a member pointer. `refused`
            // is kept as a pointer, so it must be a string literal or live as long as the server.
            server.Post(path,
                        [this, act, refused](const httplib::Request &req, httplib::Response &res) {
                            json body;
                            if (!parse_body(req, res, &body))
                                return;
                            {
                                std::lock_guard<std::mutex> lock(state_mutex);
                                if (slot_of(req, res) == nullptr)
                                    return;
                            }
                            if (!(actions.*act)(req.matches[1].str())) {
                                send_error(res, 409, refused);
                                return;
                            }
                            send_json(res, 200, json{{"ok", true}});
                        });
        };
        slot_action(R"(/api/slots/([^/]+)/retest)", &OperatorActions::retest,
                    "the line refused the retest (a run still open, or no board)");
        slot_action(R"(/api/slots/([^/]+)/abort)", &OperatorActions::abort,
                    "the line refused the abort (no run in flight)");
        // Called for answers with an error status, our own included. An empty body means the
        // library refused the request itself, for example for an unknown path.
        server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty())
                send_error(res, res.status, res.status == 404 ? "not found" : "request refused");
        });
        // The exception's text is not sent to the page.
        server.set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
                send_error(res, 500, "internal error");
            });
    }
};

WebPanel::WebPanel(WebConfig config, OperatorActions &actions, YieldQuery yield)
    : impl_(std::make_unique<Impl>(std::move(config), actions, std::move(yield))) {}

WebPanel::~WebPanel() {
    stop();
}

// Returns false with *error set, which must not be null, and before any thread is started.
bool WebPanel::start(std::string *error) {
    Impl &d = *impl_;
    const WebConfig &c = d.config;
    // An empty address is not loopback, so a panel on all addresses needs a token as well.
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
    // One worker per open event stream, and as many again for page loads, API calls and the
    // idle keep-alive connections browsers hold.
    const size_t pool = static_cast<size_t>(c.max_streams) * 2 + 4;
    // With 8 streams allowed the pool has 20 threads, so 12 are left when all streams are open.
    // The server owns and deletes the pool.
    d.server.new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
    // The library's default would let a second station share the port unnoticed.
    d.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    d.server.set_tcp_nodelay(true);
    // The library takes seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    d.server.set_read_timeout(c.read_timeout_ms / 1000, (c.read_timeout_ms % 1000) * 1000);
    d.server.set_write_timeout(c.write_timeout_ms / 1000, (c.write_timeout_ms % 1000) * 1000);
    // Whole seconds only: 500 ms would divide to 0, so at least 1 is set.
    d.server.set_keep_alive_timeout(std::max(1, c.read_timeout_ms / 1000));
    d.server.set_payload_max_length(c.body_limit);
    d.routes();

    // Binding the number keeps "localhost" from resolving to ::1; url() still shows the name.
    const std::string bind_address = c.address == "localhost" ? "127.0.0.1" : c.address;
    if (c.port == 0) {
        d.bound_port = d.server.bind_to_any_port(bind_address);
        if (d.bound_port <= 0) {
            *error = "cannot listen on " + c.address;
            return false;
        }
    } else {
        if (!d.server.bind_to_port(bind_address, c.port)) {
            *error = "cannot listen on " + host_with_port(c.address, c.port) +
                     " (in use, or not an address of this machine)";
            return false;
        }
        d.bound_port = c.port;
    }
    // The list needs the real port, so it is filled after binding. It is complete before the
    // listener starts and does not change afterwards, so admit() reads it without a lock.
    if (!is_wildcard(c.address)) {
        d.allowed_hosts.insert(host_with_port(c.address, d.bound_port));
        if (is_loopback_address(c.address)) {
            for (const char *name : {"localhost", "127.0.0.1", "::1"})
                d.allowed_hosts.insert(host_with_port(name, d.bound_port));
        }
        if (d.bound_port == 80) {
            // Collected apart so the loop never meets a name already cut: "[::1]" would be cut
            // again to "[:".
            std::set<std::string> bare;
            for (const std::string &h : d.allowed_hosts)
                bare.insert(h.substr(0, h.rfind(':')));
            d.allowed_hosts.insert(bare.begin(), bare.end());
        }
    }
    d.summaries_wanted = 1;  // the summary so far, once the server runs
    d.worker = std::thread([&d] { d.run_worker(); });
    d.summarizer = std::thread([&d] { d.run_summarizer(); });
    d.listener = std::thread([&d] {
        d.server.listen_after_bind();
        d.listener_done = true;
    });
    // A stop before the server runs would be missed by the library: wait until it runs.
    while (!d.server.is_running() && !d.listener_done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The order matters: the worker drains the queue first, then the summarizer ends, then `closing`
// lets the streams go, as the listener cannot be joined while they hold HTTP threads. A second
// call finds no thread to join.
void WebPanel::stop() {
    Impl &d = *impl_;
    {
        // Set under the mutex, so a thread between its check and its sleep cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        d.stopping = true;
    }
    d.queue_cv.notify_all();
    d.summary_cv.notify_all();
    if (d.worker.joinable())
        d.worker.join();
    if (d.summarizer.joinable())
        d.summarizer.join();
    {
        std::lock_guard<std::mutex> lock(d.state_mutex);
        d.closing = true;
    }
    d.published_cv.notify_all();
    if (d.listener.joinable()) {
        d.server.stop();
        d.listener.join();
    }
}

int WebPanel::port() const {
    return impl_->bound_port;
}

std::string WebPanel::url() const {
    return "http://" + host_with_port(impl_->config.address, impl_->bound_port) + "/";
}

// Copies and queues the event, then returns; it waits for no page and no query.
void WebPanel::on_event(const LineEvent &event) {
    Impl &d = *impl_;
    LineEvent copy = event;
    copy.run.frames.clear();  // the panel shows no frames
    {
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        // An event dropped here is not counted either, so flush() does not wait for it.
        if (d.stopping)
            return;
        d.queue.push_back(std::move(copy));
        ++d.queued;
    }
    d.queue_cv.notify_one();
}

// Waits until the events queued before the call are applied and the summaries asked for by then
// are done; later events do not extend the first wait.
void WebPanel::flush() {
    Impl &d = *impl_;
    std::unique_lock<std::mutex> lock(d.queue_mutex);
    const uint64_t target = d.queued;
    d.applied_cv.wait(lock, [&] { return d.applied >= target || d.worker_done; });
    // Read after the first wait, because the events just applied may have asked for a summary.
    const uint64_t summaries = d.summaries_wanted;
    d.applied_cv.wait(lock, [&] { return d.summaries_done >= summaries || d.worker_done; });
}

}  // namespace station
