// The operator panel: a web page of the line served by the station. It follows the line as a
// LineObserver, keeps each slot's present state, pushes every change to the open pages as
// server-sent events, answers a small JSON API, and hands the operator's confirmations and scans
// to the line through OperatorActions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "station/model/events.h"
#include "station/model/yield.h"

namespace station {

// Where the line summary comes from: the records' yield of today's runs of this station,
// asked on the panel's own thread after each finished run. Without one the summary stays
// empty.
using YieldQuery = std::function<YieldReport()>;
// The check-outs the MES refused for good (kept as rejected until `records resend`), asked on the
// panel's own thread every few seconds; -1 when unknown. Without one the panel shows none.
using MesRefusals = std::function<int64_t()>;

struct WebConfig {
    std::string address = "127.0.0.1";  // a loopback address unless another is asked for
    int port = 0;                       // 0: a free port chosen by the system
    // Required when the address is not a loopback one; never logged or shown. A page presents it
    // once as /?token=..., which sets a cookie; API clients send "Authorization: Bearer ...".
    std::string token;
    std::string station;  // the station's name, shown in the page's title bar
    // Open event streams at once; more are answered 503. A stream costs a connection and a
    // cursor, so a crowd of pages (or of clients that never read) leaves room for the real ones.
    int max_streams = 1536;
    int max_connections = 2048;   // at the limit the client longest without a request gives way
    int head_timeout_ms = 5000;   // a request (head and body) that does not arrive in time: dropped
    int write_timeout_ms = 5000;  // a client that stops reading is dropped after this
    int keepalive_ms = 15000;     // a comment line on idle streams, so dead peers are noticed
    size_t body_limit = 4096;     // larger request bodies are refused with 413
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_address(const std::string &address);

class WebPanel : public LineObserver {
public:
    WebPanel(WebConfig config, OperatorActions &actions, YieldQuery yield = {},
             MesRefusals mes_refusals = {});
    ~WebPanel() override;
    WebPanel(const WebPanel &) = delete;
    WebPanel &operator=(const WebPanel &) = delete;

    // Binds and starts serving; false with the reason (a non-loopback address without a token,
    // an address in use).
    bool start(std::string *error);
    // Ends every stream and the server; also done by the destructor.
    void stop();

    // The port bound (after start) and the address to open, such as "http://127.0.0.1:8080/".
    int port() const;
    std::string url() const;

    // Called on the line's thread: copies the event into the panel's queue and returns.
    void on_event(const LineEvent &event) override;

    // Waits until every event handed in so far is applied and published (for tests and for an
    // orderly end of the line).
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace station
