// The MES over HTTP/JSON with WinHTTP (Windows): the same requests, answers, time-outs and
// bounds as the libcurl adapter. An https MES's certificate is checked against the Windows
// certificate store (where a factory's IT puts its own CA); the proxy is the system's: the
// user's settings, their PAC file or automatic discovery, else WinHTTP's own setting.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"
#include "station/model/json_text.h"

namespace station {

namespace {

// Sends the station's check-ins and check-outs to the MES as HTTP POSTs through WinHTTP and turns
// the replies into the station's answers. The adapter keeps the settings and hands out sessions. A
// session's constructor splits the URL, finds the proxy and opens the WinHTTP handles; a failure
// there is kept in fault_ and reported by later calls. check_in and check_out build a body and go
// through post, which opens a request, sends it, reads the status and collects the reply, with one
// deadline shared by these steps. The status and reply are then read by the shared functions of
// mes.h.
constexpr size_t kMaxAnswer = 64 * 1024;  // an answer longer than this is no answer
// Set as WinHTTP's limit in the session's constructor and quoted in the message for a header
// overflow, so the number told is the number asked for.
constexpr DWORD kMaxHeaders = 64 * 1024;  // the answer's status line and headers
constexpr DWORD kTls13 = 0x00002000;      // WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3

// Sole owner of one WinHTTP handle, closed when it goes out of scope or is replaced. It cannot be
// copied, since two owners would close the same handle twice. A null handle is allowed and tests
// as false, so a failed open can be stored first and checked afterwards.
class Handle {
public:
    explicit Handle(HINTERNET h = nullptr) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    void reset(HINTERNET h = nullptr) {
        if (h_)
            WinHttpCloseHandle(h_);
        h_ = h;
    }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

std::wstring wide(const std::string &text) {
    if (text.empty())
        return std::wstring();
    // The first call, with no buffer, measures; the second fills. The length is passed explicitly,
    // so no terminating null is counted: the two UTF-8 bytes of "é" give n = 1. A conversion that
    // fails gives n = 0 and an empty string.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string narrow(const wchar_t *text, size_t size) {
    // Windows refuses a length of 0 as an error, so empty text is answered before the measuring
    // call.
    if (size == 0)
        return std::string();
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), &out[0], n, nullptr, nullptr);
    return out;
}

// %XX in a URL's user or password, as libcurl decodes them.
std::wstring percent_decoded(const std::wstring &text) {
    // Decoding works on UTF-8 bytes rather than on wide characters, because one character may be
    // spread over several escapes: "%C3%A9" becomes two bytes, which wide() then joins into "é".
    std::string bytes;
    auto hex = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        // Doubles as the test for a digit: the loop takes an escape only when both characters give
        // 0 or more.
        return -1;
    };
    const std::string utf8 = narrow(text.data(), text.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        // An escape needs two hex digits after the percent sign, so "100%" and "%zz" stay as
        // written. "%41" gives 4 * 16 + 1 = 65, "A".
        if (utf8[i] == '%' && i + 2 < utf8.size() && hex(utf8[i + 1]) >= 0 &&
            hex(utf8[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(utf8[i + 1]) * 16 + hex(utf8[i + 2]));
            // Skips the two digits just used. Output is not scanned again, so "%2541" becomes
            // "%41" and not "A".
            i += 2;
        } else {
            bytes += utf8[i];
        }
    }
    return wide(bytes);
}

// WinHTTP's errors as the operator reads them; others by their number.
std::string error_text(DWORD code, DWORD secure_flags) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "no answer within the time-out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "the host's name could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "could not connect";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "the connection was reset";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "an answer that is not HTTP";
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return "the answer's headers are longer than " + std::to_string(kMaxHeaders) + " bytes";
        case ERROR_WINHTTP_SECURE_FAILURE:
            // Several flags can be set at once and the first match is the one told. Revocation
            // comes first, and the unknown status last, so that a more definite finding is not
            // hidden behind it.
            if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
                return "the MES's certificate is revoked";
            if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
                return "the MES's certificate is not trusted (its CA is not in the Windows "
                       "certificate store)";
            if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
                return "the MES's certificate names another host";
            if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
                return "the MES's certificate has expired or is not yet valid";
            if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
                return "the MES's certificate's revocation status could not be had ([mes] "
                       "revocation = \"check\")";
            return "the TLS handshake failed";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "the TLS handshake failed (a certificate not trusted, revoked or of unknown "
                   "revocation status, or no protocol in common)";
        default:
            return "WinHTTP error " + std::to_string(code);
    }
}

