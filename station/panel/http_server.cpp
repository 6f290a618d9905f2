/*
 * Serves HTTP/1.1 on one background thread that runs an io_context. An accepted socket becomes a
 * Conn, which gathers a request, calls the handler on that thread and then either writes one
 * response and reads the next request, or turns into an event stream that pulls its texts when
 * woken. The connection list, the phases and the timers belong to that thread and have no lock;
 * other threads reach them by posting work, as stop, notify and post do. start opens the port
 * before the thread exists, and stop closes the connections and joins it.
 */
#include "station/model/text.h"
#include "station/panel/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <optional>
#include <thread>

namespace station {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
bool same_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// One request as the library's parser hands it over: the request line, at most `max_fields`
// fields, and the body (plain or chunked). The head's size is bounded before it gets here
// (read_head): the library's own limit counts the request line and the fields apart.
class RequestParser : public http::basic_parser<true> {
public:
    explicit RequestParser(int max_fields) : max_fields_(max_fields) {}

    HttpRequest request;
    int version = 11;
    // Tells the two causes of a 431 apart, since both arrive as header_limit.
    bool too_many_fields = false;

private:
    void on_request_impl(http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int v, error_code &) override {
        request.method.assign(method.data(), method.size());
        request.target.assign(target.data(), target.size());
        version = v;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code &) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code &ec) override {
        // Tested before the field is stored: with max_fields at 2, the third field ends the parse
        // and the first two stay.
        if (static_cast<int>(request.fields.size()) >= max_fields_) {
            too_many_fields = true;
            ec = http::error::header_limit;
            return;
        }
        // Repeated names are kept in order of arrival; header returns the first of them, headers
        // returns them all.
        request.fields.emplace_back(std::string(name.data(), name.size()),
                                    std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code &) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
    // A body can arrive in several pieces, so each is appended. The return value tells the parser
    // how many bytes were consumed.
    size_t on_body_impl(boost::beast::string_view body, error_code &) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code &) override {}
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                              error_code &) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code &) override {}

    int max_fields_;
};

// `length` counts for a plain response only. A stream has no known size, so it is announced as
// chunked and write_chunk frames its texts.
std::string response_head(int status, const HttpResponse &res, bool keep_alive, bool stream,
                          size_t length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
    for (const auto &f : res.fields)
        head += f.first + ": " + f.second + "\r\n";
    if (!res.content_type.empty())
        head += "Content-Type: " + res.content_type + "\r\n";
    if (stream)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

// A line that starts with a colon is a comment in an event stream, which clients ignore. The one
// text is shared by the connections that send it.
const SharedText &keepalive_comment() {
    static const SharedText text = std::make_shared<const std::string>(": keep-alive\n\n");
    return text;
}

}  // namespace

std::string HttpRequest::header(const std::string &name) const {
    for (const auto &f : fields)
        if (same_name(f.first, name))
            return f.second;
    return "";
}

std::vector<std::string> HttpRequest::headers(const std::string &name) const {
    std::vector<std::string> all;
    for (const auto &f : fields)
        if (same_name(f.first, name))
            all.push_back(f.second);
    return all;
}

// Returns the first value whose key matches and whose escapes decode; a malformed pair is passed
// over. For "token=%zz&token=ab" the result is "ab". A key without "=" yields an empty value, the
// same as a missing one.
std::string HttpRequest::param(const std::string &name) const {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(pos, end - pos);
        const size_t eq = pair.find('=');
        std::string key, value;
        if (percent_decode(pair.substr(0, eq), &key, true) && key == name &&
            percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), &value, true))
            return value;
        pos = end + 1;
    }
    return "";
}

// On failure `out` may hold the part decoded so far, so callers must look at the result first.
bool percent_decode(const std::string &text, std::string *out, bool plus_is_space) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be there: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter
            // A.
            if (i + 2 >= text.size())
                return false;
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out->push_back(' ');
        } else {
            out->push_back(c);
        }
    }
    return true;
}

const char *http_reason(int status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason.empty() ? "Unknown" : reason.data();
}

struct HttpServer::Impl {
    HttpLimits limits;
    Handler handler;
    Refusal refusal;
    net::io_context io;
    // Keeps run() from returning while nothing is pending; stop releases it so that the thread can
    // end.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    net::steady_timer accept_pause{io};
    std::thread thread;
    int bound_port = 0;
    // Set from any thread by notify and cleared by wake_streams, so a burst of calls queues one
    // wake-up.
    std::atomic<bool> wake_pending{false};
    bool closing = false;

