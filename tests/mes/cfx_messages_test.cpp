// The MES's JSON messages over AMQP without a broker: how an answer to the route check is read,
// that a check-out is the same bytes on every try, and which AMQP URLs the station takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/mes/cfx_messages.h"
#include "station/mes/mes.h"
#include "station/model/json_text.h"

namespace {

using nlohmann::json;
using station::CheckInAnswer;

std::string response(const json &body, const std::string &request_id = "req-1",
                     const std::string &name = "CFX.Production.ValidateUnitsResponse") {
    return json{{"MessageName", name}, {"RequestID", request_id}, {"MessageBody", body}}.dump();
}

TEST(CfxMessages, AValidateUnitsResponseAllowsDeniesOrCountsAsNoAnswer) {
    const json passed = {{"Result", {{"Result", "Success"}}},
                         {"PrimaryResult", {{"Result", "Passed"}}},
                         {"ValidationResults", json::array({{{"Result", "Passed"}}})}};
    const json held = {{"Result", {{"Result", "Failed"}, {"Message", "on hold"}}},
                       {"PrimaryResult", {{"Result", "Failed"}, {"Message", "other"}}}};
    const json unit_failed = {
        {"Result", {{"Result", "Success"}}},
        {"ValidationResults",
         json::array(
             {{{"Result", "Passed"}}, {{"Result", "Failed"}, {"Message", "step 3 missing"}}})}};
    const json silent = {{"Result", {{"Result", "Failed"}}}};
    const json error = {{"Result", {{"Result", "Error"}, {"Message", "db down"}}}};
    struct Case {
        const char *what;
        std::string text;
        CheckInAnswer::Kind kind;
        std::string says;  // the answer's text, or a part of it for unreachable
    } cases[] = {
        {"passed", response(passed), CheckInAnswer::kAllow, ""},
        {"the result's message first", response(held), CheckInAnswer::kDeny, "on hold"},
        {"a failed validation", response(unit_failed), CheckInAnswer::kDeny, "step 3 missing"},
        {"no message", response(silent), CheckInAnswer::kDeny, "no reason given"},
        {"neither success nor failure", response(error), CheckInAnswer::kUnreachable, "Error"},
        {"another request's answer", response(passed, "req-2"), CheckInAnswer::kUnreachable,
         "another request"},
        {"another message", response(passed, "req-1", "CFX.Production.WorkStarted"),
         CheckInAnswer::kUnreachable, "not a CFX.Production.ValidateUnitsResponse"},
        {"no result", response(json::object()), CheckInAnswer::kUnreachable, "without Result"},
        {"not JSON", "{\"MessageName\": \x01", CheckInAnswer::kUnreachable, "not a"},
    };
    for (const Case &c : cases) {
        const CheckInAnswer a = station::cfx_read_validate_response(c.text, "req-1");
        EXPECT_EQ(a.kind, c.kind) << c.what;
        if (c.kind == CheckInAnswer::kUnreachable)
            EXPECT_NE(a.text.find(c.says), std::string::npos) << c.what << ": " << a.text;
        else
            EXPECT_EQ(a.text, c.says) << c.what;
        EXPECT_EQ(a.text.find('\x01'), std::string::npos) << c.what;
    }
}

// A key named twice is no answer: the last would win, and which one the MES meant is unknown.
TEST(CfxMessages, AnAnswerThatNamesAKeyTwiceIsMalformed) {
    EXPECT_TRUE(station::parse_json_strict(R"({"allow": false, "allow": true})").is_discarded());
    EXPECT_TRUE(station::parse_json_strict(R"({"a": {"b": 1, "b": 2}})").is_discarded());
    EXPECT_TRUE(
        station::parse_json_strict(R"([{"a": 1}, {"b": 1, "c": {}, "b": 2}])").is_discarded());
    EXPECT_TRUE(station::parse_json_strict(R"({"a": 1)").is_discarded());
    // The same key in sibling or nested objects is no repeat.
    const json fine = station::parse_json_strict(R"({"a": {"a": 1}, "b": [{"a": 2}, {"a": 3}]})");
    ASSERT_FALSE(fine.is_discarded());
    EXPECT_EQ(fine["b"][1]["a"], 3);
    const std::string twice =
        R"({"MessageName": "CFX.Production.ValidateUnitsResponse", "RequestID": "req-1",
            "MessageBody": {"Result": {"Result": "Failed", "Result": "Success"}}})";
    EXPECT_EQ(station::cfx_read_validate_response(twice, "req-1").kind,
              CheckInAnswer::kUnreachable);
}

