/*
 * Serves the state of all stations to browsers from one database reader, however many pages are
 * open. The reader thread turns each round of queries into ready server-sent messages, kept under
 * one mutex with a sequence number that moves when a text changes. An open stream compares its own
 * number with that one and takes the current texts when they differ. Opening a station's stream
 * puts the station on the watch list and can wake the reader early. The server must be up before
 * the reader starts, and the reader must end before the server stops.
 */
#include "station/fleet/fleet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "station/fleet/assets.h"
#include "station/model/json_text.h"
#include "station/model/text.h"
#include "station/os/time.h"
#include "station/panel/access.h"
#include "station/panel/http_server.h"
#include "station/panel/panel.h"
#include "station/records/db.h"
#include "station/records/station_status.h"

namespace station {

using nlohmann::json;

namespace {

constexpr const char *kTokenCookie = "k5_fleet";
// A station's page is read while a page shows it, and this long after.
constexpr auto kWatchedFor = std::chrono::seconds(30);
// Stations whose pages are read at once: each costs the database a few queries a period.
constexpr size_t kMostWatched = 64;

void send_json(HttpResponse &res, int status, const json &doc) {
    res.status = status;
    res.set("Cache-Control", "no-store");
    res.body = json_text(doc);
    res.content_type = "application/json";
}

void send_error(HttpResponse &res, int status, const std::string &message) {
    send_json(res, status, json{{"error", message}});
}

void asset(HttpResponse &res, const char *type, const std::string &body) {
    res.set("Cache-Control", "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    // The policy starts from nothing and opens only what a page loads from its own origin, so an
    // inline script or a resource from another host would not load.
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.body = body;
    res.content_type = type;
}

// The empty line ends the message, and a line break inside data would end the field early, so data
// must be a single line. publish_locked and the /api/fleet answer search for the exact "\ndata: "
// written here and must change with it.
std::string sse(const char *event, uint64_t id, const std::string &data) {
    return "id: " + std::to_string(id) + "\nevent: " + event + "\ndata: " + data + "\n\n";
}

// A connection for the view alone: its transactions read-only, so that not even a bug of ours
// writes. Null with the reason.
std::unique_ptr<Db> open_reader(const std::string &url, int timeout_s, std::string *error) {
    PgConnect status = PgConnect::kOk;
    std::unique_ptr<Db> db = open_postgres(url, timeout_s, &status, error);
    // The setting covers the transactions begun after it in this session, so it comes before any
    // query; a connection on which it fails is dropped rather than used.
    if (db && !db->exec_script("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")) {
        *error = db->error().message;
        db.reset();
    }
    return db;
}

std::string refusal_text(const std::string &tables) {
    return "the database role may write (" + tables +
           "): the fleet view only reads, so give it a role that cannot (see the test "
           "engineer's guide, \"A read-only role\")";
}

}  // namespace

// Uses a connection of its own, closed on return. Only a clear kYes sets refused; a failed
// connection or an unknown answer gives a message alone, so a caller must look at both fields.
FleetRoleCheck check_fleet_role(const std::string &url, int timeout_s) {
    FleetRoleCheck out;
    std::string error;
    std::unique_ptr<Db> db = open_reader(url, timeout_s, &error);
    if (!db) {
        out.message = "cannot tell whether the role may write: " + error;
        return out;
    }
    std::string detail;
    switch (role_writes(*db, &detail)) {
        case RoleWrites::kNo:
            break;
        case RoleWrites::kYes:
            out.refused = true;
            out.message = refusal_text(detail);
            break;
        case RoleWrites::kUnknown:
            out.message = "cannot tell whether the role may write: " + detail;
            break;
    }
    return out;
}

struct FleetView::Impl {
    FleetConfig config;
    AccessRules access;
    std::unique_ptr<HttpServer> server;
    std::thread reader;
    int bound_port = 0;

    std::mutex mutex;  // what follows
    std::condition_variable wake;
    bool stopping = false;
    bool poke = false;  // a page asks for a station not read yet
    uint64_t seq = 0;   // bumped whenever a text below changes
    SharedText fleet;   // the "fleet" message
    struct Watched {
        int streams = 0;
        std::chrono::steady_clock::time_point until;
        SharedText text;  // the "station" message; null until read
    };
    std::map<std::string, Watched> watched;
    std::set<std::string> known;  // the stations of the last read: those a page may ask for
    std::atomic<int> streams{0};

    explicit Impl(FleetConfig c) : config(std::move(c)), access(config.token, kTokenCookie) {}

    // Call with the mutex held. A changed text goes into a new string instead of altering the old
    // one, so a stream still sending the former message keeps it whole.
    void publish_locked(SharedText *slot, const char *event, const std::string &data) {
        // The id differs between messages, so only the data line is compared. A failed read that
        // repeats last_good under the same error gives equal data and leaves seq alone.
        if (*slot && slot->get()->find("\ndata: " + data + "\n") != std::string::npos)
            return;  // the same as before
        ++seq;
        *slot = std::make_shared<const std::string>(sse(event, seq, data));
    }

