// Which MES URLs the station takes at start: a mistyped host or port is refused there, before
// any board, rather than found by every check-in as an MES that cannot be reached.
#include <gtest/gtest.h>

#include <string>

#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"

namespace {

TEST(MesSettings, AUrlNamesAHostAndAPortThatCanBeReached) {
    struct Case {
        const char *url;
        bool taken;
    } cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://mes.example/api/k5", true},
        {"https://user:secret@mes.example:443/api?token=x", true},
        {"http://[::1]:8080/", true},
        {"http://[::1]", true},
        {"amqp://k5:pw@127.0.0.1:5672", true},
        {"http://:8080", false},
        {"http://user@:8080/api", false},
        {"http://mes:abc/api", false},
        {"http://mes:/api", false},
        {"http://mes:0", false},
        {"http://mes:65536", false},
        {"http://mes:123456789012345678901234567890", false},
        {"http://[::1", false},
        {"http://[]:80", false},
        {"http://[::1]x", false},
        {"https://?x=1", false},
        {"amqp://broker:0", false},
    };
    for (const Case &c : cases) {
        const std::string url = c.url;
        const bool amqp = url.rfind("amqp", 0) == 0;
        if (amqp ? !station::mes_amqp_available() : !station::mes_http_available())
            continue;
        station::MesConfig config;
        config.url = url;
        std::string error;
        EXPECT_EQ(station::check_mes_config(config, &error), c.taken) << url << ": " << error;
        if (!c.taken) {
            EXPECT_NE(error.find("malformed URL"), std::string::npos) << url << ": " << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        }
    }
}

}  // namespace
