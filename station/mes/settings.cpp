// The MES's settings, shared by every adapter: the field names, the URL shown without its
// secrets, the checks of a configuration, and the adapter of a URL's scheme.
#include <iterator>
#include <string>

#include "station/mes/cfx_adapter.h"
#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"

namespace station {

const std::vector<const char *> kCheckInFields = [] {
    std::vector<const char *> names;
    each_check_in_field(CheckInRequest(),
                        [&](const char *name, const auto &) { names.push_back(name); });
    return names;
}();
const char *const kAnswerFields[2] = {"allow", "reason"};

namespace {

bool starts_with(const std::string &text, const char *head) {
    return text.rfind(head, 0) == 0;
}

// The URL's host and port, after any user: a host, and a port of 1 to 65535 where one is
// given. Taken at start, so that a mistyped URL is a usage error and not an MES that never
// answers while every board waits for it.
bool has_host_and_port(const std::string &url, size_t head) {
    std::string authority = url.substr(head, url.find_first_of("/?#", head) - head);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    size_t host_end = authority.rfind(':');
    if (!authority.empty() && authority[0] == '[') {  // [v6 address]:port
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        if (close + 1 == authority.size())
            return true;
        if (authority[close + 1] != ':')
            return false;
        host_end = close + 1;
    } else if (host_end == 0 || authority.empty()) {
        return false;
    }
    if (host_end == std::string::npos)
        return true;
    const std::string port = authority.substr(host_end + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

}  // namespace

std::string mes_field_name(const MesConfig &config, const char *ours) {
    auto it = config.fields.find(ours);
    return it == config.fields.end() || it->second.empty() ? ours : it->second;
}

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
    if (!amqp && !mes_http_available()) {
        *error = "--mes: this station was built without HTTP for the MES; '" +
                 mask_mes_url(config.url) + "' cannot be reached";
        return false;
    }
    const size_t head = config.url.find("://") + 3;
    if (config.url.size() <= head || config.url.find_first_of(" \t\r\n") != std::string::npos ||
        !has_host_and_port(config.url, head)) {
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
    // Two of our fields under one name of the MES's: one would overwrite the other.
    auto distinct = [&](const char *const *names, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = 0; j < i; ++j) {
                const std::string a = mes_field_name(config, names[i]);
                if (a == mes_field_name(config, names[j])) {
                    *error =
                        "[mes.fields]: '" + a + "' names both " + names[j] + " and " + names[i];
                    return false;
                }
            }
        }
        return true;
    };
    if (!distinct(kCheckInFields.data(), kCheckInFields.size()) ||
        !distinct(kAnswerFields, std::size(kAnswerFields)))
        return false;
    return true;
}

std::unique_ptr<MesAdapter> make_mes_adapter(const MesConfig &config, std::string *error) {
    if (!check_mes_config(config, error))
        return nullptr;
    if (starts_with(config.url, "amqp://") || starts_with(config.url, "amqps://"))
        return make_cfx_adapter(config, error);
    return make_http_adapter(config, error);
}

}  // namespace station
