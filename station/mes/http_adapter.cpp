// The MES over HTTP/JSON with libcurl: POST {URL}/checkin answered 200 with {"allow": …},
// POST {URL}/checkout with the record and its Idempotency-Key, any 2xx accepted.
#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "station/mes/cfx_adapter.h"
#include "station/mes/mes.h"

namespace station {

const char *const kCheckInFields[11] = {"station",  "slot",  "operator",   "run_id",
                                        "serial",   "label", "macs",       "model",
                                        "dev_type", "plan",  "plan_sha256"};
const char *const kAnswerFields[2] = {"allow", "reason"};

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;  // an answer longer than this is no answer

std::string field(const MesConfig &config, const char *ours) {
    auto it = config.fields.find(ours);
    return it == config.fields.end() || it->second.empty() ? ours : it->second;
}

size_t collect(char *data, size_t size, size_t n, void *user) {
    auto *body = static_cast<std::string *>(user);
    if (body->size() + size * n > kMaxAnswer)
        return 0;  // curl ends the transfer with an error
    body->append(data, size * n);
    return size * n;
}

class HttpSession : public MesSession {
public:
    explicit HttpSession(const MesConfig &config) : config_(config), curl_(curl_easy_init()) {}
    ~HttpSession() override {
        if (curl_)
            curl_easy_cleanup(curl_);
    }
    HttpSession(const HttpSession &) = delete;
    HttpSession &operator=(const HttpSession &) = delete;

    CheckInAnswer check_in(const CheckInRequest &q) override {
        nlohmann::json body;
        const std::string *texts[] = {&q.station,  &q.slot,  &q.operator_id, &q.run_id,
                                      &q.serial,   &q.label, nullptr,        &q.model,
                                      &q.dev_type, &q.plan,  &q.plan_sha256};
        for (size_t i = 0; i < 11; ++i) {
            if (texts[i])
                body[field(config_, kCheckInFields[i])] = *texts[i];
            else
                body[field(config_, kCheckInFields[i])] =
                    nlohmann::json::array({q.macs[0], q.macs[1]});
        }
        CheckInAnswer answer;
        long status = 0;
        std::string reply;
        if (!post(config_.checkin_path, body.dump(), {}, &status, &reply, &answer.text))
            return answer;
        if (status < 200 || status > 299) {
            answer.text = "HTTP " + std::to_string(status) + answer_start(reply);
            return answer;
        }
        const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
        const std::string allow = field(config_, "allow");
        const std::string reason = field(config_, "reason");
        if (!j.is_object() || !j.contains(allow) || !j[allow].is_boolean()) {
            answer.text = "HTTP " + std::to_string(status) + ": an answer without \"" + allow +
                          "\": true or false" + answer_start(reply);
            return answer;
        }
        if (j[allow].get<bool>()) {
            answer.kind = CheckInAnswer::kAllow;
            return answer;
        }
        answer.kind = CheckInAnswer::kDeny;
        if (j.contains(reason) && j[reason].is_string())
            answer.text = clean_mes_text(j[reason].get<std::string>());
        if (answer.text.empty())
            answer.text = "no reason given";
        return answer;
    }

    CheckOutResult check_out(const std::string &run_id, const std::string &record) override {
        CheckOutResult result;
        long status = 0;
        std::string reply;
        if (!post(config_.checkout_path, record, "Idempotency-Key: " + run_id, &status, &reply,
                  &result.text))
            return result;
        result.accepted = status >= 200 && status <= 299;
        result.text = "HTTP " + std::to_string(status) + answer_start(reply);
        return result;
    }

private:
    static std::string answer_start(const std::string &reply) {
        const std::string c = clean_mes_text(reply);
        return c.empty() ? "" : ": " + c;
    }

    bool post(const std::string &path, const std::string &body, const std::string &header,
              long *status, std::string *reply, std::string *error) {
        if (!curl_) {
            *error = "no HTTP client";
            return false;
        }
        CURL *c = curl_;
        curl_easy_reset(c);
        const std::string url = config_.url + path;
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: application/json");
        headers = curl_slist_append(headers, "Expect:");
        if (!header.empty())
            headers = curl_slist_append(headers, header.c_str());
        char message[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout_ms));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.timeout_ms));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
        const CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) {
            // libcurl's message names the host and port, never the URL's user or password.
            *error = message[0] ? message : curl_easy_strerror(rc);
            if (rc == CURLE_WRITE_ERROR)
                *error = "the answer is longer than " + std::to_string(kMaxAnswer) + " bytes";
            return false;
        }
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
        return true;
    }

    const MesConfig config_;
    CURL *curl_;
};

