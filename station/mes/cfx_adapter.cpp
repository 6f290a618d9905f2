// The MES over AMQP 1.0 (Qpid Proton C++): one kept connection for the station, opened at the
// first call and again after it failed.
//
// Check-in: a receiver on the station's reply address, then ValidateUnitsRequest to the request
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
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "station/files/records_file.h"
#include "station/mes/cfx_messages.h"
#include "station/os/time.h"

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

// The station's kept connection to the broker, shared by all its MES threads: a container on a
// thread of its own with one connection, one reply receiver (a reply address of the station's
// own) and two senders. A call hands work to the connection's thread and waits for its outcome
// within the time-out. A connection that failed is replaced at the next call by a new one with
// a handler of its own, so that events of a connection given up change nothing.
class KeptLink {
public:
    KeptLink(const BrokerUrl &url, const MesConfig &config)
        : url_(url), config_(config), reply_address_(config.reply_address + random_hex(16)) {
        container_.auto_stop(false);
        thread_ = std::thread([this] {
            try {
                container_.run();
            } catch (const std::exception &) {
                // The container is gone: every call from now on times out.
            }
        });
    }
    ~KeptLink() {
        container_.stop();
        thread_.join();
    }
    KeptLink(const KeptLink &) = delete;
    KeptLink &operator=(const KeptLink &) = delete;

    // The request sent, its answer's body in `answer`; false with the reason. Calls of many
    // threads share the connection and its reply address; answers find theirs by id.
    bool request(const CfxMessage &m, std::string *answer, std::string *error) {
        const auto until = deadline();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready(lock, until, error))
            return false;
        const int generation = generation_;
        Pending &slot = pending_[m.unique_id];
        proton::message msg = json_message(m);
        msg.reply_to(reply_address_);
        msg.correlation_id(m.unique_id);
        // A request no one took within the time-out is answered by no one: the broker drops it.
        msg.ttl(proton::duration(config_.timeout_ms));
        Conn *c = current_;
        work_->add([c, msg] {
            if (c->request_sender)
                c->request_sender.send(msg);
        });
        const bool done = cv_.wait_until(
            lock, until, [&] { return slot.answered || generation_ != generation || broken_; });
        const bool answered = slot.answered && generation_ == generation;
        if (answered)
            *answer = std::move(slot.answer);
        pending_.erase(m.unique_id);
        return answered || failed(done, generation, error);
    }

    // The messages taken by the broker, all of them; false with the reason, and `*rejected`
    // when the broker rejected one (a release, which it may take later, is not).
    bool publish(const std::vector<CfxMessage> &messages, std::string *error, bool *rejected) {
        const auto until = deadline();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready(lock, until, error))
            return false;
        const int generation = generation_;
        const int64_t id = ++batches_made_;
        Batch &batch = batches_[id];
        std::vector<proton::message> out;
        for (const CfxMessage &m : messages) {
            out.push_back(json_message(m));
            out.back().durable(true);
        }
        Conn *c = current_;
        work_->add([c, out, id] {
            if (c->event_sender) {
                for (const proton::message &m : out)
                    c->batch_of[c->event_sender.send(m)] = id;
            }
        });
        const bool done = cv_.wait_until(lock, until, [&] {
            return batch.accepted == messages.size() || !batch.refused.empty() ||
                   generation_ != generation || broken_;
        });
        const bool taken = batch.accepted == messages.size() && generation_ == generation;
        const std::string refused = batch.refused;
        const bool for_good = batch.rejected;
        batches_.erase(id);
        if (taken)
            return true;
        if (!refused.empty() && generation_ == generation && !broken_) {
            *error = refused;
            *rejected = for_good;
            return false;  // the broker said no; it did not go away
        }
        return failed(done, generation, error);
    }

