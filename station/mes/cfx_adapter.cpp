// The MES over AMQP 1.0 (Qpid Proton C++): each call opens a connection of its own, does its
// exchange and closes it, all within the time-out, so that a broker that went away and came
// back costs nothing to recover from, and no state outlives a failed try.
//
// Check-in: a receiver on a reply address of its own, then ValidateUnitsRequest to the request
// address with that reply-to and the request's UniqueID as message id; the answer is the
// message whose correlation id is that id. Check-out: WorkStarted, UnitsTested and
// WorkCompleted to the event address as durable messages; taken once the broker accepted all
// three. Their UniqueIDs depend only on the run and the message, so a retry repeats them.
#include "station/mes/cfx_adapter.h"

#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "station/mes/cfx_messages.h"
#include "station/records_file.h"

namespace station {

bool mes_amqp_available() {
    return true;
}

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;  // a longer answer is no answer

// amqp[s]://[user[:password]@]host[:port][/…]
struct BrokerUrl {
    bool tls = false;
    std::string user, password, host, port;
};

std::string percent_decoded(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool parse_broker_url(const std::string &url, BrokerUrl *out, std::string *error) {
    const size_t scheme = url.find("://");
    out->tls = url.compare(0, scheme, "amqps") == 0;
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string who = rest.substr(0, at);
        const size_t colon = who.find(':');
        out->user = percent_decoded(who.substr(0, colon));
        if (colon != std::string::npos)
            out->password = percent_decoded(who.substr(colon + 1));
        rest = rest.substr(at + 1);
    }
    out->port = out->tls ? "5671" : "5672";
    if (!rest.empty() && rest[0] == '[') {  // [v6 address]:port
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = "--mes: a malformed URL '" + mask_mes_url(url) + "'";
            return false;
        }
        out->host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            out->port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        out->host = rest.substr(0, colon);
        if (colon != std::string::npos)
            out->port = rest.substr(colon + 1);
    }
    if (out->host.empty() || out->port.empty() ||
        out->port.find_first_not_of("0123456789") != std::string::npos) {
        *error = "--mes: a malformed URL '" + mask_mes_url(url) + "'";
        return false;
    }
    return true;
}

