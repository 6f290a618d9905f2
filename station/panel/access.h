// Who may use a page served by the station's HTTP server: the Host a request names (against
// DNS rebinding: only the address bound, and on loopback its usual names), and the token when
// one is set (presented once as /?token=..., then a cookie; API clients send "Authorization:
// Bearer ..."). The operator panel and the fleet view keep the same rules.
#pragma once

#include <set>
#include <string>

#include "station/panel/http_server.h"

namespace station {

class AccessRules {
public:
    // `cookie` names the cookie that carries the token.
    AccessRules(std::string token, std::string cookie);

    // The Hosts a request may name once the server is bound to `address` and `port`; a wildcard
    // address takes any.
    void bind(const std::string &address, int port);

    // The checks every request passes before its handler. False when it has been answered: a
    // refusal through `refuse` (403 for an unknown host, 401 without the token), or the
    // redirect that turns a token in the address into the cookie.
    template <class Refuse>
    bool admit(const HttpRequest &req, HttpResponse &res, Refuse refuse) const {
        int status = 0;
        std::string why;
        if (check(req, res, &status, &why))
            return true;
        if (status != 0)
            refuse(res, status, why);
        return false;
    }

    const std::string &token() const { return token_; }

private:
    bool check(const HttpRequest &req, HttpResponse &res, int *status, std::string *why) const;
    std::string token_, cookie_;
    std::set<std::string> hosts_;  // empty: any Host (a wildcard address)
};

// A token goes into a URL and a cookie as it is: letters, digits and -._~ only.
bool token_well_formed(const std::string &token);

}  // namespace station