    class Conn;
    std::list<std::shared_ptr<Conn>> conns;

    Impl(HttpLimits l, Handler h, Refusal r)
        : limits(l), handler(std::move(h)), refusal(std::move(r)) {}

    void accept();
    void make_room();
    void wake_streams();
    void close_all();
};

// One client connection. The server's list holds a reference and so does each pending read, write
// or wait, so close can take the connection off the list while completions are still queued; they
// find closed_ set and return. Callers of close need a reference of their own, because the list's
// may be the last other one.
class HttpServer::Impl::Conn : public std::enable_shared_from_this<Conn> {
public:
    // kHead waits for a whole request, body included, kBusy has a request in hand or its response
    // on the way, and kStream lasts until the connection closes. make_room picks its victim among
    // the kHead ones.
    enum class Phase { kHead, kBusy, kStream };

    Conn(Impl &server, tcp::socket socket)
        : server_(server),
          socket_(std::move(socket)),
          timer_(server.io),
          buffer_(server.limits.head_bytes + server.limits.body_bytes + 1024) {}

    // The connection's own place in the server's list, set by accept before start. List iterators
    // survive changes to other entries, so close can erase directly.
    std::list<std::shared_ptr<Conn>>::iterator self;
    Phase phase = Phase::kHead;
    std::chrono::steady_clock::time_point phase_since = std::chrono::steady_clock::now();

    void start() { read_request(); }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        timer_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // During shutdown close_all has moved the entries to a list of its own and is walking it,
        // so nothing may be erased here.
        if (!server_.closing)
            server_.conns.erase(self);
        if (on_close_) {
            // Moved out before the call, so it runs once, and what it captured is released here
            // and not with the last reference to the connection.
            auto done = std::move(on_close_);
            on_close_ = nullptr;
            done();
        }
    }

    // A stream with nothing in flight looks for news.
    void pump() {
        // Skipping during a write loses nothing: the write's completion calls pump again, and the
        // cursor still marks where the stream stands.
        if (closed_ || phase != Phase::kStream || writing_)
            return;
        std::vector<SharedText> texts;
        pull_(&cursor_, &texts);
        if (!texts.empty())
            write_chunk(std::move(texts));
    }

