// The MES's settings, shared by every adapter: the field names, the URL shown without its
// secrets, the options of the configuration file's [mes] table, the checks of a
// configuration, and the adapter of a URL's scheme.
#include <CLI/CLI.hpp>
#include <iterator>
#include <string>

#include "station/mes/cfx_adapter.h"
#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"
#include "station/model/plan.h"

namespace station {

// The names are collected by running each_check_in_field over an empty request, so this list
// follows the names and order that are sent: a field added there is known here at once. The
// pointers are to string literals and stay valid. The list is built during static initialization,
// so an initializer in another source file cannot count on it being filled.
const std::vector<const char *> kCheckInFields = [] {
    std::vector<const char *> names;
    each_check_in_field(CheckInRequest(),
                        [&](const char *name, const auto &) { names.push_back(name); });
    return names;
}();
const char *const kAnswerFields[2] = {"allow", "reason"};

namespace {

bool starts_with(const std::string &text, const char *head) {
    // With a start position of 0, rfind tries only the beginning of the text instead of searching
    // all of it.
    return text.rfind(head, 0) == 0;
}

// The URL's host and port, after any user: a host, and a port of 1 to 65535 where one is
// given. Taken at start, so that a mistyped URL is a usage error and not an MES that never
// answers while every board waits for it.
bool has_host_and_port(const std::string &url, size_t head) {
    // The authority ends at the first '/', '?' or '#'. With none of them the count is huge, and
    // substr stops at the end of the text.
    std::string authority = url.substr(head, url.find_first_of("/?#", head) - head);
    // The last '@' ends the user part, so a password that itself holds one is still cut off whole:
    // "u:p@q@host:80" leaves "host:80".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    size_t host_end = authority.rfind(':');
    // A v6 address has colons of its own, so the port is looked for only behind the bracket. In
    // "[::1]:8443" the bracket closes at 4, host_end becomes 5 and the port is "8443"; "[::1]"
    // alone is accepted without a port.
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
    // At most five digits reach stol, so it can neither throw nor overflow; "99999" gets that far
    // and fails the range below. An empty port, as in "host:", is refused.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

}  // namespace

std::string mask_mes_url(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t begin = scheme + 3;
    const size_t query = url.find_first_of("?#", begin);
    std::string head = url.substr(0, query);
    const size_t slash = head.find('/', begin);
    // The search runs backwards from the first '/' of the path, so an '@' further along the path
    // is not taken for the end of the user part.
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
            // From here characters are dropped until the next separator, a further '=' included:
            // "?k=a=b&x=1" is shown as "?k=***&x=***".
            in_value = true;
            tail += "=***";
        } else if (!in_value) {
            tail += c;
        }
    }
    return head + tail;
}

// Stops at the first rule broken and writes the error only then. The scheme is tested first
// because the later steps rely on "://" being there. Paths and AMQP addresses are checked whatever
// the scheme, so a bad one fails even where it would not be used.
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
    // The keys are our names and the values the MES's. A misspelt key is reported here, as it
    // would match none of our fields.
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
        // Compares the names after mapping, so a clash with an unmapped field is found too: "slot"
        // mapped to "station" while "station" keeps its own name is refused.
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
    // The check-in and its answer are separate messages, so each list is tested by itself and one
    // name may serve in both.
    if (!distinct(kCheckInFields.data(), kCheckInFields.size()) ||
        !distinct(kAnswerFields, std::size(kAnswerFields)))
        return false;
    return true;
}

// The options write through pointers into `o`. Indexing `fields` creates an empty entry for each
// name, and a map's entries do not move as others are added, so the bindings hold; erasing one
// before parsing ends would leave its option dangling.
void add_mes_options(CLI::App &app, MesOptions *o) {
    CLI::App *table = app.add_subcommand("mes", "")->configurable();
    table->group("");
    table->add_option("--url", o->config.url);
    table->add_option("--policy", o->policy);
    table->add_option("--timeout", o->timeout);
    table->add_option("--retry", o->retry);
    table->add_option("--revocation", o->revocation);
    table->add_option("--checkin_path", o->config.checkin_path);
    table->add_option("--checkout_path", o->config.checkout_path);
    table->add_option("--request_address", o->config.request_address);
    table->add_option("--reply_address", o->config.reply_address);
    table->add_option("--event_address", o->config.event_address);
    table->add_option("--handle", o->config.handle);
    table->add_option("--target", o->config.target);
    CLI::App *fields = table->add_subcommand("fields", "")->configurable();
    for (const char *name : kCheckInFields)
        fields->add_option(std::string("--") + name, o->config.fields[name]);
    for (const char *name : kAnswerFields)
        fields->add_option(std::string("--") + name, o->config.fields[name]);
}

// mes_config_of does not check the policy's text, so a misspelt one is reported only by calling
// this.
bool check_mes_policy(const MesOptions &o, std::string *error) {
    if (o.policy == "block" || o.policy == "allow")
        return true;
    *error = "[mes] policy: block or allow, not '" + o.policy + "'";
    return false;
}

bool mes_config_of(const MesOptions &o, const std::string &url, const std::string &station,
                   MesConfig *config, std::string *error) {
    // Everything is done on a copy: the caller's `config` is written only on success, and the
    // entries the options are bound to remain in `o`.
    MesConfig c = o.config;
    c.url = url;
    // Any text but "allow" means waiting for the MES.
    c.block = o.policy != "allow";
    auto duration = [&](const char *name, const std::string &text, int64_t *ms) {
        if (parse_duration(text, ms))
            return true;
        *error = std::string(name) + ": bad duration '" + text + "' (such as 30s or 500ms)";
        return false;
    };
    // The && stops at the first bad duration, so the message names that one.
    if (!duration("[mes] timeout", o.timeout, &c.timeout_ms) ||
        !duration("[mes] retry", o.retry, &c.retry_ms))
        return false;
    if (o.revocation == "check") {
        c.revocation = Revocation::kCheck;
    } else if (o.revocation == "best-effort") {
        c.revocation = Revocation::kBestEffort;
    } else if (o.revocation == "off") {
        c.revocation = Revocation::kOff;
    } else {
        *error = "[mes] revocation: check, best-effort or off, not '" + o.revocation + "'";
        return false;
    }
    if (c.handle.empty())
        c.handle = "k5.station." + station;
    // Every field has an option; those not given keep our own name.
    for (auto it = c.fields.begin(); it != c.fields.end();)
        it = it->second.empty() ? c.fields.erase(it) : std::next(it);
    // Comes last, so that the URL passed in, the durations read and the field names left after the
    // empty ones are dropped are what gets checked.
    if (!check_mes_config(c, error))
        return false;
    *config = std::move(c);
    return true;
}

// Checks again, so a configuration that did not come from mes_config_of meets the same rules, and
// a scheme this build cannot speak is refused before an adapter is made.
std::unique_ptr<MesAdapter> make_mes_adapter(const MesConfig &config, std::string *error) {
    if (!check_mes_config(config, error))
        return nullptr;
    if (starts_with(config.url, "amqp://") || starts_with(config.url, "amqps://"))
        return make_cfx_adapter(config, error);
    // After the check, a URL that is not AMQP can only be http or https.
    return make_http_adapter(config, error);
}

}  // namespace station