private:
    // The events of one connection, on the container's thread.
    struct Conn : public proton::messaging_handler {
        Conn(KeptLink &l, int g) : link(l), generation(g) {}
        KeptLink &link;
        const int generation;
        proton::connection connection;
        proton::sender request_sender;
        proton::sender event_sender;
        std::map<proton::tracker, int64_t> batch_of;  // the check-out each message belongs to

        void on_connection_open(proton::connection &c) override {
            connection = c;
            {
                std::lock_guard<std::mutex> lock(link.mutex_);
                if (generation != link.generation_) {
                    c.close();  // opened after its call gave up on it
                    return;
                }
            }
            const std::string &reply = link.reply_address_;
            c.open_receiver(reply, proton::receiver_options().credit_window(16).source(
                                       proton::source_options().address(reply)));
            request_sender = c.open_sender(link.config_.request_address);
            event_sender =
                c.open_sender(link.config_.event_address,
                              proton::sender_options().target(
                                  proton::target_options().address(link.config_.event_address)));
            std::lock_guard<std::mutex> lock(link.mutex_);
            if (generation == link.generation_)
                link.work_ = &c.work_queue();
        }
        void on_receiver_open(proton::receiver &) override {
            std::lock_guard<std::mutex> lock(link.mutex_);
            if (generation == link.generation_ && link.work_) {
                link.open_ = true;
                link.cv_.notify_all();
            }
        }
        void on_message(proton::delivery &d, proton::message &m) override {
            d.accept();
            const proton::message_id correlation = m.correlation_id();
            const std::string id = correlation.type() == proton::STRING
                                       ? proton::get<std::string>(correlation)
                                       : proton::to_string(correlation);
            std::lock_guard<std::mutex> lock(link.mutex_);
            auto slot = link.pending_.find(id);
            if (generation != link.generation_ || slot == link.pending_.end() ||
                slot->second.answered)
                return;  // a late answer to a request given up
            slot->second.answer = body_text(m);
            if (slot->second.answer.size() > kMaxAnswer)
                slot->second.answer = "{}";  // read as an answer of no known shape
            slot->second.answered = true;
            link.cv_.notify_all();
        }
        void on_tracker_accept(proton::tracker &t) override { settled(t, nullptr); }
        void on_tracker_reject(proton::tracker &t) override { settled(t, "refused"); }
        void on_tracker_release(proton::tracker &t) override { settled(t, "did not take"); }
        void on_transport_error(proton::transport &t) override {
            broke("AMQP: " + condition_text(t.error()));
        }
        void on_transport_close(proton::transport &) override {
            broke("AMQP: the connection was closed");
            connection = proton::connection();
            request_sender = proton::sender();
            event_sender = proton::sender();
        }
        void on_connection_error(proton::connection &c) override {
            broke("AMQP: " + condition_text(c.error()));
        }
        void on_connection_close(proton::connection &) override {
            broke("AMQP: the broker closed the connection");
        }
        void on_session_error(proton::session &) override {
            broke("AMQP: the broker ended the session");
        }
        void on_receiver_error(proton::receiver &r) override {
            broke("AMQP: " + condition_text(r.error()));
        }
        void on_sender_error(proton::sender &sender) override {
            broke("AMQP: " + condition_text(sender.error()));
        }
        void on_error(const proton::error_condition &c) override {
            broke("AMQP: " + condition_text(c));
        }

        void broke(const std::string &why) {
            std::lock_guard<std::mutex> lock(link.mutex_);
            if (generation != link.generation_)
                return;
            if (!link.broken_)
                link.broken_text_ = clean_mes_text(why);
            link.broken_ = true;
            link.open_ = false;
            link.work_ = nullptr;  // the connection's queue goes with it
            link.cv_.notify_all();
        }
        // A message of a check-out taken (what: null) or not by the broker.
        void settled(proton::tracker &t, const char *what) {
            auto it = batch_of.find(t);
            if (it == batch_of.end())
                return;
            const int64_t id = it->second;
            batch_of.erase(it);
            std::lock_guard<std::mutex> lock(link.mutex_);
            auto batch = link.batches_.find(id);
            if (generation != link.generation_ || batch == link.batches_.end())
                return;
            if (what) {
                batch->second.refused = std::string("AMQP: the broker ") + what + " a message";
                batch->second.rejected = std::string(what) == "refused";
            } else
                ++batch->second.accepted;
            link.cv_.notify_all();
        }
    };

    std::chrono::steady_clock::time_point deadline() const {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.timeout_ms);
    }

    // With mutex_ held: the connection open, or opened now; false with the reason by `until`.
    bool ready(std::unique_lock<std::mutex> &lock, std::chrono::steady_clock::time_point until,
               std::string *error) {
        if (open_ && !broken_ && work_)
            return true;
        if (opening_ && !broken_) {  // another call opens it: wait for that
            const int generation = generation_;
            const bool done = cv_.wait_until(
                lock, until, [&] { return open_ || broken_ || generation_ != generation; });
            if (open_ && !broken_ && work_ && generation_ == generation)
                return true;
            return failed(done, generation, error);
        }
        close_current();
        opening_ = true;
        const int generation = ++generation_;
        open_ = false;
        broken_ = false;
        broken_text_.clear();
        conns_.push_back(std::make_unique<Conn>(*this, generation));
        current_ = conns_.back().get();
        proton::connection_options opts(*current_);
        opts.idle_timeout(proton::duration(std::max<int64_t>(2000, config_.timeout_ms)));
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
        lock.unlock();
        std::string thrown;
        try {
            container_.connect(address, opts);
        } catch (const std::exception &e) {
            thrown = e.what();
        }
        lock.lock();
        if (!thrown.empty() && generation_ == generation) {
            broken_ = true;
            broken_text_ = "AMQP: " + clean_mes_text(thrown);
        }
        const bool done = cv_.wait_until(
            lock, until, [&] { return open_ || broken_ || generation_ != generation; });
        if (generation_ == generation)
            opening_ = false;
        if (open_ && !broken_ && generation_ == generation)
            return true;
        if (generation_ == generation) {
            close_current();  // not open in time: the next call starts afresh
            broken_ = true;
        }
        return failed(done, generation, error);
    }

    // With mutex_ held: the current connection closed on its own thread, if it is still there.
    void close_current() {
        if (work_ && current_) {
            Conn *c = current_;
            work_->add([c] {
                if (c->connection)
                    c->connection.close();
            });
        }
        work_ = nullptr;
    }

    // With mutex_ held: why the call failed. A call that timed out leaves the connection to
    // the others (a dead broker is found by the connection's idle time-out); a late answer
    // then finds no one and is dropped.
    bool failed(bool done, int generation, std::string *error) const {
        if (broken_ && generation_ == generation && !broken_text_.empty())
            *error = broken_text_;
        else if (!done)
            *error = "no answer within " + std::to_string(config_.timeout_ms) + " ms";
        else
            *error = "AMQP: the connection was lost";
        return false;
    }

    const BrokerUrl &url_;
    const MesConfig &config_;
    const std::string reply_address_;
    // Every connection's handler, kept until the container has stopped (declared before it, so
    // destroyed after it).
    std::vector<std::unique_ptr<Conn>> conns_;
    proton::container container_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Conn *current_ = nullptr;
    proton::work_queue *work_ = nullptr;  // the current connection's, while it is open
    int generation_ = 0;                  // of the current connection
    bool open_ = false;
    bool broken_ = false;
    std::string broken_text_;
    bool opening_ = false;  // a call is opening the connection
    struct Pending {
        bool answered = false;
        std::string answer;
    };
    std::map<std::string, Pending> pending_;  // requests waiting, by id
    struct Batch {
        size_t accepted = 0;
        std::string refused;
        bool rejected = false;  // rejected, not released: it will not be taken as it is
    };
    std::map<int64_t, Batch> batches_;  // check-outs waiting for the broker
    int64_t batches_made_ = 0;
};

