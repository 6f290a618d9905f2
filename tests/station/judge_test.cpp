/*
 * Checks how a board's replies become verdicts, reason codes and an identity. Key levels and
 * hand-built messages go straight to the judging functions, while identity reports are first put
 * together as XML text and run through the real parser, so a parser error shows up in those tests
 * too. The tests of the reason table tie it to the station's own sources: they read the source
 * tree at run time, and so need it on disk. No test shares changing state with another, and they
 * can run in any order.
 */
#include "station/line/identity.h"
#include "station/line/judge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace station {
namespace {

// Splits on every comma and trims nothing, so "1,0, 0,1,1" yields " 0" with its blank, which the
// rule must refuse. The piece after the last comma is pushed outside the loop; an empty string
// therefore gives one empty level, not none.
std::vector<std::string> levels(const std::string &csv) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : csv) {
        if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

TEST(KeyRule, FiveLevelsAgainstTheDefaultRuleAndAPattern) {
    struct Case {
        const char *levels;
        const char *rule;
        Outcome outcome;
        const char *reason;
    };
    // With an empty rule a key passes as soon as its five levels differ among themselves, wherever
    // the 0 stands. A pattern replaces that test instead of adding to it: five 1s fail as never
    // pressed by default, yet pass when the pattern is five 1s. Four levels, six levels, a 2 or a
    // blank before a digit are all bad levels.
    const Case cases[] = {
        {"1,1,1,1,1", "", Outcome::kFail, "key.all_high"},
        {"0,0,0,0,0", "", Outcome::kFail, "key.all_low"},
        {"1,0,0,1,1", "", Outcome::kPass, ""},
        {"0,1,1,1,1", "", Outcome::kPass, ""},
        {"1,1,1,1,0", "", Outcome::kPass, ""},
        {"1,0,0,1,1", "1,0,0,1,1", Outcome::kPass, ""},
        {"1,0,1,1,1", "1,0,0,1,1", Outcome::kFail, "key.pattern"},
        {"1,1,1,1,1", "1,1,1,1,1", Outcome::kPass, ""},
        {"1,0,0,1", "", Outcome::kFail, "key.bad_levels"},
        {"1,0,0,1,1,0", "", Outcome::kFail, "key.bad_levels"},
        {"1,0,2,1,1", "", Outcome::kFail, "key.bad_levels"},
        {"1,0, 0,1,1", "", Outcome::kFail, "key.bad_levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.levels) + " rule '" + c.rule + "'");
        Judgement j = judge_key_levels(levels(c.levels), c.rule);
        EXPECT_EQ(j.outcome, c.outcome);
        EXPECT_EQ(j.reason_code, c.reason);
    }
}

// Fills a message by hand, without the parser. The values go in twice, as the message's own list
// and as its single result item, so that both views of the report agree.
Message report_of(int code, const std::string &name, std::vector<std::string> values) {
    Message m;
    m.kind = Message::kReport;
    m.code = code;
    m.test_name = name;
    m.values = values;
    m.items.push_back({"\xB2\xE2\xCA\xD4\xBD\xE1\xB9\xFB", values});
    return m;
}

// GBK bytes, as a board sends them. A report bearing this name means the test is not known to the
// board; both judge_report and parse_identity are tested with it.
const std::string kUnsupported = "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xB2\xE2\xCA\xD4\xCF\xEE";

TEST(JudgeReport, OrdinaryAndKeyReports) {
    struct Case {
        const char *what;
        int asked;
        Message report;
        const char *rule;
        Outcome outcome;
        const char *reason;
    };
    // The unsupported name outranks the value: that report also says Fail, but its reason is
    // test.unsupported, not test.failed. A report for another code than the one asked is an error
    // and not a failure, even when it says Pass. Codes 4096 and 7680 are judged by the key rule,
    // so a plain Pass there is one bad level, while the other codes accept exactly one value.
    const Case cases[] = {
        {"pass", 1536, report_of(1536, "rtc", {"Pass"}), "", Outcome::kPass, ""},
        {"fail", 1536, report_of(1536, "rtc", {"Fail"}), "", Outcome::kFail, "test.failed"},
        {"unknown to the board", 6913, report_of(6913, kUnsupported, {"Fail"}), "", Outcome::kFail,
         "test.unsupported"},
        {"no value", 1536, report_of(1536, "rtc", {}), "", Outcome::kFail, "report.no_value"},
        {"two values", 1536, report_of(1536, "rtc", {"Pass", "Pass"}), "", Outcome::kFail,
         "report.bad_value"},
        {"a temperature text", 7425, report_of(7425, "t", {"x"}), "", Outcome::kFail,
         "report.bad_value"},
        {"another code's report", 1536, report_of(513, "a", {"Pass"}), "", Outcome::kError,
         "link.unexpected_report"},
        {"a dead key", 4096, report_of(4096, "k", {"0", "0", "0", "0", "0"}), "", Outcome::kFail,
         "key.all_low"},
        {"a key never pressed", 7680, report_of(7680, "k", {"1", "1", "1", "1", "1"}), "",
         Outcome::kFail, "key.all_high"},
        {"a key pressed", 7680, report_of(7680, "k", {"1", "0", "0", "1", "1"}), "", Outcome::kPass,
         ""},
        {"a key against a pattern", 4096, report_of(4096, "k", {"1", "0", "0", "1", "1"}),
         "1,1,0,1,1", Outcome::kFail, "key.pattern"},
        {"a key's Pass", 4096, report_of(4096, "k", {"Pass"}), "", Outcome::kFail,
         "key.bad_levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Judgement j = judge_report(c.asked, c.report, c.rule);
        EXPECT_EQ(j.outcome, c.outcome);
        EXPECT_EQ(j.reason_code, c.reason);
        // A pass has an empty code and so no text to look up.
        if (*c.reason != '\0') {
            EXPECT_EQ(j.reason_text, reason_text(c.reason));
        }
    }
    // Texts come out as UTF-8.
    Judgement j = judge_report(6913, report_of(6913, kUnsupported, {"Fail"}), "");
    EXPECT_EQ(j.test_name, "不支持的测试项");
    EXPECT_EQ(j.values, std::vector<std::string>{"Fail"});
}

// The operator's answer can only lower a verdict. Yes to a Pass stays a pass, no to a Pass becomes
// operator.rejected with the board's values kept, and yes to a Fail stays a fail.
TEST(JudgeReport, OperatorConfirmationIsTheVerdict) {
    const Judgement pass = judge_report(1792, report_of(1792, "ir", {"Pass"}), "");
    EXPECT_EQ(judge_confirmation(pass, true).outcome, Outcome::kPass);
    const Judgement no = judge_confirmation(pass, false);
    EXPECT_EQ(no.outcome, Outcome::kFail);
    EXPECT_EQ(no.reason_code, "operator.rejected");
    EXPECT_EQ(no.values, pass.values);
    // A yes does not turn the board's own Fail into a pass.
    const Judgement fail = judge_report(1792, report_of(1792, "ir", {"Fail"}), "");
    EXPECT_EQ(judge_confirmation(fail, true).outcome, Outcome::kFail);
}

TEST(Reasons, EveryCodeHasBothTextsAndIsListedOnce) {
    for (size_t i = 0; i < kReasonCount; ++i) {
        SCOPED_TRACE(kReasons[i].code);
        EXPECT_STRNE(kReasons[i].english, "");
        EXPECT_STRNE(kReasons[i].chinese, "");
        // Compares addresses, not contents: if a code stood in two rows, the lookup would return
        // the same row for both, and the other row would fail here.
        EXPECT_EQ(find_reason(kReasons[i].code), &kReasons[i]);
    }
    // Spelt out as strings on purpose of the check: a code whose spelling changes in the table is
    // no longer found.
    for (const char *code :
         {"key.all_high", "key.all_low", "label.mismatch", "board.busy", "link.silent",
          "link.reset", "board.unreachable", "identity.unreadable", "identity.duplicate",
          "identity.bad_mac", "test.time_limit", "link.unexpected_report", "link.unreadable",
          "operator.rejected", "run.interrupted"})
        EXPECT_NE(find_reason(code), nullptr) << code;
    EXPECT_EQ(reason_text("key.all_high"), "never pressed: all 1");
    EXPECT_EQ(reason_text("key.all_low"), "stuck pressed or no driver: all 0");
    EXPECT_EQ(reason_text("label.mismatch"), "label does not match the board");
    // An unknown code comes back as its own text, so a caller still has something to show.
    EXPECT_EQ(reason_text("no.such"), "no.such");
}

// Every reason code is a constant of reasons.h, in the table with both texts, and given by
// some part of the station: read from the sources, so that a code nobody gives, or one given
// as a bare string, shows up here.
TEST(Reasons, EveryConstantIsInTheTableAndGivenSomewhere) {
    namespace fs = std::filesystem;
    const fs::path station_dir = fs::path(K5_SOURCE_DIR) / "station";
    // A file that cannot be opened reads as empty text; for the header, the check that some codes
    // were found catches this.
    auto read = [](const fs::path &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string header = read(station_dir / "model" / "reasons.h");
    // Captures the constant's name and its code. The raw string needs the delimiter re because the
    // pattern itself contains a closing bracket followed by a quote, which would end a plain one.
    // A declaration laid out in another way is not matched, and the count against kReasonCount
    // then fails.
    const std::regex constant(R"re(constexpr const char \*(k\w+) = "([a-z_]+\.[a-z_]+)";)re");
    std::map<std::string, std::string> codes;  // constant, code
    for (auto m = std::sregex_iterator(header.begin(), header.end(), constant);
         m != std::sregex_iterator(); ++m)
        codes[(*m)[1]] = (*m)[2];
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.size(), kReasonCount);

    std::string sources;
    for (const auto &entry : fs::recursive_directory_iterator(station_dir)) {
        const std::string ext = entry.path().extension().string();
        // reasons.h is left out because it spells every code as a string, which the last check
        // below forbids.
        if ((ext == ".cpp" || ext == ".h") && entry.path().filename() != "reasons.h")
            sources += read(entry.path());
    }
    // Without comments, which may quote a code.
    sources = std::regex_replace(sources, std::regex("//[^\n]*"), "");
    // Counts the word only where no letter, digit or underscore follows, so reason::kA is not
    // counted inside reason::kAB. A match at the very end of the text is treated as followed by a
    // blank.
    auto uses = [&](const std::string &word) {
        int n = 0;
        for (size_t at = sources.find(word); at != std::string::npos;
             at = sources.find(word, at + 1)) {
            const char next = at + word.size() < sources.size() ? sources[at + word.size()] : ' ';
            n += !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
        }
        return n;
    };
    for (const auto &[name, code] : codes) {
        SCOPED_TRACE(name + " " + code);
        EXPECT_NE(find_reason(code), nullptr);
        // Once in the table, and at least once where a verdict or a run gives it.
        EXPECT_GE(uses("reason::" + name), 2);
        // Never spelt out as a string beside its constant.
        EXPECT_EQ(sources.find("\"" + code + "\""), std::string::npos);
    }
}

// A board-info report as the server writes it, through the real parser.
Message board_info(const std::string &items, const std::string &name = "\xB6\xC1\xC8\xA1") {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n"
        "<TestCode>32512</TestCode>\r\n<TestName>" +
        name + "</TestName>\r\n<Result>\r\n" + items + "</Result>\r\n</TestItem>\r\n";
    Message m;
    std::string error;
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void. After a parse failure the caller still gets the message, with the failure recorded.
    EXPECT_TRUE(parse_message(text, &m, &error)) << error;
    return m;
}

// Takes values already wrapped by value(), joined one after another, so a field can carry none,
// one or several.
std::string field(const std::string &name, const std::string &values) {
    return "<ResultItem>\r\n<Name>" + name + "</Name>\r\n" + values +
           "<Description/>\r\n</ResultItem>\r\n";
}

// The text goes in unescaped, so it must not hold markup characters.
std::string value(const std::string &v) {
    return "<Value>" + v + "</Value>\r\n";
}

std::string identity_items(const std::string &mac1 = "00:1A:2b:3c:4d:5e",
                           const std::string &prod_no = "K5-0001") {
    // The doubled backslashes put the escapes into the report as visible text: the board's
    // eight-character \xB0\xEB stands for two bytes, and only the identity parsing turns it into a
    // character.
    return field("macAddr", value(mac1) + value("00:1a:2b:3c:4d:5f")) +
           field("prodNo", value(prod_no)) + field("prodDate", value("2026-12-01")) +
           field("devModel", value("K5\\xB0\\xEB\\xC7\\xF2 \\\\dome\\x01")) +
           field("devType", value("0x21001")) + field("version", value("1.0.0"));
}

TEST(Identity, FieldsOfTheBoardInfoReport) {
    BoardIdentity id;
    // Set before parsing and checked again at the end: parse_identity fills in what the board
    // reports and leaves these two alone.
    id.address = "10.0.0.5";
    id.label = "K5-0001";
    ASSERT_EQ(parse_identity(board_info(identity_items()), &id), IdentityStatus::kRead);
    // The report had upper-case digits here; addresses come out in lower case.
    EXPECT_EQ(id.mac[0], "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(id.mac[1], "00:1a:2b:3c:4d:5f");
    EXPECT_EQ(id.prod_no, "K5-0001");
    EXPECT_EQ(id.prod_date, "2026-12-01");
    // \xNN is a byte of GBK text, \\ a backslash; a control byte is shown as a blank.
    EXPECT_EQ(id.model, "K5半球 \\dome ");
    EXPECT_EQ(id.dev_type, "0x21001");
    EXPECT_EQ(id.server_version, "1.0.0");
    EXPECT_EQ(id.address, "10.0.0.5");
    EXPECT_EQ(id.label, "K5-0001");
}

TEST(Identity, OldServersFailuresAndBadFields) {
    struct Case {
        const char *what;
        Message report;
        IdentityStatus status;
    };
    const std::string full = identity_items();
    // The two failed reads differ only by the report's name, since both carry Fail: the
    // unsupported name means an older server, any other an unreadable identity. The cases with a
    // missing field are cut from the full report at prodNo, so the text searched for must match
    // what field() writes, line ends included.
    const Case cases[] = {
        {"an older server", board_info(field("x", value("Fail")), kUnsupported),
         IdentityStatus::kUnsupported},
        {"a failed read", board_info(field("\xB2\xE2", value("Fail"))),
         IdentityStatus::kUnreadable},
        {"no production number",
         board_info(full.substr(0, full.find("<ResultItem>\r\n<Name>prodNo")) +
                    field("prodDate", value("d")) + field("devModel", value("m")) +
                    field("devType", value("0x1")) + field("version", value("v"))),
         IdentityStatus::kUnreadable},
        {"one MAC",
         board_info(field("macAddr", value("00:1a:2b:3c:4d:5e")) +
                    full.substr(full.find("<ResultItem>\r\n<Name>prodNo"))),
         IdentityStatus::kUnreadable},
        {"MAC all 00", board_info(identity_items("00:00:00:00:00:00")), IdentityStatus::kBadMac},
        {"MAC all FF", board_info(identity_items("FF:ff:FF:ff:FF:ff")), IdentityStatus::kBadMac},
        {"MAC malformed", board_info(identity_items("00-1a-2b-3c-4d-5e")), IdentityStatus::kBadMac},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BoardIdentity id;
        EXPECT_EQ(parse_identity(c.report, &id), c.status);
    }
    EXPECT_STREQ(identity_reason(IdentityStatus::kUnreadable), "identity.unreadable");
    EXPECT_STREQ(identity_reason(IdentityStatus::kBadMac), "identity.bad_mac");
    // An older server is no failure, so it has no reason code.
    EXPECT_STREQ(identity_reason(IdentityStatus::kUnsupported), "");

    // What could be read is kept.
    BoardIdentity id;
    // The status is not looked at: the other fields are missing, but the number must be filled in
    // all the same.
    parse_identity(board_info(field("prodNo", value("K5-7"))), &id);
    EXPECT_EQ(id.prod_no, "K5-7");
}

// Blanks and tabs around a label are ignored, 64 characters are the most allowed, and control
// bytes or bytes outside ASCII are refused.
TEST(Label, AcceptedLabelsAndTheMatchWithTheProductionNumber) {
    EXPECT_TRUE(label_acceptable("K5-0001"));
    EXPECT_TRUE(label_acceptable("  K5-0001\t"));
    EXPECT_TRUE(label_acceptable(std::string(64, 'A')));
    EXPECT_FALSE(label_acceptable(std::string(65, 'A')));
    EXPECT_FALSE(label_acceptable(""));
    EXPECT_FALSE(label_acceptable("   "));
    EXPECT_FALSE(label_acceptable("K5\x1B[2J"));
    EXPECT_FALSE(label_acceptable("K5\xE6\xB5\x8B"));

    EXPECT_TRUE(label_matches("K5-0001", "K5-0001"));
    EXPECT_TRUE(label_matches(" K5-0001 ", "K5-0001  "));
    EXPECT_FALSE(label_matches("k5-0001", "K5-0001"));  // case counts
    EXPECT_FALSE(label_matches("K5-0002", "K5-0001"));
    // Two empty texts are equal but do not match, so a missing label never agrees with a missing
    // production number.
    EXPECT_FALSE(label_matches("", ""));
}

}  // namespace
}  // namespace station
