// The two candidate HTTP servers for the panel, each as a small prototype of the panel's
// transport: /api/line answers a document of a line's size, /events streams a message every
// 50 ms (its send time inside, for the delivery latency). bench/panel_attack.py runs each
// under the same crowd of hostile clients.
//   k5_panel_http_bench beast|mhd   prints "port N", serves until standard input closes
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "station/panel/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The published messages, as the panel keeps them: numbered, the last 4096 kept.
struct Feed {
    // Guards history and seq between the publisher thread and the server's threads. line_doc is
    // written only in the constructor, before either server starts.
    std::mutex mutex;
    // Each text is shared and constant: a stream that still holds a message keeps it alive after
    // the history has dropped it, and a thousand streams need no thousand copies.
    std::deque<std::pair<uint64_t, std::shared_ptr<const std::string>>> history;
    // The number of the newest message. The first one published gets 1, so 0 means that nothing
    // has been published yet.
    uint64_t seq = 0;
    std::string line_doc;

    // Eight slots of 2521 bytes with the commas and the wrapping come to a document of 20187
    // bytes.
    Feed() {
        line_doc = "{\"slots\":[";
        for (int i = 0; i < 8; ++i)
            line_doc += std::string(i ? "," : "") + "{\"slot\":\"" + std::to_string(i) +
                        "\",\"pad\":\"" + std::string(2500, 'x') + "\"}";
        line_doc += "]}";
    }
    void publish() {
        // The time is taken before the lock, so a wait for slow readers counts as delivery
        // latency.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        std::lock_guard<std::mutex> lock(mutex);
        ++seq;
        history.emplace_back(seq, std::make_shared<const std::string>(
                                      "id: " + std::to_string(seq) +
                                      "\nevent: test\ndata: {\"t\":" + std::to_string(ns) +
                                      ",\"pad\":\"" + std::string(800, 'y') + "\"}\n\n"));
        // At one message every 50 ms, 4096 of them reach back about 205 seconds. A stream further
        // behind than that goes on from the oldest one kept, since the cursor is compared by
        // number and is no index.
        if (history.size() > 4096)
            history.pop_front();
    }
    // The messages after *cursor (at most `most`), or the opening for a new stream.
    std::string next(bool *started, uint64_t *cursor, size_t most_bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        // The cursor is set to the newest number under the same lock that guards publishing, so a
        // new stream gets the document and then exactly the messages published after it.
        if (!*started) {
            *started = true;
            *cursor = seq;
            return "retry: 2000\nevent: line\ndata: " + line_doc + "\n\n";
        }
        for (const auto &m : history) {
            if (m.first <= *cursor)
                continue;
            // The first message goes out even when it alone exceeds the limit, so a stream with
            // something waiting makes progress. Messages are never split here: with a limit of
            // 65536 and some 860 bytes each, about 76 fit in one call.
            if (!out.empty() && out.size() + m.second->size() > most_bytes)
                break;
            out += *m.second;
            *cursor = m.first;
        }
        // An empty string means that nothing is new; mhd_read takes it as the sign to suspend the
        // stream.
        return out;
    }
};

Feed feed;

int serve_beast() {
    station::HttpLimits limits;
    station::HttpServer server(
        limits,
        [](const station::HttpRequest &req, station::HttpResponse &res) {
            if (req.path == "/api/line") {
                std::lock_guard<std::mutex> lock(feed.mutex);
                res.body = feed.line_doc;
                res.content_type = "application/json";
            } else if (req.path == "/events") {
                res.content_type = "text/event-stream";
                // The callback captures nothing; a stream's position is all in the cursor handed
                // in, so the same code serves every stream.
                res.pull = [](station::StreamCursor *c, std::vector<station::SharedText> *out) {
                    std::lock_guard<std::mutex> lock(feed.mutex);
                    if (!c->started) {
                        c->started = true;
                        c->seq = feed.seq;
                        out->push_back(std::make_shared<const std::string>(
                            "retry: 2000\nevent: line\ndata: " + feed.line_doc + "\n\n"));
                        return;
                    }
                    // Past 256 entries the loop adds nothing more and leaves the cursor at the
                    // last message handed over, so the next pull takes up the rest.
                    for (const auto &m : feed.history)
                        if (m.first > c->seq && out->size() < 256) {
                            out->push_back(m.second);
                            c->seq = m.first;
                        }
                };
            } else {
                res.status = 404;
            }
        },
        [](int status, const std::string &why, station::HttpResponse &res) {
            res.status = status;
            res.body = why;
        });
    std::string error;
    // Port 0 lets the kernel choose a free port, which is then printed. The flush is needed
    // because standard output is buffered when it is a pipe, and the reader waits for that line.
    if (!server.start("127.0.0.1", 0, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            feed.publish();
            // Notify comes after publish, so a stream that looks at the feed because of it finds
            // the new message.
            server.notify();
        }
    });
    char c;
    // Input is thrown away; end of file or an error ends the loop, so the server lives as long as
    // the other end keeps the pipe open.
    while (read(0, &c, 1) > 0) {
    }
    done = true;
    // The publisher uses server and done by reference, so it must have ended before they go out of
    // scope. It sees the flag after its current 50 ms sleep at the latest.
    publisher.join();
    return 0;
}

