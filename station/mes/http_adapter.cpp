// The MES over HTTP/JSON with libcurl (Linux): POST {URL}/checkin answered 200 with {"allow": …},
// POST {URL}/checkout with the record and its Idempotency-Key, any 2xx accepted.
#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"
#include "station/model/json_text.h"

namespace station {

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;  // an answer longer than this is no answer

// libcurl calls this once per piece of the answer, so the limit is checked against the sum: 65000
// bytes held and 1000 more make 66000, over 65536, and the piece is refused before it is stored.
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
    // A copy would clean up the same handle a second time.
    HttpSession(const HttpSession &) = delete;
    HttpSession &operator=(const HttpSession &) = delete;

    CheckInAnswer check_in(const CheckInRequest &q) override {
        nlohmann::json body = nlohmann::json::object();
        each_check_in_field(q, [&](const char *name, const auto &value) {
            body[mes_field_name(config_, name)] = value;
        });
        CheckInAnswer answer;
        long status = 0;
        std::string reply;
        if (!post(config_.checkin_path, json_text(body), {}, &status, &reply, &answer.text))
            return answer;
        return read_checkin_answer(config_, status, reply);
    }

    CheckOutResult check_out(const std::string &run_id, const std::string &record) override {
        CheckOutResult result;
        long status = 0;
        std::string reply;
        if (!post(config_.checkout_path, record, "Idempotency-Key: " + run_id, &status, &reply,
                  &result.text))
            return result;
        return read_checkout_answer(status, reply);
    }

private:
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
        set_revocation(c);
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

    // Revocation as the TLS library can check it. Schannel (libcurl on Windows) checks the
    // certificate's lists itself, or at best effort, or not. OpenSSL and GnuTLS check no lists
    // of their own: a hard check asks for the server's stapled OCSP answer (a server that
    // staples none is refused); best-effort and off leave the chain check alone.
    void set_revocation(CURL *c) const {
        switch (config_.revocation) {
            case Revocation::kCheck:
                curl_easy_setopt(c, CURLOPT_SSL_VERIFYSTATUS, 1L);  // Schannel: not built in
                break;
            case Revocation::kBestEffort:
                curl_easy_setopt(c, CURLOPT_SSL_OPTIONS,
                                 static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
                break;
            case Revocation::kOff:
                curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
                break;
        }
    }

    const MesConfig config_;
    CURL *curl_;
};

class HttpAdapter : public MesAdapter {
public:
    explicit HttpAdapter(MesConfig config) : config_(std::move(config)) {
        // The paths are appended to the URL as they are, so slashes at its end would be doubled.
        while (!config_.url.empty() && config_.url.back() == '/')
            config_.url.pop_back();
    }
    // Each session gets its own copy of the settings and its own handle, so sessions can work on
    // different threads side by side.
    std::unique_ptr<MesSession> open_session() override {
        return std::make_unique<HttpSession>(config_);
    }

private:
    MesConfig config_;
};

}  // namespace

bool mes_http_available() {
    return true;
}

std::unique_ptr<MesAdapter> make_http_adapter(const MesConfig &config, std::string *) {
    static std::once_flag once;
    // libcurl's global set-up has to be done before the first handle is made, and here that is
    // before any session's thread can ask for one. call_once keeps a second adapter from repeating
    // it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::make_unique<HttpAdapter>(config);
}

}  // namespace station