    // Reads the database every poll_ms on a connection of its own, made again after a failure.
    void run_reader() {
        std::unique_ptr<Db> db;
        json last_good;
        // For the benchmarks: each read's time on standard error.
        const bool stats = std::getenv("K5_FLEET_STATS") != nullptr;
        // The mutex is held at the loop test and during the wait but not during the queries, so a
        // slow database does not hold up the handlers.
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            lock.unlock();
            std::string error;
            json doc;
            const int64_t now = os::now_ms();
            const auto started = std::chrono::steady_clock::now();
            if (!db)
                db = connect(&error);
            if (db && !read_fleet(*db, config.settings, now, &doc, &error)) {
                // Only a lost connection is thrown away, to be made again in the next round; after
                // another kind of failure the same one is kept.
                if (db->error().connection_lost)
                    db.reset();
                doc = json();
            }
            std::set<std::string> names_read;
            if (!doc.is_null()) {
                last_good = doc;
                for (const json &line : doc["lines"])
                    for (const json &station : line["stations"])
                        names_read.insert(station.value("name", ""));
            } else {
                // After a failure the pages keep the last good figures with the error added;
                // before the first good read they get an empty "lines" and the error. doc is a
                // copy, so last_good itself never carries an error.
                doc = last_good.is_null() ? json{{"lines", json::array()}} : last_good;
                doc["error"] = error;
            }
            // The stations that pages show, each read now.
            std::vector<std::string> names;
            {
                std::lock_guard<std::mutex> guard(mutex);
                const auto t = std::chrono::steady_clock::now();
                // Names are copied out so that the queries below run without the mutex. A station
                // whose last page closed 10 s ago is still read; after 31 s it is dropped.
                for (auto it = watched.begin(); it != watched.end();) {
                    if (it->second.streams == 0 && it->second.until < t)
                        it = watched.erase(it);
                    else
                        names.push_back((it++)->first);
                }
            }
            std::map<std::string, std::string> pages;
            for (const std::string &name : names) {
                json page;
                std::string why;
                if (!db || !read_station_page(*db, config.settings, name, now, &page, &why))
                    page = {{"name", name}, {"error", db ? why : error}};
                pages[name] = json_text(page);
            }
            if (stats) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
                std::fprintf(stderr,
                             "k5_station: fleet: read %zu stations and %zu pages in %lld ms\n",
                             names_read.size(), pages.size(), static_cast<long long>(ms));
            }
            lock.lock();
            // An empty or failed read keeps the former names, so an outage does not turn known
            // stations into 404s.
            if (!names_read.empty())
                known.swap(names_read);
            const uint64_t before = seq;
            publish_locked(&fleet, "fleet", json_text(doc));
            for (auto &[name, text] : pages) {
                auto w = watched.find(name);
                if (w != watched.end())
                    publish_locked(&w->second.text, "station", text);
            }
            if (seq != before)
                server->notify();
            // The wait gives up the mutex and takes it back before returning. The predicate is
            // tested before sleeping, so a poke set while the queries ran starts the next round at
            // once.
            wake.wait_for(lock, std::chrono::milliseconds(config.poll_ms),
                          [&] { return stopping || poke; });
            poke = false;
        }
    }

    std::unique_ptr<Db> connect(std::string *error) {
        std::unique_ptr<Db> db = open_reader(config.db, config.connect_timeout_s, error);
        if (!db)
            return nullptr;
        // Checked again on every connection: the role may have been given more since.
        std::string detail;
        if (role_writes(*db, &detail) == RoleWrites::kYes) {
            *error = refusal_text(detail);
            return nullptr;
        }
        if (!records_readable(*db, error))
            return nullptr;
        return db;
    }