// What the handshake found wrong, from the request's status callback.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD size) {
    // The context is the address of the secure_flags of post's current try. Bits are added rather
    // than assigned, so that findings from more than one notification add up.
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info &&
        size >= sizeof(DWORD))
        *reinterpret_cast<DWORD *>(context) |= *static_cast<DWORD *>(info);
}

// A certificate whose status could not be had is told once in the station's life.
std::atomic<bool> revocation_told{false};

// One session's proxy, handles and split URL, set up in the constructor and left unchanged by the
// calls that follow. A constructor that fails part way leaves the handles null and fault_ filled,
// and post looks at fault_ before it touches a handle.
class HttpSession : public MesSession {
public:
    explicit HttpSession(const MesConfig &config) : config_(config) {
        const std::wstring url = wide(config_.url);
        // With null pointers and lengths of -1, WinHttpCrackUrl copies nothing and points into
        // `url` instead. The parts are not null-terminated, so they are copied below with their
        // lengths, while `url` is still alive.
        URL_COMPONENTS parts = {};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = DWORD(-1);
        parts.dwUserNameLength = parts.dwPasswordLength = parts.dwExtraInfoLength = DWORD(-1);
        if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
            fault_ = "a URL that WinHTTP cannot read";
            return;
        }
        https_ = parts.nScheme == INTERNET_SCHEME_HTTPS;
        // The port written in the URL, or the scheme's own when none is: 80 for http, 443 for
        // https.
        port_ = parts.nPort;
        host_.assign(parts.lpszHostName, parts.dwHostNameLength);
        // The path, and any query, with the request's path after it, as libcurl sends it.
        base_path_.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
        // For a URL ending in "/api?line=3", base_path_ becomes "/api?line=3", and post puts the
        // request's path after that.
        if (parts.lpszExtraInfo)
            base_path_.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (parts.lpszUserName)
            user_ = percent_decoded(std::wstring(parts.lpszUserName, parts.dwUserNameLength));
        if (parts.lpszPassword)
            password_ = percent_decoded(std::wstring(parts.lpszPassword, parts.dwPasswordLength));
        // The proxy is named as the session opens: wine takes it nowhere else. A PAC file is
        // asked about the MES's host alone, never shown its user, password or path.
        const std::wstring origin = std::wstring(https_ ? L"https://" : L"http://") + host_ + L":" +
                                    std::to_wstring(port_) + L"/";
        // Points into proxy_, so its strings last as long as the session. Null means that the
        // user's settings named nothing, and WinHTTP's default is used.
        const WINHTTP_PROXY_INFO *proxy = find_proxy(origin);
        // Both ways of opening pass 0 as flags, which makes the session synchronous: the calls in
        // send and read_body block until they are done or timed out, and their results can be used
        // at once.
        if (proxy)
            session_.reset(WinHttpOpen(
                L"k5_station", proxy->dwAccessType,
                proxy->lpszProxy ? proxy->lpszProxy : WINHTTP_NO_PROXY_NAME,
                proxy->lpszProxyBypass ? proxy->lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0));
        else
            session_.reset(WinHttpOpen(L"k5_station", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session_) {
            fault_ = error_text(GetLastError(), 0);
            return;
        }
        // TLS 1.2 and 1.3; 1.2 alone where the system does not know 1.3.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kTls13;
        // Windows refuses the whole set when it does not know one of the bits, so a failure here
        // is the sign to ask again without 1.3.
        if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                             sizeof protocols);
        }
        DWORD header_limit = kMaxHeaders;
        WinHttpSetOption(session_.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_limit,
                         sizeof header_limit);
        // This makes a handle but does not contact the host yet; an unreachable MES shows up in
        // send, on each call, and not in fault_.
        connect_.reset(WinHttpConnect(session_.get(), host_.c_str(), port_, 0));
        if (!connect_)
            fault_ = error_text(GetLastError(), 0);
    }

    CheckInAnswer check_in(const CheckInRequest &q) override {
        // each_check_in_field hands over the request's fields one by one, and mes_field_name gives
        // the key under which the configuration wants each of them.
        nlohmann::json body = nlohmann::json::object();
        each_check_in_field(q, [&](const char *name, const auto &value) {
            body[mes_field_name(config_, name)] = value;
        });
        // When post fails, its reason goes straight into answer.text and the other members keep
        // their defaults; the status and reply are not looked at.
        CheckInAnswer answer;
        long status = 0;
        std::string reply;
        if (!post(config_.checkin_path, json_text(body), {}, &status, &reply, &answer.text))
            return answer;
        return read_checkin_answer(config_, status, reply);
    }

    CheckOutResult check_out(const std::string &run_id, const std::string &record) override {
        // The record is sent as it was given. The key is the run's id, so a repeated check-out of
        // the same run carries the same key.
        CheckOutResult result;
        long status = 0;
        std::string reply;
        if (!post(config_.checkout_path, record, "Idempotency-Key: " + run_id, &status, &reply,
                  &result.text))
            return result;
        return read_checkout_answer(status, reply);
    }

