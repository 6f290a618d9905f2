/*
 * Decides whether a request may reach its handler, in two steps: the Host it names must be among
 * those bind prepared, and, when a token is set, the request must carry it. check makes both
 * decisions for admit and reports through status: a code with a reason is a refusal, while an
 * untouched status means the response is already filled in. bind replaces the host list that check
 * reads.
 */
#include "station/panel/access.h"

#include "station/model/text.h"
#include "station/panel/panel.h"

namespace station {

namespace {

// Whether `offered` is the secret, in a time that depends on the secret's length only.
bool equal_in_constant_time(const std::string &offered, const std::string &secret) {
    // An empty secret matches nothing; without this, an empty offer would pass.
    if (secret.empty())
        return false;
    // A wrong length is noted, not returned at once. Offered "ab" for "abc" starts diff at 1 and
    // still compares three characters, the last against a zero byte.
    unsigned char diff = offered.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < secret.size(); ++i) {
        char o = i < offered.size() ? offered[i] : '\0';
        diff |= static_cast<unsigned char>(o ^ secret[i]);
    }
    return diff == 0;
}

std::string cookie_value(const HttpRequest &req, const std::string &name) {
    for (const std::string &cookies : req.headers("Cookie")) {
        size_t pos = 0;
        while (pos < cookies.size()) {
            size_t end = cookies.find(';', pos);
            if (end == std::string::npos)
                end = cookies.size();
            std::string pair = cookies.substr(pos, end - pos);
            size_t start = pair.find_first_not_of(' ');
            if (start != std::string::npos)
                pair.erase(0, start);
            // The "=" is part of the comparison, so a cookie whose name merely starts with `name`
            // does not match.
            if (pair.compare(0, name.size() + 1, name + "=") == 0)
                return pair.substr(name.size() + 1);
            pos = end + 1;
        }
    }
    return "";
}

bool is_wildcard(const std::string &address) {
    return address == "0.0.0.0" || address == "::" || address.empty();
}

}  // namespace

bool token_well_formed(const std::string &token) {
    if (token.empty())
        return false;
    for (char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}

AccessRules::AccessRules(std::string token, std::string cookie)
    : token_(std::move(token)), cookie_(std::move(cookie)) {}

void AccessRules::bind(const std::string &address, int port) {
    hosts_.clear();
    if (is_wildcard(address))
        return;
    hosts_.insert(host_with_port(address, port));
    if (is_loopback_address(address)) {
        for (const char *name : {"localhost", "127.0.0.1", "::1"})
            hosts_.insert(host_with_port(name, port));
    }
    if (port == 80) {
        // Browsers leave out port 80, so "localhost:80" also gets the entry "localhost". The short
        // forms are gathered apart, or the loop could meet its own additions and cut them again.
        std::set<std::string> bare;
        for (const std::string &h : hosts_)
            bare.insert(h.substr(0, h.rfind(':')));
        hosts_.insert(bare.begin(), bare.end());
    }
}

bool AccessRules::check(const HttpRequest &req, HttpResponse &res, int *status,
                        std::string *why) const {
    if (!hosts_.empty() && hosts_.count(req.header("Host")) == 0) {
        *status = 403;
        *why = "unknown host";
        return false;
    }
    if (token_.empty())
        return true;
    const std::string presented = req.param("token");
    if (req.method == "GET" && req.path == "/" && !presented.empty()) {
        if (!equal_in_constant_time(presented, token_)) {
            *status = 401;
            *why = "token required";
            return false;
        }
        // Once accepted the token lives in a cookie; the address bar loses it.
        res.set("Set-Cookie", cookie_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.set("Location", "/");
        res.status = 303;
        // status stays 0, so admit sends no refusal over this redirect.
        return false;
    }
    std::string offered = cookie_value(req, cookie_);
    const std::string auth = req.header("Authorization");
    // A Bearer header replaces the cookie's value, even when the cookie would have matched.
    if (auth.compare(0, 7, "Bearer ") == 0)
        offered = auth.substr(7);
    if (!equal_in_constant_time(offered, token_)) {
        *status = 401;
        *why = "token required";
        return false;
    }
    return true;
}

}  // namespace station