class HttpAdapter : public MesAdapter {
public:
    explicit HttpAdapter(MesConfig config) : config_(std::move(config)) {
        while (!config_.url.empty() && config_.url.back() == '/')
            config_.url.pop_back();
    }
    std::unique_ptr<MesSession> open_session() override {
        return std::make_unique<HttpSession>(config_);
    }

private:
    MesConfig config_;
};

bool starts_with(const std::string &text, const char *head) {
    return text.rfind(head, 0) == 0;
}

}  // namespace

std::string clean_mes_text(const std::string &text, size_t limit) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= limit)
            break;
        if (c >= 0x20 && c != 0x7F)
            out += static_cast<char>(c);
        else if (c == '\n' || c == '\t')
            out += ' ';
    }
    return out;
}

std::string mask_mes_url(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t begin = scheme + 3;
    const size_t query = url.find_first_of("?#", begin);
    std::string head = url.substr(0, query);
    const size_t slash = head.find('/', begin);
    const size_t at = head.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= begin) {
        const size_t colon = head.find(':', begin);
        if (colon != std::string::npos && colon < at)
            head = head.substr(0, colon + 1) + "***" + head.substr(at);
    }
    if (query == std::string::npos)
        return head;
    // Every parameter's value: a token may go by any name.
    std::string tail;
    const std::string rest = url.substr(query);
    bool in_value = false;
    for (char c : rest) {
        if (c == '&' || c == '?' || c == '#') {
            in_value = false;
            tail += c;
        } else if (c == '=' && !in_value) {
            in_value = true;
            tail += "=***";
        } else if (!in_value) {
            tail += c;
        }
    }
    return head + tail;
}

bool check_mes_config(const MesConfig &config, std::string *error) {
    const bool amqp = starts_with(config.url, "amqp://") || starts_with(config.url, "amqps://");
    if (!amqp && !starts_with(config.url, "http://") && !starts_with(config.url, "https://")) {
        *error = "--mes: an http://, https://, amqp:// or amqps:// URL, not '" +
                 mask_mes_url(config.url) + "'";
        return false;
    }
    if (amqp && !mes_amqp_available()) {
        *error = "--mes: this station was built without AMQP; '" + mask_mes_url(config.url) +
                 "' cannot be reached";
        return false;
    }
    const size_t head = config.url.find("://") + 3;
    if (config.url.size() <= head || config.url.find_first_of(" \t\r\n") != std::string::npos) {
        *error = "--mes: a malformed URL '" + mask_mes_url(config.url) + "'";
        return false;
    }
    for (const std::string *p : {&config.checkin_path, &config.checkout_path}) {
        if (p->empty() || (*p)[0] != '/' || p->find_first_of(" \t\r\n?#") != std::string::npos) {
            *error = "[mes]: a path begins with '/' and holds no blank, '?' or '#': '" + *p + "'";
            return false;
        }
    }
    for (const std::string *a :
         {&config.request_address, &config.reply_address, &config.event_address, &config.target}) {
        if (a->empty() || a->size() > 200 || a->find_first_of(" \t\r\n") != std::string::npos) {
            *error = "[mes]: an AMQP address or handle of 1 to 200 characters and no blank: '" +
                     *a + "'";
            return false;
        }
    }
    if (config.timeout_ms <= 0) {
        *error = "[mes] timeout: above 0";
        return false;
    }
    for (const auto &f : config.fields) {
        bool known = false;
        for (const char *name : kCheckInFields)
            known |= f.first == name;
        for (const char *name : kAnswerFields)
            known |= f.first == name;
        if (!known) {
            *error = "[mes.fields]: no field '" + f.first + "'";
            return false;
        }
    }
    return true;
}

std::unique_ptr<MesAdapter> make_mes_adapter(const MesConfig &config, std::string *error) {
    if (!check_mes_config(config, error))
        return nullptr;
    if (starts_with(config.url, "amqp://") || starts_with(config.url, "amqps://"))
        return make_cfx_adapter(config, error);
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::make_unique<HttpAdapter>(config);
}

}  // namespace station
