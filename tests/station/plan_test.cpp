// Plan and line files: what a good file gives, and a message naming file, line and problem for
// every bad one.
#include "station/files/plan_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/line/run_setup.h"
#include "tests/support/temp_dir.h"

namespace station {
namespace {

using k5test::TempDir;

// A duration is a whole number directly followed by ms, s, m or h, so "2m" gives 120000. A sign, a
// fraction, a blank, a capital unit or a missing number or unit refuses the whole text.
// "9999999999s" would be 9999999999000 ms, which an int64_t could hold, so the refusal shows a
// limit tighter than the type's own.
TEST(Duration, WholeNumbersWithAUnit) {
    struct Case {
        const char *text;
        bool ok;
        int64_t ms;
    };
    const Case cases[] = {
        {"30s", true, 30000},  {"500ms", true, 500},      {"2m", true, 120000},
        {"1h", true, 3600000}, {"0s", true, 0},           {"", false, 0},
        {"30", false, 0},      {"s", false, 0},           {"-1s", false, 0},
        {"1.5s", false, 0},    {"30 s", false, 0},        {"30S", false, 0},
        {"2d", false, 0},      {"9999999999s", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no case expects, so "0s" passes only if the parser really writes 0.
        // What is left here after a refusal is not checked.
        int64_t ms = -1;
        EXPECT_EQ(parse_duration(c.text, &ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

// The four tests show the ways to name one: by name ("rtc"), by number (4096) and by a number in
// quotes ("2560"). The keys a test leaves out show the defaults beside the values that were set.
TEST(Plan, EveryKeyOfAPlanFile) {
    const std::string text = R"(name = "line 3"
wait = "90s"
silence = "10s"
scan = true
on_fail = "stop"

[[test]]
test = "rtc"
retries = 2
limit = "45s"

[[test]]
test = 4096
prompt = "Press reset"
rule = "1, 0, 0, 1, 1"

[[test]]
test = "ircut-box"
confirm = "Did the filter move?"

[[test]]
test = "2560"
confirm = true
)";
    Plan p;
    std::string error;
    ASSERT_TRUE(parse_plan(text, "p.toml", &p, &error)) << error;
    EXPECT_EQ(p.name, "line 3");
    EXPECT_EQ(p.wait_ms, 90000);
    EXPECT_EQ(p.silence_ms, 10000);
    EXPECT_TRUE(p.scan);
    EXPECT_TRUE(p.stop_on_fail);
    // The codes keep the order of the [[test]] tables and are not sorted: 1792 stays behind 4096.
    EXPECT_EQ(p.codes(), (std::vector<int>{1536, 4096, 1792, 2560}));
    EXPECT_EQ(p.tests[0].name, "rtc");
    EXPECT_EQ(p.tests[0].retries, 2);
    EXPECT_EQ(p.tests[0].limit_ms, 45000);
    EXPECT_FALSE(p.tests[0].confirm);
    // The file gave only the number 4096; the parser looks the name up, so both ways of writing a
    // test end in the same entry.
    EXPECT_EQ(p.tests[1].name, "reset-key");
    // A prompt written as one plain text fills both languages.
    EXPECT_EQ(p.tests[1].prompt, LocalText("Press reset", "Press reset"));
    // The rule is kept in a normal form without the blanks: "1, 0, 0, 1, 1" becomes "1,0,0,1,1".
    EXPECT_EQ(p.tests[1].rule, "1,0,0,1,1");
    EXPECT_EQ(p.tests[1].limit_ms, kDefaultTestLimitMs);
    EXPECT_TRUE(p.tests[2].confirm);
    // confirm takes a text or true. A text both switches the question on and becomes its wording;
    // true, as in the last test, switches it on with the default wording.
    EXPECT_EQ(p.tests[2].confirm_prompt.en, "Did the filter move?");
    EXPECT_TRUE(p.tests[3].confirm);
    EXPECT_EQ(p.tests[3].confirm_prompt, kDefaultConfirmPrompt);
    // The hash is that of the text as written.
    EXPECT_EQ(p.sha256, sha256_hex(text));
    // One more newline changes no setting, yet it changes the hash. Two plans with equal settings
    // can therefore have different hashes.
    Plan other;
    ASSERT_TRUE(parse_plan(text + "\n", "p.toml", &other, &error));
    EXPECT_NE(other.sha256, p.sha256);

    // Defaults: the name from the file, the waits, a key test's prompt and rule.
    ASSERT_TRUE(parse_plan("[[test]]\ntest = \"wps-key\"\n", "plans/short.toml", &p, &error));
    // The name is the path without its directory and extension: "plans/short.toml" gives "short".
    // The same p held the first plan until now, so the checks below also show that a parse leaves
    // nothing over from an earlier one: scan and stop_on_fail were both true.
    EXPECT_EQ(p.name, "short");
    EXPECT_EQ(p.wait_ms, kDefaultWaitMs);
    EXPECT_EQ(p.silence_ms, kDefaultSilenceMs);
    EXPECT_FALSE(p.scan);
    EXPECT_FALSE(p.stop_on_fail);
    EXPECT_EQ(p.tests[0].prompt, default_key_prompt(7680));
    // A key test without a rule keeps an empty text; no default rule is written into the plan. The
    // prompt, in contrast, is filled in from the test's code.
    EXPECT_EQ(p.tests[0].rule, "");
    EXPECT_EQ(p.tests[0].retries, 0);
}

// A prompt or a confirm question may also be a table with the keys zh and en, in either order.
// With only one of them given, that text serves both languages, so in() has something to show
// whichever language is asked for.
TEST(Plan, PromptsPerLanguage) {
    const std::string text = R"([[test]]
test = "reset-key"
prompt = { zh = "请按下复位键", en = "Press the reset key" }
[[test]]
test = "wps-key"
prompt = { zh = "请按WPS键" }
[[test]]
test = "ircut-dome"
confirm = { en = "Did the filter move?", zh = "滤光片动了吗？" }
[[test]]
test = "ircut-box"
confirm = true
)";
    Plan p;
    std::string error;
    ASSERT_TRUE(parse_plan(text, "p.toml", &p, &error)) << error;
    EXPECT_EQ(p.tests[0].prompt.in(Lang::kZh), "请按下复位键");
    EXPECT_EQ(p.tests[0].prompt.in(Lang::kEn), "Press the reset key");
    EXPECT_EQ(p.tests[1].prompt.in(Lang::kEn), "请按WPS键");  // the one given, in both
    EXPECT_EQ(p.tests[2].confirm_prompt.in(Lang::kZh), "滤光片动了吗？");
    EXPECT_EQ(p.tests[2].confirm_prompt.in(Lang::kEn), "Did the filter move?");
    // The default question differs by language too, so confirm = true needs no table.
    EXPECT_EQ(p.tests[3].confirm_prompt.in(Lang::kZh), "结果正确吗？");

    // The built-in plans' key prompts name their key, in both languages.
    Plan all;
    // Loaded by its built-in name, not from a file. The loop below would pass without checking
    // anything if the plan lost its key tests; the list of codes in BuiltInPlans is what holds
    // 4096 and 7680 in it.
    ASSERT_TRUE(load_plan("all", &all, &error));
    for (const PlanTest &t : all.tests) {
        // Only these two codes are key tests with a key to name; the rest of the plan is skipped.
        if (t.code != 4096 && t.code != 7680)
            continue;
        SCOPED_TRACE(t.code);
        const char *key = t.code == 4096 ? "reset key" : "WPS key";
        EXPECT_NE(t.prompt.en.find(key), std::string::npos) << t.prompt.en;
        EXPECT_NE(t.prompt.zh.find(t.code == 4096 ? "复位键" : "WPS键"), std::string::npos);
    }

    // Tables that are refused: a language other than zh and en, an empty table, an empty text and
    // values of the wrong type. An empty text is an error, not a request for the default prompt.
    const struct {
        const char *line;
        const char *error;
    } bad[] = {
        {"prompt = { fr = \"Appuyez\" }", "p.toml:3: unknown key 'fr' in prompt"},
        {"prompt = {}", "p.toml:3: prompt must be a text, or a table of texts"},
        {"prompt = { zh = \"\" }", "p.toml:3: prompt must be a text"},
        {"prompt = 3", "p.toml:3: prompt must be a text"},
        {"prompt = { zh = 1 }", "p.toml:3: zh must be a string"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.line);
        EXPECT_FALSE(parse_plan(std::string("[[test]]\ntest = \"reset-key\"\n") + c.line + "\n",
                                "p.toml", &p, &error));
        // rfind with position 0 can match only at the very start, so this tests that the message
        // begins with the expected text. The wording after it is free to change.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// Elsewhere a plan's hash is compared with sha256_hex itself, which would still agree if the
// function were wrong. These fixed digests are what tie it to real SHA-256, written as 64
// lower-case hex digits.
TEST(Plan, Sha256OfKnownTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The exact codes and their order are fixed here, so adding, removing or moving a test in a
// built-in plan has to be matched in these lists.
TEST(Plan, BuiltInPlans) {
    Plan all, box, dome;
    std::string error;
    ASSERT_TRUE(load_plan("all", &all, &error)) << error;
    ASSERT_TRUE(load_plan("box", &box, &error)) << error;
    ASSERT_TRUE(load_plan("dome", &dome, &error)) << error;
    EXPECT_EQ(all.name, "all");
    EXPECT_EQ(all.codes(), (std::vector<int>{513, 515, 1024, 1536, 1792, 2048, 2304, 2560, 2816,
                                             3072, 3840, 4096, 4352, 7680}));
    // box and dome differ in one code only: 1792 in box, 2560 in dome. Both leave out 7680, which
    // all has.
    EXPECT_EQ(box.codes(), (std::vector<int>{513, 515, 1024, 1536, 1792, 3840, 4096, 4352}));
    EXPECT_EQ(dome.codes(), (std::vector<int>{513, 515, 1024, 1536, 2560, 3840, 4096, 4352}));
    // A built-in plan is hashed from its text just as a file is, so a change in that text gives a
    // new hash even where the tests stay the same.
    EXPECT_EQ(box.sha256, sha256_hex(builtin_plan_text("box")));
    EXPECT_NE(box.sha256, dome.sha256);
    // A box or dome board that failed is not handed to the operator for its key.
    EXPECT_FALSE(all.stop_on_fail);
    EXPECT_TRUE(box.stop_on_fail);
    EXPECT_TRUE(dome.stop_on_fail);
    // A bare word is looked up among the built-in plans; when it is none of them, the message
    // repeats the word.
    EXPECT_FALSE(load_plan("nightly", &all, &error));
    EXPECT_NE(error.find("unknown plan 'nightly'"), std::string::npos) << error;

    // Either the .toml ending or a slash makes a reference a path; a bare word is a built-in name.
    // "plans/box" is thus a file, although it has no ending.
    EXPECT_FALSE(is_plan_path("box"));
    EXPECT_TRUE(is_plan_path("box.toml"));
    EXPECT_TRUE(is_plan_path("plans/box"));
}

// A variant replaces the plan's list of tests for the device types it names. It takes its tests
// either from a built-in plan or from its own [[variant.test]] tables; the file has one of each
// kind.
TEST(Plan, VariantsByDeviceType) {
    const std::string text = R"(name = "factory"
[[test]]
test = "rtc"

[[variant]]
dev_types = ["0x21001", 0x21002]
plan = "dome"

[[variant]]
name = "quick"
dev_types = [4660]
[[variant.test]]
test = "sd"
retries = 1
)";
    Plan p;
    std::string error;
    ASSERT_TRUE(parse_plan(text, "factory.toml", &p, &error)) << error;
    ASSERT_EQ(p.variants.size(), 2u);

    // The built-in plan's tests for either type of the first; the variant's own for the second.
    const Variant *dome = find_variant(p.variants, "0x21002");
    // The types are compared as numbers, so quoted hex, plain hex and decimal may be mixed in a
    // file. This variant gives no name and takes that of its plan, "dome".
    ASSERT_NE(dome, nullptr);
    EXPECT_EQ(dome->name, "dome");
    std::vector<int> codes;
    for (const PlanTest &t : dome->tests)
        codes.push_back(t.code);
    EXPECT_EQ(codes, (std::vector<int>{513, 515, 1024, 1536, 2560, 3840, 4096, 4352}));
    // Both types of one variant lead to the same object, not to two equal ones: the pointers
    // themselves are compared.
    EXPECT_EQ(find_variant(p.variants, "0x21001"), dome);

    // The file has 4660 in decimal, which is 0x1234: 4096 + 512 + 48 + 4.
    const Variant *quick = find_variant(p.variants, "0x1234");
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(quick->name, "quick");
    ASSERT_EQ(quick->tests.size(), 1u);
    EXPECT_EQ(quick->tests[0].code, 4352);
    EXPECT_EQ(quick->tests[0].retries, 1);

    // Any other board runs the plan's own tests.
    for (const char *other : {"0x9", "", "junk"})
        EXPECT_EQ(find_variant(p.variants, other), nullptr) << other;
    // codes() gives the plan's own tests alone; those of the variants are not mixed in.
    EXPECT_EQ(p.codes(), std::vector<int>{1536});
}

TEST(Plan, BadFilesNameTheLineAndTheProblem) {
    struct Case {
        const char *text;
        const char *error;  // the start of the message
    };
    const Case cases[] = {
        {"name = \"x\"\n[[test]\ntest = \"rtc\"\n", "bad.toml:2: "},
        {"[[test]]\ntest = \"rtcc\"\n", "bad.toml:2: unknown test 'rtcc'"},
        {"[[test]]\ntest = 12345\n", "bad.toml:2: unknown test 12345"},
        {"[[test]]\ntest = \"62208\"\n", "bad.toml:2: 62208 is not a test"},
        {"[[test]]\ntest = \"rtc\"\n\n[[test]]\nretries = 1\n", "bad.toml:4: a test without"},
        {"[[test]]\ntest = \"rtc\"\nretries = -1\n", "bad.toml:3: retries must be 0 or more"},
        {"[[test]]\ntest = \"rtc\"\nretries = 1000\n", "bad.toml:3: retries must be at most"},
        {"[[test]]\ntest = \"rtc\"\nretry = 1\n", "bad.toml:3: unknown key 'retry'"},
        {"colour = \"red\"\n[[test]]\ntest = \"rtc\"\n", "bad.toml:1: unknown key 'colour'"},
        {"[[test]]\ntest = \"rtc\"\nlimit = 30\n", "bad.toml:3: limit must be a duration"},
        {"[[test]]\ntest = \"rtc\"\nlimit = \"0s\"\n", "bad.toml:3: limit must be more than 0"},
        {"wait = \"soon\"\n[[test]]\ntest = \"rtc\"\n", "bad.toml:1: wait must be a duration"},
        {"[[test]]\ntest = \"rtc\"\nrule = \"1,0,0,1,1\"\n",
         "bad.toml:3: rule is only for the key tests"},
        {"[[test]]\ntest = \"reset-key\"\nrule = \"1,0,1\"\n", "bad.toml:3: rule must be five"},
        {"[[test]]\ntest = \"sd\"\nconfirm = \"\"\n", "bad.toml:3: confirm must be"},
        {"scan = \"yes\"\n[[test]]\ntest = \"rtc\"\n", "bad.toml:1: scan must be true or false"},
        {"on_fail = \"halt\"\n[[test]]\ntest = \"rtc\"\n", "bad.toml:1: on_fail must be"},
        {"on_fail = true\n[[test]]\ntest = \"rtc\"\n", "bad.toml:1: on_fail must be a string"},
        {"test = \"rtc\"\n", "bad.toml:1: test must be written as [[test]] tables"},
        {"name = \"empty\"\n", "bad.toml:1: the plan has no tests"},
        {"[[variant]]\ndev_types = [1]\n", "bad.toml:1: a variant needs either"},
        {"[[variant]]\nplan = \"box\"\n", "bad.toml:1: a variant needs dev_types"},
        {"[[variant]]\ndev_types = [\"box\"]\nplan = \"box\"\n",
         "bad.toml:2: a device type must be"},
        {"[[variant]]\ndev_types = [1]\nplan = \"tiny\"\n",
         "bad.toml:3: unknown built-in plan 'tiny'"},
        {"[[variant]]\ndev_types = [1]\nplan = \"box\"\n[[variant]]\ndev_types = [\"0x1\"]\n"
         "plan = \"dome\"\n",
         "bad.toml:4: device type 0x1 is already in variant 'box'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Plan and message are new for every case, so a message left from the case before cannot
        // satisfy the check.
        Plan p;
        std::string error;
        EXPECT_FALSE(parse_plan(c.text, "bad.toml", &p, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// The port and plan at the top of the file hold for slots that give none of their own: A1 takes
// 36100 and "box", A2 overrides both. The two slots share a host, which is allowed because their
// ports differ.
TEST(Line, SlotsWithDefaults) {
    const std::string text = R"(line = "总装-L2"
port = 36100
plan = "box"

[[slot]]
id = "A1"
host = "10.0.0.11"
serial = " K5-0001 "

[[slot]]
id = "A2"
host = "10.0.0.11"
port = 36101
plan = "dome"
)";
    Line line;
    std::string error;
    ASSERT_TRUE(parse_line(text, "line.toml", &line, &error)) << error;
    EXPECT_EQ(line.name, "总装-L2");
    // The line of the name is kept along with it, and each slot likewise keeps the line of its
    // [[slot]] header, here 5 for A1.
    EXPECT_EQ(line.name_line, 1);
    ASSERT_EQ(line.slots.size(), 2u);
    EXPECT_EQ(line.slots[0].id, "A1");
    EXPECT_EQ(line.slots[0].host, "10.0.0.11");
    EXPECT_EQ(line.slots[0].port, 36100);
    EXPECT_EQ(line.slots[0].plan_ref, "box");
    // Blanks around a serial are cut off; a slot without one gets an empty text.
    EXPECT_EQ(line.slots[0].serial, "K5-0001");
    EXPECT_EQ(line.slots[0].line, 5);
    EXPECT_EQ(line.slots[1].port, 36101);
    EXPECT_EQ(line.slots[1].plan_ref, "dome");
    EXPECT_EQ(line.slots[1].serial, "");

    // The same Line is parsed into again: the old name and the two old slots must be gone. With
    // nothing set at the top or in the slot, the built-in port and the plan "all" apply.
    ASSERT_TRUE(parse_line("[[slot]]\nid = \"1\"\nhost = \"b\"\n", "l.toml", &line, &error));
    EXPECT_EQ(line.name, "");
    EXPECT_EQ(line.slots[0].port, kDefaultPort);
    EXPECT_EQ(line.slots[0].plan_ref, "all");
}

// Slots must differ in id and also in the pair of host and port, or two of them would stand for
// the same board. Hosts are compared without regard to case and after the defaults are filled in:
// "H" with no port clashes with "h" at 36001, so 36001 is the default port.
TEST(Line, BadFilesNameTheLineAndTheProblem) {
    struct Case {
        const char *text;
        const char *error;
    };
    // A host of digits and dots must have exactly four parts, each in range and without a leading
    // zero. This refuses short forms such as "127.1" and a lone "36001", which is more likely a
    // port in the wrong place than a host.
    const Case cases[] = {
        {"[[slot]]\nid = \"A1\"\nhost = \"h\"\n[[slot]]\nid = \"A1\"\nhost = \"g\"\n",
         "line.toml:4: duplicate slot id 'A1' (first at line 1)"},
        {"[[slot]]\nid = \"A1\"\nhost = \"H\"\n[[slot]]\nid = \"A2\"\nhost = \"h\"\nport = 36001\n",
         "line.toml:4: slot 'A2' has the same host and port as slot 'A1'"},
        {"[[slot]]\nid = \"A1\"\n", "line.toml:1: slot 'A1' needs a host"},
        {"[[slot]]\nhost = \"h\"\n", "line.toml:1: a slot needs an id"},
        // Digits and dots alone are an IPv4 address or a mistake, never a name to look up.
        {"[[slot]]\nid = \"A1\"\nhost = \"127.0.44.300\"\n",
         "line.toml:3: slot 'A1' host: '127.0.44.300' is no IPv4 address"},
        {"[[slot]]\nid = \"A1\"\nhost = \"127.1\"\n", "line.toml:3: slot 'A1' host: '127.1'"},
        {"[[slot]]\nid = \"A1\"\nhost = \"10.0.0.1.5\"\n", "line.toml:3: slot 'A1' host: "},
        {"[[slot]]\nid = \"A1\"\nhost = \"010.0.0.1\"\n", "line.toml:3: slot 'A1' host: "},
        {"[[slot]]\nid = \"A1\"\nhost = \"10..0.1\"\n", "line.toml:3: slot 'A1' host: "},
        {"[[slot]]\nid = \"A1\"\nhost = \"36001\"\n", "line.toml:3: slot 'A1' host: "},
        {"[[slot]]\nid = 7\nhost = \"h\"\n", "line.toml:2: id must be a string"},
        {"[[slot]]\nid = \"A\\u0007\"\nhost = \"h\"\n", "line.toml:2: slot id: U+0007 is not"},
        {"[[slot]]\nid = \"A1\"\nhost = \"h\"\nport = 70000\n", "line.toml:4: port must be"},
        {"[[slot]]\nid = \"A1\"\nhost = \"h\"\nplan = \"nightly\"\n",
         "line.toml:4: unknown plan 'nightly'"},
        {"[[slot]]\nid = \"A1\"\nhost = \"h\"\naddress = \"x\"\n", "line.toml:4: unknown key"},
        {"plan = \"box\"\n", "line.toml:1: the line has no [[slot]]"},
        {"line = \"L 2\"\n[[slot]]\nid = \"A1\"\nhost = \"h\"\n", "line.toml:1: line: U+0020"},
        {"line = \"\"\n[[slot]]\nid = \"A1\"\nhost = \"h\"\n", "line.toml:1: line: a line's"},
        {"line = 2\n[[slot]]\nid = \"A1\"\nhost = \"h\"\n", "line.toml:1: line must be a string"},
        {"[[slot]]\nid = \"A1\"\nhost = \"h\n", "line.toml:3: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Line line;
        std::string error;
        // Stops at the parser, with no file read: even the unknown plan 'nightly' is found here,
        // because a bare word can be checked against the built-in names.
        EXPECT_FALSE(parse_line(c.text, "line.toml", &line, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// The [guard] table: its mode, the rule's settings beside it (checked by the rule, the error
// naming the line of the setting), the golden boards and how long a slot may go unproven.
TEST(Line, TheGuardTableSetsTheFixtureGuard) {
    const std::string slots = "[[slot]]\nid = \"1\"\nhost = \"b\"\n";
    Line line;
    std::string error;
    ASSERT_TRUE(parse_line(slots, "l.toml", &line, &error)) << error;
    GuardSettings guard;
    // The guard is set up in two steps: parse_line keeps the table in line.guard, and guard_setup
    // turns that into settings. It gets the file's name again for its own messages.
    ASSERT_TRUE(guard_setup(line.guard, "l.toml", &guard, &error)) << error;
    EXPECT_EQ(guard.mode, GuardSpec::Mode::kWarn);  // a line without [guard] is warned of
    // The rules are compared through their descriptions, so this sees only the settings that
    // describe() writes out.
    EXPECT_EQ(guard::describe(guard.rule), guard::describe(guard::Settings{}));

    ASSERT_TRUE(parse_line(slots + "[guard]\nmode = \"hold\"\nslot_window = 12\n"
                                   "max_p_value = 1e-6\ngolden = [\" G-1 \", "
                                   "\"mac:AA:bb:cc:dd:ee:ff\"]\ngolden_every = \"8h\"\n",
                           "l.toml", &line, &error))
        << error;
    ASSERT_TRUE(guard_setup(line.guard, "l.toml", &guard, &error)) << error;
    EXPECT_EQ(guard.mode, GuardSpec::Mode::kHold);
    // Settings that are given replace their defaults one by one; min_failures is not in the table
    // and keeps its default beside the new window.
    EXPECT_EQ(guard.rule.slot_window, 12);
    // An exact comparison is right here: the text 1e-6 in the file must give the same double as
    // the literal.
    EXPECT_EQ(guard.rule.max_p_value, 1e-6);
    EXPECT_EQ(guard.rule.min_failures, guard::Settings{}.min_failures);
    // Blanks around an entry are cut off, but the case of a MAC address stays as written.
    EXPECT_EQ(guard.golden, (std::vector<std::string>{"G-1", "mac:AA:bb:cc:dd:ee:ff"}));
    EXPECT_EQ(guard.golden_every_ms, 8 * 3600 * 1000);

    struct Case {
        const char *table;
        const char *error;
    };
    const Case cases[] = {
        {"mode = \"stop\"\n", "l.toml:5: mode must be \"off\", \"warn\" or \"hold\""},
        {"slot_windw = 3\n", "l.toml:5: unknown key 'slot_windw' in [guard]"},
        {"slot_window = 2.5\n", "l.toml:5: slot_window must be a whole number"},
        {"max_p_value = \"small\"\n", "l.toml:5: max_p_value must be a number"},
        {"golden = \"G-1\"\n", "l.toml:5: golden must be a list"},
        {"golden = [\"mac:aa:bb\"]\n", "l.toml:5: a golden board is a production number"},
        {"golden = [\"G\", \"G\"]\n", "l.toml:5: golden board 'G' is listed twice"},
        {"golden_every = \"often\"\n", "l.toml:5: golden_every must be a duration"},
        {"mode = \"warn\"\nmin_failures = 40\n",
         "l.toml:6: [guard] min_failures must be from 1 to slot_window"},
        {"max_p_value = 1.5\n", "l.toml:5: [guard] max_p_value must be above 0 and below 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        // The message is shared by all cases, so it is emptied before each one.
        error.clear();
        const bool parsed = parse_line(slots + "[guard]\n" + c.table, "l.toml", &line, &error);
        // Either step may be the one that refuses, and guard_setup runs only if the parse
        // succeeded. The test leaves open which step finds a given problem and checks only that
        // the message names it.
        EXPECT_FALSE(parsed && guard_setup(line.guard, "l.toml", &guard, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// Slot ids go into the panel's URLs and onto every screen: only what survives both is taken.
TEST(Line, SlotIdsAreLettersDigitsCjkAndAFewMarks) {
    // The edges of what is taken: "..a" passes because it is not dots alone, the last id has
    // exactly 32 characters, and the last character of "工位𠀀" lies beyond U+FFFF, so it takes four
    // bytes in UTF-8.
    for (const char *id : {"A1", "1", "线体-3", "a.b_c-9", "..a", "_", "工位𠀀",
                           "abcdefghijklmnopqrstuvwxyz012345"}) {
        std::string why;
        EXPECT_TRUE(slot_id_valid(id, &why)) << id << ": " << why;
    }
    // The reason names the character by its code point, since many of these cannot be seen on a
    // screen. "." and ".." are refused because a URL path treats them as steps, not as names. The
    // id one character over the limit has 33. Bytes that are not UTF-8 have no code point to name
    // and get a reason of their own.
    struct Case {
        const char *id;
        const char *why;
    } refused[] = {
        {"a/b", "U+002F is not allowed"},
        {"a%2Fb", "U+0025 is not allowed"},
        {"a b", "U+0020 is not allowed"},
        {"a?b", "U+003F"},
        {"a#b", "U+0023"},
        {"A\x7F", "U+007F"},
        {"A\u202Eb", "U+202E is not allowed"},  // right-to-left override
        {"\u2066x", "U+2066"},                  // left-to-right isolate
        {"x\u200B", "U+200B"},                  // zero width space
        {"ｘ", "U+FF58"},                       // fullwidth letter
        {"é", "U+00E9"},
        {".", "dots alone"},
        {"..", "dots alone"},
        {"abcdefghijklmnopqrstuvwxyz0123456", "1 to 32"},
        {"\xff", "not UTF-8"},
        {"\xe7\xba", "not UTF-8"},
        {"\xc0\xaf", "not UTF-8"},  // an overlong '/'
    };
    for (const Case &c : refused) {
        std::string why;
        EXPECT_FALSE(slot_id_valid(c.id, &why)) << c.id;
        // The reason is searched for anywhere in the text, not just at its start as with the file
        // messages.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.id << ": " << why;
    }
    // In a line file the refusal names the file and the id's line.
    Line line;
    std::string error;
    EXPECT_FALSE(parse_line("[[slot]]\nhost = \"h\"\nid = \"A/1\"\n", "line.toml", &line, &error));
    EXPECT_EQ(error.rfind("line.toml:3: slot id: U+002F is not allowed", 0), 0u) << error;
}

// load_line goes further than parse_line: it reads the line file and then the plan of each slot,
// so that plan is filled in and not just plan_ref.
TEST(Line, LoadsThePlansItsSlotsName) {
    TempDir dir;
    dir.write("quick.toml", "name = \"quick\"\n[[test]]\ntest = \"rtc\"\n");
    dir.write("broken.toml", "[[test]]\ntest = \"rtc\"\nretries = -2\n");
    // "quick.toml" is given without a directory, and the test never changes the working directory.
    // It is found because a plan's path is taken relative to the line file that names it.
    const std::string path = dir.write("line.toml", R"([[slot]]
id = "A1"
host = "h1"
plan = "quick.toml"

[[slot]]
id = "A2"
host = "h2"
)");
    Line line;
    std::string error;
    ASSERT_TRUE(load_line(path, &line, &error)) << error;
    EXPECT_EQ(line.slots[0].plan.name, "quick");
    EXPECT_EQ(line.slots[0].plan.codes(), std::vector<int>{1536});
    // The second slot names no plan and gets the built-in "all", loaded like any other.
    EXPECT_EQ(line.slots[1].plan.name, "all");

    // A bad plan names its own file; a missing one the slot that names it.
    const std::string bad = dir.write("bad.toml",
                                      "[[slot]]\nid = \"A1\"\nhost = \"h1\"\n"
                                      "plan = \"broken.toml\"\n");
    EXPECT_FALSE(load_line(bad, &line, &error));
    EXPECT_EQ(error.rfind(dir.file("broken.toml") + ":3: retries must be 0 or more", 0), 0u)
        << error;
    const std::string missing = dir.write("missing.toml",
                                          "\n[[slot]]\nid = \"A1\"\nhost = \"h1\"\n"
                                          "plan = \"none.toml\"\n");
    EXPECT_FALSE(load_line(missing, &line, &error));
    EXPECT_EQ(error.rfind(missing + ":2: slot 'A1': ", 0), 0u) << error;
    // For a line file that does not exist only the refusal is checked, not the wording.
    EXPECT_FALSE(load_line(dir.file("absent.toml"), &line, &error));
}

}  // namespace
}  // namespace station