private:
    // The proxy for the MES's URL from the user's settings: their PAC file or automatic
    // discovery first, then their named proxy; none (WinHTTP's own setting) where they name
    // nothing. Found once per session.
    const WINHTTP_PROXY_INFO *find_proxy(const std::wstring &url) {
        Proxy &p = proxy_;
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
        if (!WinHttpGetIEProxyConfigForCurrentUser(&user))
            return nullptr;
        // A PAC address wins over automatic discovery when both are set. If the lookup fails,
        // p.set stays false and the user's named proxy is tried next.
        if (user.fAutoDetect || user.lpszAutoConfigUrl) {
            WINHTTP_AUTOPROXY_OPTIONS auto_options = {};
            if (user.lpszAutoConfigUrl) {
                auto_options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                auto_options.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
            } else {
                auto_options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                auto_options.dwAutoDetectFlags =
                    WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            auto_options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info = {};
            // The lookup needs a session, but the real one cannot be opened until the proxy is
            // known, so a short-lived one without a proxy asks.
            Handle probe(WinHttpOpen(L"k5_station", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
            if (probe && WinHttpGetProxyForUrl(probe.get(), url.c_str(), &auto_options, &info)) {
                // Set even when no proxy is named: a PAC file that answers "go direct" is a result
                // too, and must not fall through to the named proxy below.
                p.set = true;
                p.info.dwAccessType = info.dwAccessType;
                if (info.lpszProxy)
                    p.proxy = info.lpszProxy;
                if (info.lpszProxyBypass)
                    p.bypass = info.lpszProxyBypass;
                // WinHTTP allocated these strings and leaves them to the caller. They are freed
                // after the copies into p are made.
                if (info.lpszProxy)
                    GlobalFree(info.lpszProxy);
                if (info.lpszProxyBypass)
                    GlobalFree(info.lpszProxyBypass);
            }
        }
        if (!p.set && user.lpszProxy) {
            p.set = true;
            p.info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            p.proxy = user.lpszProxy;
            if (user.lpszProxyBypass)
                p.bypass = user.lpszProxyBypass;
        }
        // The user's settings are freed here once, after the last use of any of them; the return
        // above happens when no settings were filled in.
        for (LPWSTR text : {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass})
            if (text)
                GlobalFree(text);
        if (!p.set)
            return nullptr;
        // The pointers are taken last, when the strings no longer change, since an assignment
        // could move their text. An empty string becomes null, for which the constructor puts
        // WinHTTP's "no proxy" constants.
        p.info.lpszProxy = p.proxy.empty() ? nullptr : &p.proxy[0];
        p.info.lpszProxyBypass = p.bypass.empty() ? nullptr : &p.bypass[0];
        return &p.info;
    }

    // One try of the request; false with the error and the handshake's findings.
    bool send(HINTERNET request, const std::wstring &headers, const std::string &body,
              ULONGLONG deadline, DWORD *error) {
        // The caller passes *error as 0. It is set here only when the time has run out, which is
        // how the failure branch below tells a passed deadline from a WinHTTP error.
        if (!set_time_left(request, deadline, error))
            return false;
        if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                const_cast<char *>(body.data()), static_cast<DWORD>(body.size()),
                                static_cast<DWORD>(body.size()), 0) ||
            !set_time_left(request, deadline, error) || !WinHttpReceiveResponse(request, nullptr)) {
            // A deadline passed between sending and receiving has already left its code, and
            // GetLastError would replace it with an unrelated one.
            if (!*error)
                *error = GetLastError();
            return false;
        }
        return true;
    }

    // Every phase gets what is left of the request's time-out: a whole request takes no
    // longer than it, as with libcurl.
    static bool set_time_left(HINTERNET request, ULONGLONG deadline, DWORD *error) {
        // Milliseconds since the system started, so a change of the wall clock neither shortens
        // nor stretches the deadline.
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            *error = ERROR_WINHTTP_TIMEOUT;
            return false;
        }
        // At least 1 here, because a passed deadline has returned already; that matters, as
        // WinHTTP takes 0 for "no time-out". The upper bound keeps the value within an int. With
        // 5000 ms allowed and 1200 ms used, 3800 remain.
        const int left = static_cast<int>(std::min<ULONGLONG>(deadline - now, 0x7fffffff));
        WinHttpSetTimeouts(request, left, left, left, left);
        // The wait for the status line has a time-out of its own.
        DWORD response = static_cast<DWORD>(left);
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                         sizeof response);
        return true;
    }

    bool post(const std::string &path, const std::string &body, const std::string &header,
              long *status, std::string *reply, std::string *error) {
        if (!fault_.empty()) {
            *error = fault_;
            return false;
        }
        // Taken once, before the loop, so a second try gets what the first one left and not a
        // fresh time-out.
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(config_.timeout_ms);
        const std::wstring object = base_path_ + wide(path);
        std::wstring headers = L"Content-Type: application/json\r\nAccept: application/json\r\n";
        if (!header.empty())
            headers += wide(header) + L"\r\n";
        // Best-effort revocation: a certificate whose status cannot be had is taken on a second
        // try without the check (the first ended in the handshake: nothing was sent); a revoked
        // one is refused on the first.
        bool check_revocation = https_ && config_.revocation != Revocation::kOff;
        // At most two rounds: the only way back to the top clears check_revocation, and going back
        // requires it to be set.
        for (int attempt = 0;; ++attempt) {
            // A fresh request for each try; the one before is closed as its round ends.
            Handle request(WinHttpOpenRequest(connect_.get(), L"POST", object.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              https_ ? WINHTTP_FLAG_SECURE : 0));
            if (!request) {
                *error = error_text(GetLastError(), 0);
                return false;
            }
            // A redirect is not followed; its 3xx status comes back as the answer, and the record
            // is not posted to another address.
            DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
            WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
            if (check_revocation) {
                DWORD feature = WINHTTP_ENABLE_SSL_REVOCATION;
                WinHttpSetOption(request.get(), WINHTTP_OPTION_ENABLE_FEATURE, &feature,
                                 sizeof feature);
            }
            if (!user_.empty() || !password_.empty())
                WinHttpSetCredentials(request.get(), WINHTTP_AUTH_TARGET_SERVER,
                                      WINHTTP_AUTH_SCHEME_BASIC, user_.c_str(), password_.c_str(),
                                      nullptr);
            DWORD secure_flags = 0;
            // The option takes the value of the context, here an address, so `context` itself is
            // passed by pointer. It must be set before send, whose handshake reports through
            // on_status.
            DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_flags);
            WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
            WinHttpSetStatusCallback(request.get(), on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                     0);
            DWORD code = 0;
            if (!send(request.get(), headers, body, deadline, &code)) {
                // A certificate whose status cannot be had: Windows says so in the handshake's
                // flags; wine reports only a failed handshake, whose second try tells.
                const bool status_unknown =
                    (code == ERROR_WINHTTP_SECURE_FAILURE &&
                     secure_flags == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) ||
                    (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR && secure_flags == 0);
                // The flags must be exactly the "status unknown" bit: together with an unknown CA,
                // for example, the certificate is refused at once. Under kCheck the first failure
                // is final as well.
                if (status_unknown && check_revocation &&
                    config_.revocation == Revocation::kBestEffort) {
                    check_revocation = false;
                    continue;
                }
                *error = error_text(code, secure_flags);
                return false;
            }
            // A second try exists only after the check was dropped, and this point is reached only
            // once that try has been answered. exchange returns the old value, so a single thread
            // prints, even if several sessions get here together.
            if (attempt > 0 && !revocation_told.exchange(true))
                std::fprintf(stderr,
                             "k5_station: warning: the revocation status of the MES's "
                             "certificate cannot be had; it is taken all the same ([mes] "
                             "revocation = \"best-effort\")\n");
            // The number flag makes WinHTTP write the status as a DWORD instead of text, so `size`
            // is that of a DWORD.
            DWORD value = 0, size = sizeof value;
            if (!WinHttpQueryHeaders(
                    request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                    WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX)) {
                *error = error_text(GetLastError(), 0);
                return false;
            }
            *status = static_cast<long>(value);
            return read_body(request.get(), deadline, reply, error);
        }
    }

    static bool read_body(HINTERNET request, ULONGLONG deadline, std::string *reply,
                          std::string *error) {
        char chunk[8192];
        for (;;) {
            DWORD code = 0;
            // Renewed before each read, so an MES that trickles its answer a few bytes at a time
            // still runs into the deadline.
            if (!set_time_left(request, deadline, &code)) {
                *error = error_text(code, 0);
                return false;
            }
            DWORD got = 0;
            if (!WinHttpReadData(request, chunk, sizeof chunk, &got)) {
                *error = error_text(GetLastError(), 0);
                return false;
            }
            // A successful read of 0 bytes is the end of the answer; an empty body therefore
            // succeeds with an empty reply.
            if (got == 0)
                return true;
            // Checked before appending, so reply does not outgrow the limit: eight full chunks of
            // 8192 make exactly 65536 and pass, one byte more is refused.
            if (reply->size() + got > kMaxAnswer) {
                *error = "the answer is longer than " + std::to_string(kMaxAnswer) + " bytes";
                return false;
            }
            reply->append(chunk, got);
        }
    }

    // What find_proxy found, with the strings that info points into. `set` tells "go direct" (set,
    // no proxy name) from "nothing found" (not set).
    struct Proxy {
        bool set = false;
        WINHTTP_PROXY_INFO info = {};
        std::wstring proxy, bypass;
    };

    const MesConfig config_;
    // Members are destroyed in reverse order, so the connection closes before the session it was
    // made from; keep them declared this way round.
    Handle session_, connect_;
    std::string fault_;  // why this session cannot send, told on every call
    bool https_ = false;
    INTERNET_PORT port_ = 0;
    std::wstring host_, base_path_, user_, password_;
    Proxy proxy_;
};

// Keeps its own copy of the settings and gives a further copy to each session, so sessions do not
// depend on the adapter's lifetime.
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

}  // namespace

// The libcurl source and the one without HTTP define the same two functions, so a build links
// exactly one of the three.
bool mes_http_available() {
    return true;
}

std::unique_ptr<MesAdapter> make_http_adapter(const MesConfig &config, std::string *) {
    // Does not return null or use the error argument: the URL is first read when a session opens,
    // and one that WinHTTP cannot read is reported by that session's calls.
    return std::make_unique<HttpAdapter>(config);
}

}  // namespace station