// What the MES says, kept for the records and shown: valid UTF-8, no controls or bidi
// overrides, at most the limit's bytes and never part of a character.
TEST(CfxMessages, TheMesTextIsValidUtf8WithoutControlsCutAtACharacter) {
    const std::string bad = "\xEF\xBF\xBD";
    EXPECT_EQ(station::clean_mes_text("on\thold\n\x1b[1m\xc2\x9b"
                                      "2J\xe2\x80\xae"
                                      "x"),
              "on hold [1m2Jx");
    EXPECT_EQ(station::clean_mes_text("bad \xff\xfe"), "bad " + bad + bad);
    std::string chinese;
    for (int i = 0; i < 150; ++i)
        chinese += "返";
    const std::string cut = station::clean_mes_text("WO-1 " + chinese);
    EXPECT_EQ(cut.size(), 5u + 98 * 3);  // 300 bytes hold 98 whole characters after "WO-1 "
    EXPECT_EQ(cut.substr(cut.size() - 3), "返");
    EXPECT_EQ(station::clean_mes_text("abc返", 5), "abc");
    // A JSON dump of any of it never throws, even of bytes that were never cleaned.
    EXPECT_EQ(station::json_text(json{{"t", "a\xff"}}), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(CfxMessages, ACheckOutIsTheSameBytesOnEveryTryWithIdsOfItsRun) {
    // The SHA-256 of "x" is 2d711642b726b044 0162…: version 8 in the third group, the variant
    // in the fourth.
    EXPECT_EQ(station::cfx_uuid_of("x"), "2d711642-b726-8044-8162-7ca9fbac32f5");
    const std::string record =
        R"({"run_id":"6f1c0e4a-0000-4000-8000-000000000001","station":"st1","operator":"op7",)"
        R"("slot":"A1","board":{"prod_no":"K01018CA1","label":"L1"},"plan":{"name":"box",)"
        R"("sha256":"ab"},"start":"2026-12-21T01:43:21.123Z","end":"2026-12-21T01:44:02.517Z",)"
        R"("outcome":"fail","reason_code":"test.failed","reason_text":"the board reported Fail",)"
        R"("attempts":[{"position":1,"code":513,"name":"alarm","attempt":2,"outcome":"fail",)"
        R"("values":["Fail","3"],"reason_code":"test.failed","reason_text":"Fail",)"
        R"("start":"2026-12-21T01:43:22.004Z","duration_ms":1210}]})";
    std::vector<station::CfxMessage> first, again;
    std::string error;
    ASSERT_TRUE(station::cfx_checkout_messages(record, "k5.station.st1", "mes", &first, &error));
    ASSERT_TRUE(station::cfx_checkout_messages(record, "k5.station.st1", "mes", &again, &error));
    ASSERT_EQ(first.size(), 3u);
    const char *names[] = {"CFX.Production.WorkStarted",
                           "CFX.Production.TestAndInspection.UnitsTested",
                           "CFX.Production.WorkCompleted"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i].json, again[i].json);
        const json m = json::parse(first[i].json);
        EXPECT_EQ(m["MessageName"], names[i]);
        EXPECT_EQ(m["UniqueID"], first[i].unique_id);
        EXPECT_EQ(
            first[i].unique_id,
            station::cfx_uuid_of(std::string("6f1c0e4a-0000-4000-8000-000000000001/") + names[i]));
        EXPECT_EQ(m["MessageBody"]["TransactionID"], "6f1c0e4a-0000-4000-8000-000000000001");
        EXPECT_EQ(m["Source"], "k5.station.st1");
    }
    const json tested = json::parse(first[1].json)["MessageBody"]["TestedUnits"][0];
    EXPECT_EQ(tested["OverallResult"], "Failed");
    EXPECT_EQ(tested["Tests"][0]["Result"], "Failed");
    EXPECT_EQ(tested["Tests"][0]["Attempt"], 2);
    EXPECT_EQ(tested["Tests"][0]["Measurements"][1]["Value"], "3");
    EXPECT_EQ(json::parse(first[2].json)["MessageBody"]["Result"], "Failed");
    EXPECT_EQ(json::parse(first[2].json)["TimeStamp"], "2026-12-21T01:44:02.517Z");

    EXPECT_FALSE(station::cfx_checkout_messages("[1]", "s", "t", &first, &error));
    EXPECT_FALSE(station::cfx_checkout_messages(R"({"run_id":"x"})", "s", "t", &first, &error));
    EXPECT_NE(error, "");
}

TEST(CfxMessages, TheStationTakesAmqpUrlsThatNameABroker) {
    struct Case {
        const char *url;
        bool taken;
    } cases[] = {
        {"amqp://127.0.0.1", true},
        {"amqp://user:p%40ss@broker:5672", true},
        {"amqps://broker.example", true},
        {"amqp://[::1]:5672", true},
        {"amqp://", false},
        {"amqp://broker:port", false},
        {"amqp://user@:5672", false},
        {"ftp://broker", false},
    };
    for (const Case &c : cases) {
        station::MesConfig config;
        config.url = c.url;
        std::string error;
        const bool taken = station::mes_amqp_available()
                               ? station::make_mes_adapter(config, &error) != nullptr
                               : false;
        if (station::mes_amqp_available()) {
            EXPECT_EQ(taken, c.taken) << c.url << ": " << error;
        }
        EXPECT_EQ(error.find("p%40ss"), std::string::npos) << error;
    }
    EXPECT_EQ(station::mask_mes_url("amqps://station:secret@broker:5671"),
              "amqps://station:***@broker:5671");
    if (!station::mes_amqp_available())
        return;
    station::MesConfig blank;
    blank.url = "amqp://broker";
    blank.request_address = "a queue";
    std::string error;
    EXPECT_FALSE(station::check_mes_config(blank, &error));
    EXPECT_NE(error.find("AMQP address"), std::string::npos) << error;
}

}  // namespace
