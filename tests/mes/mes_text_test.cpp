// Foreign text at the station's edges, against the mock MES over HTTP: a name that is no text,
// an MES that answers with cut Chinese, invalid UTF-8, terminal controls or a key named
// twice, and passwords given on the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/model/text.h"
#include "tests/mes/mes_support.h"

namespace {

using namespace k5mes;
using namespace std::chrono_literals;

const std::string kGbkName = "\xd5\xc5\xc8\xfd";  // 张三 in GBK
const std::string kCsi = "\xc2\x9b";              // U+009B, a C1 control
const std::string kRlo = "\xe2\x80\xae";          // U+202E, right-to-left override

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void raw_answer(MockMes &mes, int count, const std::string &path, int status,
                const std::string &body) {
    const json f = {{"kind", "raw"},
                    {"count", count},
                    {"path", path},
                    {"status", status},
                    {"body_hex", hex(body)}};
    ASSERT_NE(http(mes.port(), "POST", "/_mock/fault", f.dump()), "");
}

// Each argument after --station and --operator replaced by `name`.
std::vector<std::string> named(std::vector<std::string> args, const std::string &name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--station" || args[i] == "--operator")
            args[i + 1] = name;
    }
    return args;
}

std::string empty_config(const TempDir &dir) {
    const std::string path = dir.file("empty.toml");
    std::ofstream(path) << "";
    return path;
}

// The bytes of a GBK name in a UTF-8 locale are no text: a usage error naming the option (in a
// GBK locale the same name runs: the line's scenarios over both transports).
TEST(MesText, AValueNeitherUtf8NorOfTheLocalesCharacterSetIsRefused) {
    TempDir dir;
    k5e2e::ProcessOptions utf8;
    utf8.env = {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}};
    Process refused(
        named(station_args(dir, write_config(dir, "http://127.0.0.1:1", "block"), 1, 1), kGbkName),
        utf8);
    EXPECT_EQ(refused.wait(30s), 2) << refused.output();
    EXPECT_NE(refused.output().find("--station: a value that is neither UTF-8 nor text of the "
                                    "locale's character set (UTF-8)"),
              std::string::npos)
        << refused.output();
}

