// The MES's settings, shared by every adapter: the field names, the URL shown without its
// secrets, the checks of a configuration, and the adapter of a URL's scheme.
#include "station/mes/cfx_adapter.h"
#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"

namespace station {

// The arrays' sizes are repeated in mes.h, so a new name changes both places. check_mes_config
// accepts exactly these names as keys of [mes.fields].
const char *const kCheckInFields[11] = {"station",  "slot",  "operator",   "run_id",
                                        "serial",   "label", "macs",       "model",
                                        "dev_type", "plan",  "plan_sha256"};
const char *const kAnswerFields[2] = {"allow", "reason"};

namespace {

// rfind from position 0 can match only at the start, so a long text is not searched through.
bool starts_with(const std::string &text, const char *head) {
    return text.rfind(head, 0) == 0;
}

}  // namespace

// The limit counts bytes, not characters. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// intact inside the text; a newline or tab becomes a space so that words on two lines do not run
// together, and other control bytes vanish.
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
    // Looks for '@' only up to the first slash after the host, since one in the path does not end
    // a user name. The last one counts, so a password that holds '@' is masked whole.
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

// Stops at the first problem and leaves its message in error. URLs go through mask_mes_url before
// they enter a message, because the operator sees it.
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
    // The key is our name and must be known, so a misspelt one is reported instead of being
    // silently ignored.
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

// The configuration is checked first, so the adapters are only made for a known scheme that this
// build supports.
std::unique_ptr<MesAdapter> make_mes_adapter(const MesConfig &config, std::string *error) {
    if (!check_mes_config(config, error))
        return nullptr;
    if (starts_with(config.url, "amqp://") || starts_with(config.url, "amqps://"))
        return make_cfx_adapter(config, error);
    return make_http_adapter(config, error);
}

}  // namespace station