class CfxSession : public MesSession {
public:
    CfxSession(const MesConfig &config, KeptLink &link) : config_(config), link_(link) {}

    CheckInAnswer check_in(const CheckInRequest &request) override {
        const std::string id = new_uuid();
        const CfxMessage m = cfx_validate_request(request, config_.handle, config_.target, id,
                                                  rfc3339_utc(os::now_ms()));
        CheckInAnswer answer;
        std::string reply;
        if (!link_.request(m, &reply, &answer.text))
            return answer;
        return cfx_read_validate_response(reply, id);
    }

    CheckOutResult check_out(const std::string &, const std::string &record) override {
        CheckOutResult result;
        std::vector<CfxMessage> messages;
        if (!cfx_checkout_messages(record, config_.handle, config_.target, &messages,
                                   &result.text)) {
            result.refused = true;  // a record that makes no message never will
            return result;
        }
        result.accepted = link_.publish(messages, &result.text, &result.refused);
        if (result.accepted)
            result.text = "AMQP: 3 messages accepted";
        return result;
    }

private:
    const MesConfig &config_;
    KeptLink &link_;
};

class CfxAdapter : public MesAdapter {
public:
    CfxAdapter(MesConfig config, BrokerUrl url)
        : config_(std::move(config)), url_(std::move(url)), link_(url_, config_) {}
    std::unique_ptr<MesSession> open_session() override {
        return std::make_unique<CfxSession>(config_, link_);
    }

private:
    const MesConfig config_;
    const BrokerUrl url_;
    KeptLink link_;  // after what it refers to
};

}  // namespace

std::unique_ptr<MesAdapter> make_cfx_adapter(const MesConfig &config, std::string *error) {
    BrokerUrl url;
    if (!parse_broker_url(config.url, &url, error))
        return nullptr;
    return std::make_unique<CfxAdapter>(config, std::move(url));
}

}  // namespace station
