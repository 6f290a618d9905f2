// A small HTTP/1.1 server for the operator panel: one thread, event-driven (Boost.Beast over
// Asio), with every client held to bounds: the size and field count of a request head, the
// time a whole request may take to arrive, the size of its body, the time a write may wait for
// a client that does not read, and the number of connections. Long-lived event streams cost a
// connection and a cursor each: what they send is shared text, never copied per client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace station {

struct HttpLimits {
    size_t head_bytes = 16384;    // request line and fields, in all; more is answered 431
    int head_fields = 100;        // fields of one request head; more is answered 431
    int head_timeout_ms = 5000;   // a request (head and body) must arrive whole in this time
    size_t body_bytes = 4096;     // larger request bodies are answered 413
    int write_timeout_ms = 5000;  // a client that takes no bytes for this long is dropped
    int keepalive_ms = 15000;     // a stream with nothing to send sends a comment this often
    int max_connections = 2048;   // beyond it a client that has sent no request yet gives way
};

struct HttpRequest {
    std::string method;  // as sent, such as "GET"
    std::string target;  // as sent, such as "/api/slots/A%201?x=1"
    std::string path;    // the target before '?', still percent-encoded
    std::string query;   // after '?', still percent-encoded
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    // The first field of that name (case does not count); empty when there is none.
    std::string header(const std::string &name) const;
    // Every field of that name, in order.
    std::vector<std::string> headers(const std::string &name) const;
    // The decoded value of a query parameter; empty when there is none.
    std::string param(const std::string &name) const;
};

using SharedText = std::shared_ptr<const std::string>;

// Where an event stream's cursor stands: not started yet, or after message `seq`.
struct StreamCursor {
    bool started = false;
    uint64_t seq = 0;
};

// Called on the server's thread whenever a stream may send: appends the texts after the cursor
// (or the opening texts for a cursor not started) and moves the cursor. Nothing appended: the
// stream waits for the next notify().
using StreamPull = std::function<void(StreamCursor *cursor, std::vector<SharedText> *out)>;

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string content_type;
    // Set by a handler, the response is an event stream: its body is what pull gives, sent
    // as it comes (chunked) until either side closes; on_close runs once it has ended.
    StreamPull pull;
    std::function<void()> on_close;

    void set(const std::string &name, const std::string &value) {
        fields.emplace_back(name, value);
    }
};

// Decodes %XX escapes; false for a malformed escape. With plus_is_space, '+' is a blank.
bool percent_decode(const std::string &text, std::string *out, bool plus_is_space = false);

// The reason phrase of a status code, such as "Not Found".
const char *http_reason(int status);

class HttpServer {
public:
    // Answers a request on the server's thread; it must not block for long. A handler that
    // throws is answered 500.
    using Handler = std::function<void(const HttpRequest &, HttpResponse &)>;
    // The answer to a request the server refuses itself (bad syntax, a head or body too large):
    // the status and a short English text.
    using Refusal = std::function<void(int status, const std::string &why, HttpResponse &)>;

    HttpServer(HttpLimits limits, Handler handler, Refusal refusal);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds (port 0: a free one) and starts the server's thread; false with the reason.
    bool start(const std::string &address, int port, std::string *error);
    // Closes every connection and ends the thread; also done by the destructor.
    void stop();
    int port() const;

    // Tells every idle event stream that it may have something to send (any thread).
    void notify();
    // Runs `task` on the server's thread, after what is queued there (any thread). A task
    // posted once the server has stopped never runs.
    void post(std::function<void()> task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace station