// A refusal of an order number and a hundred Chinese characters, with a C1 control and a bidi
// override in it; an error body of invalid UTF-8; an answer naming "allow" twice. The texts are
// cut at a character, kept as valid UTF-8 and never reach the terminal's controls; every
// records command's JSON reads; the twice-named key is no answer, and the wait for it is told
// once with its count.
TEST(MesText, HostileAnswersBecomeCleanTextAndAKeyNamedTwiceIsNoAnswer) {
    TempDir dir;
    std::string reason = "order WO-2027-000123: " + kCsi + "31m" + kRlo + "reversed ";
    for (int i = 0; i < 100; ++i)
        reason += "返";
    MockMes mes(dir.file("ledger.jsonl"), {serial(2) + "=" + reason});
    // Three answers of a key named twice, to whichever boards ask first; then the MES answers.
    raw_answer(mes, 3, "checkin", 200, R"({"allow": false, "allow": true})");
    // Every check-out's first try: an error body that is not UTF-8.
    raw_answer(mes, 1, "checkout", 500, "{\"error\": \"bad \xff\xfe bytes\"}");
    auto boards = start_boards(dir, 1, 2);
    Process station(station_args(dir, write_config(dir, mes.url(), "block", "station.toml"), 1, 2,
                                 {"--wait", "400s"}));
    EXPECT_EQ(station.wait(90s), 3) << station.output();  // board 2 not tested
    const std::string out = station.output();
    EXPECT_TRUE(station::is_utf8(out));
    EXPECT_EQ(out.find(kCsi), std::string::npos) << out;
    EXPECT_EQ(out.find(kRlo), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // Each board's wait told once, and the count of its unanswered check-ins when it ended:
    // three in all.
    int unanswered = 0;
    for (const std::string slot : {"1", "2"}) {
        size_t told = 0;
        for (size_t at = 0; (at = out.find("slot " + slot + ": MES unreachable, the board waits",
                                           at)) != std::string::npos;
             ++at)
            ++told;
        EXPECT_LE(told, 1u) << out;
        for (const std::string end : {": the MES answered (", ": the wait for the MES ended ("}) {
            const size_t at = out.find("slot " + slot + end);
            if (at != std::string::npos) {
                EXPECT_EQ(told, 1u) << out;
                unanswered += std::stoi(out.substr(at + 5 + slot.size() + end.size()));
            }
        }
    }
    EXPECT_EQ(unanswered, 3) << out;

    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    std::string refusal;
    for (const json &r : records) {
        if (r["slot"] == "1") {
            EXPECT_EQ(r["outcome"], "pass") << r.dump();  // tested only once allowed
        } else {
            refusal = r["reason_text"];
        }
    }
    // At most 300 bytes of the MES's text, cut before a character, not in it.
    const std::string head = "the MES refused the board: order WO-2027-000123: 31mreversed ";
    ASSERT_EQ(refusal.substr(0, head.size()), head) << refusal;
    const std::string tail = refusal.substr(head.size());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.size() % 3, 0u) << refusal;
    for (size_t i = 0; i < tail.size(); i += 3)
        EXPECT_EQ(tail.substr(i, 3), "返");
    EXPECT_LE(refusal.size() - std::string("the MES refused the board: ").size(), 300u);

    ledger_with(mes, 2);
    // Every records command's JSON, the MES's texts in it.
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"board", serial(2), "--json"},
                                               {"board", serial(1), "--json"},
                                               {"status", "--json"},
                                               {"yield", "--json"},
                                               {"yield", "--json", "--by", "station"},
                                               {"export"}}) {
        const std::string text = run_records(dir, command);
        EXPECT_TRUE(station::is_utf8(text)) << command[0];
        std::istringstream lines(command[0] == "export" ? text : "");
        if (command[0] == "export") {
            for (std::string line; std::getline(lines, line);)
                EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
        } else {
            EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << text;
        }
    }
    const json board = json::parse(run_records(dir, {"board", serial(2), "--json"}));
    EXPECT_NE(board.dump().find("返返"), std::string::npos) << board.dump();
    const std::string status = run_records(dir, {"status"});
    EXPECT_EQ(status.find(kCsi), std::string::npos);
}

// A password in a URL given on the command line is visible to every user in the process
// list: the station warns and names where it belongs, and never prints the password.
TEST(MesText, APasswordOnTheCommandLineIsWarnedOfAndNeverShown) {
    TempDir dir;
    Process mes_station({K5_STATION_PATH, "--db", dir.file("records.db"), "--mes",
                         "http://user:s3cr3t-mes@127.0.0.1:1", "--host", "127.0.0.9", "--port", "1",
                         "--wait", "10ms", "--config", empty_config(dir), "rtc"});
    mes_station.wait(30s);
    EXPECT_NE(mes_station.output().find("warning: the password in --mes"), std::string::npos)
        << mes_station.output();
    EXPECT_NE(mes_station.output().find("configuration file"), std::string::npos);
    EXPECT_EQ(mes_station.output().find("s3cr3t-mes"), std::string::npos) << mes_station.output();

    Process db_station({K5_STATION_PATH, "--db=postgresql://user:s3cr3t-db@127.0.0.1:1/k5",
                        "--config", empty_config(dir), "records", "status"});
    db_station.wait(30s);
    const std::string out = db_station.output();
    EXPECT_NE(out.find("warning: the password in --db"), std::string::npos) << out;
    EXPECT_NE(out.find("~/.pgpass"), std::string::npos) << out;
    EXPECT_NE(out.find("PGPASSFILE"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t-db"), std::string::npos) << out;

    Process plain({K5_STATION_PATH, "--db", "postgresql://user@127.0.0.1:1/k5", "--config",
                   empty_config(dir), "records", "status"});
    plain.wait(30s);
    EXPECT_EQ(plain.output().find("warning"), std::string::npos) << plain.output();
}

}  // namespace