private:
    // Runs `then` after `ms` unless the timer is set again or the connection closes first.
    template <class F>
    void arm(int ms, F then) {
        // One timer serves the request deadline, the write watch and the keep-alive. Setting it
        // again raises the generation, which disarms an expiry that is already queued and that
        // cancelling could no longer recall.
        const uint64_t generation = ++timer_generation_;
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = shared_from_this(), generation, then](const error_code &ec) {
            if (ec || self->closed_ || generation != self->timer_generation_)
                return;
            // A read or write that completed while the thread was busy may be queued behind
            // this expiry: it goes first, and moves the generation on if it ends the wait.
            net::post(self->socket_.get_executor(), [self, generation, then] {
                if (!self->closed_ && generation == self->timer_generation_)
                    then(*self);
            });
        });
    }

    // Writes all of `buffers`, then runs `done`. The client is dropped once it has taken no
    // bytes for the write time-out: a slow reader that keeps reading stays, however large the
    // write (a message, an opening document or a response can be far larger than one send).
    template <class Buffers, class F>
    void write_watched(const Buffers &buffers, F done) {
        write_progress_ = std::chrono::steady_clock::now();
        write_sent_ = 0;
        watch_write(server_.limits.write_timeout_ms);
        // The buffers do not own their bytes, so `done` has to keep them alive. It must also hold
        // a reference to the connection, because the progress callback captures a bare `this`.
        net::async_write(
            socket_, buffers,
            [this](const error_code &ec, size_t sent) -> size_t {
                if (ec)
                    return 0;
                // `sent` is the running total of this write, so only a rise counts as progress.
                // Returning 0 ends the write, any other value caps the next send.
                if (sent > write_sent_) {
                    write_sent_ = sent;
                    write_progress_ = std::chrono::steady_clock::now();
                }
                return 65536;  // more at a time, until all is written
            },
            std::move(done));
    }

    void watch_write(int ms) {
        arm(ms, [](Conn &c) {
            const auto now = std::chrono::steady_clock::now();
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - c.write_progress_);
            // The timer is not reset at each send; it works out at expiry what is left. With a
            // limit of 10000 ms and the last progress 4000 ms ago, it waits another 6000.
            const int left = c.server_.limits.write_timeout_ms - static_cast<int>(idle.count());
            if (left > 0)
                c.watch_write(left);
            else
                c.close();
        });
    }

    void enter(Phase p) {
        phase = p;
        phase_since = std::chrono::steady_clock::now();
    }

    void read_request() {
        enter(Phase::kHead);
        // Whatever the pace of its bytes, the whole request arrives in time or the client goes.
        arm(server_.limits.head_timeout_ms, [](Conn &c) { c.close(); });
        // A parser handles a single message, so each request on the connection gets a new one.
        parser_.emplace(server_.limits.head_fields);
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.head_bytes));
        parser_->body_limit(server_.limits.body_bytes);
        head_scanned_ = 0;
        read_head();
    }

    // The head is gathered whole first, counted from its first byte to its blank line (the
    // library's own limit counts the request line and the fields apart); the library then
    // parses it from the buffer and reads the body.
    void read_head() {
        // Bytes of a following request may already be in the buffer after the previous one. The
        // search therefore comes before any read; otherwise a request that had arrived whole would
        // wait for more bytes.
        const size_t limit = server_.limits.head_bytes;
        const auto data = buffer_.data();
        const boost::beast::string_view seen(static_cast<const char *>(data.data()),
                                             std::min(data.size(), limit));
        // The blank line may straddle two reads. After 100 bytes scanned the search resumes at 97,
        // so a "\r\n\r" at the end of the old bytes still joins the new "\n".
        const size_t from = head_scanned_ >= 3 ? head_scanned_ - 3 : 0;
        if (seen.find("\r\n\r\n", from) != boost::beast::string_view::npos) {
            http::async_read(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code &ec, size_t) {
                                 self->on_request(ec);
                             });
            return;
        }
        // `seen` stops at the limit, so a blank line that ends beyond it does not count, and the
        // request is refused even if the rest is already in the buffer.
        if (data.size() >= limit) {
            on_request(http::error::header_limit);
            return;
        }
        head_scanned_ = seen.size();
        // prepare throws when asked for more than the buffer's maximum, hence the cap. Fewer than
        // head_bytes are held here, so there is room left and the read is not an empty one.
        const size_t room = std::min<size_t>(4096, buffer_.max_size() - buffer_.size());
        socket_.async_read_some(buffer_.prepare(room),
                                [self = shared_from_this()](const error_code &ec, size_t n) {
                                    if (self->closed_)
                                        return;
                                    if (ec) {
                                        self->close();  // the client left, or the connection broke
                                        return;
                                    }
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void on_request(const error_code &ec) {
        if (closed_)
            return;
        // Cancelling alone is not enough: an expiry already queued would still close the
        // connection while the handler's response is being written.
        ++timer_generation_;  // the head's deadline no longer applies
        timer_.cancel();
        if (ec) {
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
                refuse(431, parser_->too_many_fields ? "too many header fields"
                                                     : "request head too large");
            else if (ec == http::error::body_limit)
                refuse(413, "request body too large");
            else if (ec.category() == make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message)
                refuse(400, "not an HTTP request");
            else
                close();  // the client left, or the connection broke
            return;
        }
        enter(Phase::kBusy);
        HttpRequest &req = parser_->request;
        const size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        // Read before the handler runs and the parser goes, since it depends on the parsed version
        // and Connection field.
        const bool keep_alive = parser_->keep_alive();
        HttpResponse res;
        try {
            server_.handler(req, res);
        } catch (const std::exception &) {
            // Drops whatever the handler had filled in before it threw, so the refusal does not
            // mix with half a response.
            res = HttpResponse{};
            server_.refusal(500, "internal error", res);
        }
        // `req` refers into the parser and is gone from here on. A handler must copy what it wants
        // to keep.
        parser_.reset();
        if (res.pull) {
            start_stream(std::move(res));
            return;
        }
        send(res, keep_alive);
    }

    void refuse(int status, const std::string &why) {
        // The connection leaves kHead first, so make_room cannot close it while the refusal is on
        // its way. It closes after the write, as the rest of the input cannot be relied on to
        // start a new request.
        enter(Phase::kBusy);
        parser_.reset();
        HttpResponse res;
        server_.refusal(status, why, res);
        send(res, false);
    }

    void send(const HttpResponse &res, bool keep_alive) {
        // Head and body are joined in one shared string that the completion handler holds, because
        // the write refers to its bytes until it ends.
        auto text = std::make_shared<std::string>(
            response_head(res.status, res, keep_alive, false, res.body.size()) + res.body);
        write_watched(net::buffer(*text),
                      [self = shared_from_this(), text, keep_alive](const error_code &ec, size_t) {
                          if (self->closed_)
                              return;
                          if (ec || !keep_alive) {
                              self->close();
                              return;
                          }
                          // An idle connection gives its memory back; bytes of a next request that
                          // came early are left in place.
                          if (self->buffer_.size() == 0)
                              self->buffer_.shrink_to_fit();
                          self->read_request();
                      });
    }

    void start_stream(HttpResponse res) {
        enter(Phase::kStream);
        pull_ = std::move(res.pull);
        on_close_ = std::move(res.on_close);
        // A stream takes no further requests, so input already received is dropped as well.
        buffer_.clear();
        buffer_.shrink_to_fit();
        // Reading on: a client that goes away is noticed at once, and what it sends is dropped.
        read_discard();
        std::vector<SharedText> texts;
        // The head travels as the first text, and head_pending_ tells write_chunk to leave it out
        // of the chunk. If the pull adds nothing, the head goes alone and the client still sees
        // the stream open.
        texts.push_back(
            std::make_shared<const std::string>(response_head(res.status, res, true, true, 0)));
        head_pending_ = true;
        pull_(&cursor_, &texts);
        write_chunk(std::move(texts));
    }

    void read_discard() {
        // One read is pending at a time, and the next starts after this one completes, so a single
        // small buffer is enough.
        socket_.async_read_some(net::buffer(discard_),
                                [self = shared_from_this()](const error_code &ec, size_t) {
                                    if (self->closed_)
                                        return;
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->read_discard();
                                });
    }

    // Sends texts as one chunk (after the response head when it has not gone yet).
    void write_chunk(std::vector<SharedText> texts) {
        size_t first = head_pending_ ? 1 : 0;
        head_pending_ = false;
        size_t size = 0;
        for (size_t i = first; i < texts.size(); ++i)
            size += texts[i]->size();
        std::vector<net::const_buffer> buffers;
        if (first)
            buffers.push_back(net::buffer(*texts[0]));
        // A chunk of size zero would end the response, so none is written when there are no bytes.
        // Otherwise the size goes out in hexadecimal: 26 bytes are announced as "1a".
        if (size > 0) {
            char head[24];
            const int n = std::snprintf(head, sizeof head, "%zx\r\n", size);
            chunk_head_.assign(head, static_cast<size_t>(n));
            buffers.push_back(net::buffer(chunk_head_));
            for (size_t i = first; i < texts.size(); ++i)
                buffers.push_back(net::buffer(*texts[i]));
            buffers.push_back(net::buffer("\r\n", 2));
        }
        writing_ = true;
        // Moving the vector leaves the shared strings where they are, so the buffers stay valid
        // for as long as the handler holds `texts`.
        write_watched(buffers, [self = shared_from_this(), texts = std::move(texts)](
                                   const error_code &ec, size_t) {
            self->writing_ = false;
            if (self->closed_)
                return;
            if (ec) {
                self->close();
                return;
            }
            // Armed before pump on purpose: if there is news, the new write sets the timer for its
            // own watch and this wait lapses. The other way round, the keep-alive would replace
            // the write time-out.
            self->arm(self->server_.limits.keepalive_ms, [](Conn &c) {
                if (!c.writing_)
                    c.write_chunk({keepalive_comment()});
            });
            self->pump();
        });
    }

    Impl &server_;
    tcp::socket socket_;
    net::steady_timer timer_;
    uint64_t timer_generation_ = 0;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    size_t head_scanned_ = 0;  // bytes of the head looked through for its end
    bool closed_ = false;
    // An event stream's state.
    StreamPull pull_;
    std::function<void()> on_close_;
    StreamCursor cursor_;
    bool writing_ = false;
    bool head_pending_ = false;
    size_t write_sent_ = 0;  // bytes of the write in flight the client has taken
    std::chrono::steady_clock::time_point write_progress_;
    std::string chunk_head_;
    char discard_[512];
};

// One accept is pending at a time; the callback starts the next, at once or after the pause.
// During shutdown it starts none.
void HttpServer::Impl::accept() {
    acceptor.async_accept([this](const error_code &ec, tcp::socket socket) {
        if (closing)
            return;
        if (ec) {
            if (ec == net::error::operation_aborted)
                return;
            // Out of descriptors, or a connection that failed on its way in: try again soon.
            accept_pause.expires_after(std::chrono::milliseconds(50));
            accept_pause.async_wait([this](const error_code &e) {
                if (!e && !closing)
                    accept();
            });
            return;
        }
        if (static_cast<int>(conns.size()) >= limits.max_connections)
            make_room();
        // No connection was waiting for a request, so the newcomer is the one turned away.
        if (static_cast<int>(conns.size()) >= limits.max_connections) {
            error_code ignored;
            socket.close(ignored);
        } else {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto conn = std::make_shared<Conn>(*this, std::move(socket));
            // Listed before start, because a connection that closes erases itself through `self`.
            conns.push_front(conn);
            conn->self = conns.begin();
            conn->start();
        }
        accept();
    });
}

// At the connection limit the client that has waited longest without a whole request gives
// way: a page's streams and requests in hand keep their place.
void HttpServer::Impl::make_room() {
    std::shared_ptr<Conn> oldest;
    // Finds the earliest phase_since. That time is reset for each request, so a long-lived
    // connection that has just begun to wait again is not the oldest.
    for (const auto &c : conns)
        if (c->phase == Conn::Phase::kHead && (!oldest || c->phase_since < oldest->phase_since))
            oldest = c;
    if (oldest)
        oldest->close();
}

void HttpServer::Impl::wake_streams() {
    // Cleared before the streams are pulled: news that arrives during the loop then queues another
    // wake-up and is not missed.
    wake_pending = false;
    // Copied: a stream that fails while it writes leaves the list.
    std::vector<std::shared_ptr<Conn>> streams;
    for (const auto &c : conns)
        if (c->phase == Conn::Phase::kStream)
            streams.push_back(c);
    for (const auto &c : streams)
        c->pump();
}

void HttpServer::Impl::close_all() {
    // Set first, since close and the accept callback both look at it.
    closing = true;
    error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    std::list<std::shared_ptr<Conn>> all;
    // Emptying the member first leaves `all` as the holder of the references, so each connection
    // lives at least until its close returns.
    all.swap(conns);
    for (const auto &c : all)
        c->close();
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, Refusal refusal)
    : impl_(std::make_unique<Impl>(limits, std::move(handler), std::move(refusal))) {}

// The thread uses the Impl by reference, so it has to be joined before impl_ is destroyed.
HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const std::string &address, int port, std::string *error) {
    Impl &d = *impl_;
    error_code ec;
    const auto ip = net::ip::make_address(address.empty() ? "0.0.0.0" : address, ec);
    if (ec) {
        *error = "'" + address + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    d.acceptor.open(endpoint.protocol(), ec);
    // The steps share one error code, and the first failure skips the rest. The acceptor is closed
    // afterwards, so that start can be tried again with another address or port.
    if (!ec)
        d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        d.acceptor.bind(endpoint, ec);
    if (!ec)
        d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = ec.message();
        error_code ignored;
        d.acceptor.close(ignored);
        return false;
    }
    // Asked of the socket, because with port 0 the system chooses the number.
    d.bound_port = d.acceptor.local_endpoint(ec).port();
    d.work.emplace(d.io.get_executor());
    // Queued before the thread exists, so this first access to the connection state has no rival.
    d.accept();
    d.thread = std::thread([&d] {
        for (;;) {
            try {
                // run() returns normally once stop has released the work guard and the handlers
                // have drained. After an exception the loop calls it again and the remaining
                // connections go on.
                d.io.run();
                return;
            } catch (const std::exception &e) {
                // A handler's failure costs its connection at most, never the station.
                std::fprintf(stderr, "k5_station: panel: %s\n", e.what());
            }
        }
    });
    return true;
}

void HttpServer::stop() {
    Impl &d = *impl_;
    // Covers a server that was not started and a second call, such as the destructor's after an
    // explicit stop.
    if (!d.thread.joinable())
        return;
    // Closing happens on the server's thread, which owns the connections. The join then waits for
    // it, so stop must not be called from a handler or a posted task.
    net::post(d.io, [&d] { d.close_all(); });
    d.work.reset();
    d.thread.join();
}

int HttpServer::port() const {
    return impl_->bound_port;
}

void HttpServer::notify() {
    Impl &d = *impl_;
    // If a wake-up is already queued, it has yet to pull and will find this news too.
    if (d.wake_pending.exchange(true))
        return;
    net::post(d.io, [&d] { d.wake_streams(); });
}

// The task runs on the server's thread between other handlers, so it may touch what they touch
// without a lock, but a long one holds up every connection.
void HttpServer::post(std::function<void()> task) {
    net::post(impl_->io, std::move(task));
}

}  // namespace station