// The libmicrohttpd prototype: its own polling thread (epoll), a memory limit per connection
// that bounds the head, its connection limit and inactivity time-out; event streams suspended
// while they have nothing to send and resumed by the publisher.
struct MhdStream {
    // One of these exists per open event stream: mhd_answer creates it, the response owns it, and
    // mhd_free deletes it when the library is finished with the response.
    MHD_Connection *connection;
    bool started = false;
    uint64_t cursor = 0;
    bool suspended = false;
    std::string pending;  // what the last look at the feed gave and has not gone yet
    size_t sent = 0;
};
// Guards the set and the suspended flag of its streams, which the library's thread and the
// publisher both touch.
std::mutex mhd_streams_mutex;
std::set<MhdStream *> mhd_streams;

ssize_t mhd_read(void *cls, uint64_t, char *buf, size_t max) {
    auto *s = static_cast<MhdStream *>(cls);
    // The feed is asked again only when the last text has gone completely, as a text may need
    // several calls. The opening is 20219 bytes: with max at 16000 it goes as 16000 and then 4219.
    if (s->sent == s->pending.size()) {
        s->pending = feed.next(&s->started, &s->cursor, 65536);
        s->sent = 0;
    }
    if (s->pending.empty()) {
        // The flag and the suspension change under one lock, so the publisher never resumes a
        // stream that is marked but not suspended yet. Returning 0 without suspending would have
        // the library call again at once, in a busy loop.
        std::lock_guard<std::mutex> lock(mhd_streams_mutex);
        s->suspended = true;
        MHD_suspend_connection(s->connection);
        return 0;
    }
    const size_t n = std::min(s->pending.size() - s->sent, max);
    std::memcpy(buf, s->pending.data() + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
}

void mhd_free(void *cls) {
    auto *s = static_cast<MhdStream *>(cls);
    // Leaving the set and being deleted happen under the lock, so the publisher's walk cannot meet
    // a freed stream.
    std::lock_guard<std::mutex> lock(mhd_streams_mutex);
    mhd_streams.erase(s);
    delete s;
}

MHD_Result mhd_answer(void *, MHD_Connection *connection, const char *url, const char *,
                      const char *, const char *, size_t *, void **) {
    // Without an iterator the call only counts the headers.
    if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) > 100) {
        MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        MHD_Result ret = MHD_queue_response(connection, 431, r);
        MHD_destroy_response(r);
        return ret;
    }
    MHD_Response *r = nullptr;
    int status = 200;
    if (std::strcmp(url, "/api/line") == 0) {
        std::lock_guard<std::mutex> lock(feed.mutex);
        // The library copies the document while the lock is held, so the response does not depend
        // on the feed afterwards.
        r = MHD_create_response_from_buffer(
            feed.line_doc.size(), const_cast<char *>(feed.line_doc.data()), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(r, "Content-Type", "application/json");
    } else if (std::strcmp(url, "/events") == 0) {
        auto *s = new MhdStream;
        s->connection = connection;
        {
            std::lock_guard<std::mutex> lock(mhd_streams_mutex);
            mhd_streams.insert(s);
        }
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, mhd_read, s, mhd_free);
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
    } else {
        r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        status = 404;
    }
    MHD_Result ret = MHD_queue_response(connection, static_cast<unsigned>(status), r);
    // This gives up only the reference held here; the queued response keeps its own, so a stream's
    // state lasts until its connection is done with it.
    MHD_destroy_response(r);
    return ret;
}

int serve_mhd() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Suspending needs its own flag, and the inter-thread channel lets a resume from the publisher
    // wake the polling thread. The address keeps the daemon on loopback, and its port of zero asks
    // the kernel for a free one.
    MHD_Daemon *d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC, 0,
        nullptr, nullptr, &mhd_answer, nullptr, MHD_OPTION_SOCK_ADDR, &addr,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16384 + 4096),
        MHD_OPTION_CONNECTION_LIMIT, 2048u, MHD_OPTION_CONNECTION_TIMEOUT, 5u, MHD_OPTION_END);
    if (d == nullptr) {
        std::fprintf(stderr, "libmicrohttpd did not start\n");
        return 1;
    }
    std::printf("port %u\n", MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT)->port);
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Publishing comes before the resuming, so a woken stream finds a message and does not
            // suspend again empty-handed.
            feed.publish();
            std::lock_guard<std::mutex> lock(mhd_streams_mutex);
            for (MhdStream *s : mhd_streams)
                if (s->suspended) {
                    s->suspended = false;
                    MHD_resume_connection(s->connection);
                }
        }
    });
    char c;
    while (read(0, &c, 1) > 0) {
    }
    done = true;
    publisher.join();
    // The library refuses to stop while streams are suspended, and the publisher is gone: the
    // measurement is done, the process ends without stopping the daemon.
    _exit(0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string which = argc > 1 ? argv[1] : "";
    if (which == "beast")
        return serve_beast();
    if (which == "mhd")
        return serve_mhd();
    std::fprintf(stderr, "usage: k5_panel_http_bench beast|mhd\n");
    return 2;
}