std::string random_hex(size_t bytes) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(random() & 0xFF);
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string new_uuid() {
    std::string h = random_hex(16);
    h[12] = '4';
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

proton::message json_message(const CfxMessage &m) {
    proton::message msg;
    msg.id(m.unique_id);
    msg.subject(m.name);
    msg.content_type("application/json; charset=\"utf-8\"");
    msg.body(proton::binary(m.json.begin(), m.json.end()));
    return msg;
}

std::string body_text(const proton::message &msg) {
    const proton::value &body = msg.body();
    if (body.type() == proton::BINARY) {
        const auto b = proton::get<proton::binary>(body);
        return std::string(b.begin(), b.end());
    }
    if (body.type() == proton::STRING)
        return proton::get<std::string>(body);
    return std::string();
}

std::string condition_text(const proton::error_condition &c) {
    if (!c)
        return "closed by the broker";
    std::string t = c.name();
    if (!c.description().empty())
        t += ": " + c.description();
    return clean_mes_text(t);
}

// One exchange on a connection of its own, run to its end or its time-out on the calling
// thread.
class Exchange : public proton::messaging_handler {
public:
    Exchange(const BrokerUrl &url, int64_t timeout_ms) : url_(url), timeout_ms_(timeout_ms) {}

    // True when the exchange finished; else error() says why. The container runs on a thread
    // of its own and is stopped at the time-out: a timer of its own would hold its end back
    // until the timer ran.
    bool run() {
        std::string thrown;
        {
            proton::container container(*this);
            std::mutex mutex;
            std::condition_variable over_cv;
            bool over = false;
            std::thread thread([&] {
                try {
                    container.run();
                } catch (const std::exception &e) {
                    thrown = e.what();
                }
                std::lock_guard<std::mutex> lock(mutex);
                over = true;
                over_cv.notify_all();
            });
            bool timed_out = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                timed_out = !over_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms_),
                                              [&] { return over; });
            }
            if (timed_out)
                container.stop();
            thread.join();
            if (timed_out && !finished_)
                error_ = "no answer within " + std::to_string(timeout_ms_) + " ms";
        }
        if (!thrown.empty())
            fail("AMQP: " + thrown);
        return finished_ && error_.empty();
    }
    const std::string &error() const { return error_; }

    void on_container_start(proton::container &c) override {
        container_ = &c;
        proton::connection_options opts;
        opts.idle_timeout(proton::duration(std::max<int64_t>(1000, timeout_ms_)));
        if (!url_.user.empty()) {
            opts.user(url_.user);
            opts.password(url_.password);
            // PLAIN over plain TCP only where the URL asks for amqp:// itself.
            if (!url_.tls)
                opts.sasl_allow_insecure_mechs(true);
        }
        if (url_.tls) {
            opts.ssl_client_options(proton::ssl_client_options());  // system CAs, peer name
            opts.virtual_host(url_.host);
        }
        const std::string address =
            (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host) + ":" +
            url_.port;
        connection_ = c.connect(address, opts);
    }
    void on_transport_error(proton::transport &t) override {
        fail("AMQP: " + condition_text(t.error()));
        stop();
    }
    void on_connection_error(proton::connection &c) override {
        fail("AMQP: " + condition_text(c.error()));
        stop();
    }
    void on_session_error(proton::session &) override {
        fail("AMQP: the broker ended the session");
        stop();
    }
    void on_receiver_error(proton::receiver &r) override {
        fail("AMQP: " + condition_text(r.error()));
        stop();
    }
    void on_sender_error(proton::sender &s) override {
        fail("AMQP: " + condition_text(s.error()));
        stop();
    }
    void on_connection_close(proton::connection &) override { stop(); }
    void on_error(const proton::error_condition &c) override {
        fail("AMQP: " + condition_text(c));
        stop();
    }

protected:
    void fail(const std::string &why) {
        if (error_.empty() && !finished_)
            error_ = why;
    }
    // The exchange is over: the connection closes in order, the container then stops.
    void finish() {
        finished_ = true;
        if (connection_)
            connection_.close();
    }
    void stop() {
        if (container_)
            container_->stop();
    }

    proton::connection connection_;
    bool finished_ = false;

private:
    const BrokerUrl url_;
    const int64_t timeout_ms_;
    proton::container *container_ = nullptr;
    std::string error_;
};

class ValidateExchange : public Exchange {
public:
    ValidateExchange(const BrokerUrl &url, const MesConfig &config, CfxMessage request,
                     std::string reply_address)
        : Exchange(url, config.timeout_ms),
          config_(config),
          request_(std::move(request)),
          reply_address_(std::move(reply_address)),
          ttl_ms_(config.timeout_ms) {}

    std::string answer;  // the answer's body

    void on_connection_open(proton::connection &c) override {
        // The reply's receiver first: the answer must find it in place.
        c.open_receiver(reply_address_, proton::receiver_options().credit_window(4).source(
                                            proton::source_options().address(reply_address_)));
    }
    void on_receiver_open(proton::receiver &) override {
        if (!sender_)
            sender_ = connection_.open_sender(config_.request_address);
    }
    void on_sendable(proton::sender &s) override {
        if (sent_ || finished_)
            return;
        proton::message msg = json_message(request_);
        msg.reply_to(reply_address_);
        msg.correlation_id(request_.unique_id);
        // A request no one took within the time-out is answered by no one: the broker drops it.
        msg.ttl(proton::duration(ttl_ms_));
        s.send(msg);
        sent_ = true;
    }
    void on_tracker_reject(proton::tracker &) override {
        fail("AMQP: the broker refused the request");
        finish();
    }
    void on_tracker_release(proton::tracker &) override {
        fail("AMQP: the broker did not take the request");
        finish();
    }
    void on_message(proton::delivery &d, proton::message &m) override {
        if (finished_)
            return;
        const proton::message_id correlation = m.correlation_id();
        const std::string id = correlation.type() == proton::STRING
                                   ? proton::get<std::string>(correlation)
                                   : proton::to_string(correlation);
        if (id != request_.unique_id) {
            d.accept();  // an answer to an earlier request of no one now
            return;
        }
        answer = body_text(m);
        if (answer.size() > kMaxAnswer) {
            fail("the answer is longer than " + std::to_string(kMaxAnswer) + " bytes");
            answer.clear();
        }
        d.accept();
        finish();
    }

private:
    const MesConfig &config_;
    const CfxMessage request_;
    const std::string reply_address_;
    const int64_t ttl_ms_;
    proton::sender sender_;
    bool sent_ = false;
};