    void serve_events(const HttpRequest &req, HttpResponse &res) {
        // The count is raised before it is tested, so two requests cannot both take the last
        // place. With max_streams 256, the 256th stream finds 255 and enters; the 257th finds 256,
        // takes its count back and gets 503.
        if (streams.fetch_add(1) >= config.max_streams) {
            streams.fetch_sub(1);
            send_error(res, 503, "too many pages open");
            return;
        }
        const std::string station = req.param("station");
        if (!station.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the stations the database knows (once it was read), and so many at once.
            const bool unknown = !known.empty() && known.count(station) == 0;
            // Another page on a watched station adds no queries, so it is let in even when 64 are
            // watched; a 65th station gets 503 until an entry expires.
            const bool room = watched.count(station) > 0 || watched.size() < kMostWatched;
            if (unknown || !room) {
                streams.fetch_sub(1);
                send_error(res, unknown ? 404 : 503,
                           unknown ? "no such station" : "too many stations watched");
                return;
            }
            Watched &w = watched[station];
            ++w.streams;
            w.until = std::chrono::steady_clock::now() + kWatchedFor;
            poke |= !w.text;
        }
        if (!station.empty())
            wake.notify_all();  // read it now rather than at the next period
        res.set("Cache-Control", "no-store");
        res.set("X-Accel-Buffering", "no");
        res.content_type = "text/event-stream";
        // Gives a stream what is new to it. As seq is common to all texts, a change in any of them
        // sends both the fleet message and this station's again. `started` is needed besides the
        // number because before the first publish both numbers can be 0.
        res.pull = [this, station](StreamCursor *cursor, std::vector<SharedText> *out) {
            std::lock_guard<std::mutex> lock(mutex);
            if (cursor->started && cursor->seq == seq)
                return;
            if (!cursor->started)
                out->push_back(std::make_shared<const std::string>("retry: 2000\n\n"));
            cursor->started = true;
            cursor->seq = seq;
            if (fleet)
                out->push_back(fleet);
            auto w = watched.find(station);
            if (!station.empty() && w != watched.end() && w->second.text)
                out->push_back(w->second.text);
        };
        // Undoes the counts taken above, so it must run once for each admitted stream. The 30 s
        // start again from the close, however long the page was open.
        res.on_close = [this, station] {
            streams.fetch_sub(1);
            if (station.empty())
                return;
            std::lock_guard<std::mutex> lock(mutex);
            auto w = watched.find(station);
            if (w != watched.end()) {
                --w->second.streams;
                w->second.until = std::chrono::steady_clock::now() + kWatchedFor;
            }
        };
    }

    void handle(const HttpRequest &req, HttpResponse &res) {
        if (!access.admit(req, res, send_error))
            return;
        if (req.method != "GET" && req.method != "HEAD") {
            res.set("Allow", "GET");
            return send_error(res, 405, "the fleet view only shows");
        }
        const std::string &path = req.path;
        if (path == "/" || path == "/station")
            return asset(res, "text/html; charset=utf-8", web_asset_fleet_html());
        if (path == "/fleet.js")
            return asset(res, "text/javascript; charset=utf-8", web_asset_fleet_js());
        if (path == "/fleet.css")
            return asset(res, "text/css; charset=utf-8", web_asset_fleet_css());
        if (path == "/events")
            return serve_events(req, res);
        if (path == "/api/fleet") {
            std::lock_guard<std::mutex> lock(mutex);
            if (!fleet)
                return send_error(res, 503, "not read yet");
            const std::string &text = *fleet;
            // Cuts the JSON out of the stored message: 7 is the length of "\ndata: " and 2 that of
            // the closing line breaks. In "id: 4\nevent: fleet\ndata: {}\n\n", 29 characters long,
            // data is 18, so 29 - 18 - 7 - 2 = 2 characters are taken from 25: "{}".
            const size_t data = text.find("\ndata: ");
            res.status = 200;
            res.set("Cache-Control", "no-store");
            res.content_type = "application/json";
            res.body = text.substr(data + 7, text.size() - data - 7 - 2);
            return;
        }
        send_error(res, 404, "not found");
    }
};

FleetView::FleetView(FleetConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

FleetView::~FleetView() {
    stop();
}

bool FleetView::start(std::string *error) {
    Impl &d = *impl_;
    const FleetConfig &c = d.config;
    if (!is_loopback_address(c.address) && c.token.empty()) {
        *error = "the fleet view on " + c.address + " needs a token (only loopback goes without)";
        return false;
    }
    if (!c.token.empty() && !token_well_formed(c.token)) {
        *error = "the fleet view's token may hold only letters, digits and -._~";
        return false;
    }
    HttpLimits limits;
    // A stream keeps its connection open, so the 64 on top leave room for pages, scripts and
    // refusals when all streams are taken: 256 + 64 = 320.
    limits.max_connections = c.max_streams + 64;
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
    // Started last, because run_reader calls server->notify() without testing for a null server.
    d.reader = std::thread([&d] { d.run_reader(); });
    return true;
}

// The destructor runs this too, so it may follow an earlier stop() or come without a start(). The
// reader tests stopping only between rounds, so join waits for a round in progress.
void FleetView::stop() {
    Impl &d = *impl_;
    {
        // Set under the mutex so that the reader cannot test the flag, miss the change and then
        // sleep through the notify.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_all();
    if (d.reader.joinable())
        d.reader.join();
    if (d.server)
        d.server->stop();
}

int FleetView::port() const {
    return impl_->bound_port;
}

std::string FleetView::url() const {
    return "http://" + host_with_port(impl_->config.address, impl_->bound_port) + "/";
}

}  // namespace station