class EventsExchange : public Exchange {
public:
    EventsExchange(const BrokerUrl &url, const MesConfig &config, std::vector<CfxMessage> messages)
        : Exchange(url, config.timeout_ms), config_(config), messages_(std::move(messages)) {}

    void on_connection_open(proton::connection &c) override {
        c.open_sender(config_.event_address,
                      proton::sender_options().target(
                          proton::target_options().address(config_.event_address)));
    }
    void on_sendable(proton::sender &s) override {
        while (next_ < messages_.size() && s.credit() > 0 && !finished_) {
            proton::message msg = json_message(messages_[next_++]);
            msg.durable(true);
            s.send(msg);
        }
    }
    void on_tracker_accept(proton::tracker &) override {
        if (++accepted_ == messages_.size())
            finish();
    }
    void on_tracker_reject(proton::tracker &) override {
        fail("AMQP: the broker refused a message");
        finish();
    }
    void on_tracker_release(proton::tracker &) override {
        fail("AMQP: the broker did not take a message");
        finish();
    }

private:
    const MesConfig &config_;
    const std::vector<CfxMessage> messages_;
    size_t next_ = 0;
    size_t accepted_ = 0;
};

class CfxSession : public MesSession {
public:
    CfxSession(const MesConfig &config, const BrokerUrl &url) : config_(config), url_(url) {}

    CheckInAnswer check_in(const CheckInRequest &request) override {
        const std::string id = new_uuid();
        const CfxMessage m = cfx_validate_request(request, config_.handle, config_.target, id,
                                                  rfc3339_utc(now_ms()));
        ValidateExchange exchange(url_, config_, m, config_.reply_address + random_hex(16));
        CheckInAnswer answer;
        if (!exchange.run()) {
            answer.text = exchange.error();
            return answer;
        }
        return cfx_read_validate_response(exchange.answer, id);
    }

    CheckOutResult check_out(const std::string &, const std::string &record) override {
        CheckOutResult result;
        std::vector<CfxMessage> messages;
        if (!cfx_checkout_messages(record, config_.handle, config_.target, &messages, &result.text))
            return result;
        EventsExchange exchange(url_, config_, std::move(messages));
        result.accepted = exchange.run();
        result.text = result.accepted ? "AMQP: 3 messages accepted" : exchange.error();
        return result;
    }

private:
    const MesConfig &config_;
    const BrokerUrl &url_;
};

class CfxAdapter : public MesAdapter {
public:
    CfxAdapter(MesConfig config, BrokerUrl url)
        : config_(std::move(config)), url_(std::move(url)) {}
    std::unique_ptr<MesSession> open_session() override {
        return std::make_unique<CfxSession>(config_, url_);
    }

private:
    const MesConfig config_;
    const BrokerUrl url_;
};

}  // namespace

std::unique_ptr<MesAdapter> make_cfx_adapter(const MesConfig &config, std::string *error) {
    BrokerUrl url;
    if (!parse_broker_url(config.url, &url, error))
        return nullptr;
    return std::make_unique<CfxAdapter>(config, std::move(url));
}

}  // namespace station
