// From a plan, a slot and the options to a slot's runs: the limits as the options and the time
// scale make them, the variants carried as data, and the plan of tests named on the command line.
#include "station/files/plan_file.h"
#include "station/line/run_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station {
namespace {

// Sets just the code and the limit. Everything else keeps PlanTest's default, so whether such a
// test needs an operator follows from its code alone.
PlanTest test_of(int code, int64_t limit_ms) {
    PlanTest t;
    t.code = code;
    t.limit_ms = limit_ms;
    return t;
}

// Returns a fresh plan by value, so a test can switch scan off or add tests without touching the
// others. It scans the label and holds no key test and no confirmation, so scan is the one
// operator step it starts with.
Plan factory_plan() {
    Plan p;
    p.name = "factory";
    p.sha256 = "ab";
    p.wait_ms = 40000;
    p.silence_ms = 12000;
    p.scan = true;
    // The limit of 1 ms is there for the scaling: a tenth of it would round to 0, and the run has
    // to keep 1.
    p.tests = {test_of(1536, 30000), test_of(4352, 1)};
    p.variants = {Variant{"dome", {0x21001}, {test_of(2560, 9000)}}};
    return p;
}

TEST(RunSetup, LimitsAreThePlansUnlessGivenAndAllAreScaled) {
    struct Case {
        const char *what;
        SetupOptions options;
        int64_t wait, silence, retry, identity, quit_limit;
        // Compared below as one list, so the order matters: both plan tests first, then the
        // variant's single test.
        std::vector<int64_t> limits;  // the plan's tests, then the variant's
    };
    SetupOptions given;
    given.wait_ms = 5000;
    given.silence_ms = 3000;
    // One given limit replaces the limit of each test, the variant's included: 30000, 1 and 9000
    // all become 2000.
    given.limit_ms = 2000;
    SetupOptions fast;
    fast.time_scale = 10;
    // Given values are scaled too: 5000 / 1000 = 5 for the wait, 3000 / 1000 = 3 for the silence,
    // 2000 / 1000 = 2 for the limits. The retry would be 250 / 1000, less than one, and stops at
    // its floor of 5.
    SetupOptions given_fast = given;
    given_fast.time_scale = 1000;
    // A wait of 0 is a given value, not a missing one: it must neither fall back to the plan's
    // 40000 nor be raised to 1 as a small limit is.
    SetupOptions no_wait;
    no_wait.wait_ms = 0;
    const Case cases[] = {
        {"the plan's", {}, 40000, 12000, 250, 10000, 5000, {30000, 1, 9000}},
        {"the options'", given, 5000, 3000, 250, 10000, 5000, {2000, 2000, 2000}},
        // A tenth of each; a millisecond stays one; the retry never goes below 5 ms.
        {"scaled", fast, 4000, 1200, 25, 1000, 500, {3000, 1, 900}},
        {"given, scaled", given_fast, 5, 3, 5, 10, 5, {2, 2, 2}},
        {"no wait", no_wait, 0, 12000, 250, 10000, 5000, {30000, 1, 9000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const RunSpec out = run_setup(factory_plan(), c.options);
        EXPECT_EQ(out.wait_ms, c.wait);
        EXPECT_EQ(out.silence_ms, c.silence);
        EXPECT_EQ(out.retry_ms, c.retry);
        EXPECT_EQ(out.identity_limit_ms, c.identity);
        EXPECT_EQ(out.quit_limit_ms, c.quit_limit);
        // The sizes are asserted, not just expected, because the indexing below would read past
        // the end of a shorter list.
        ASSERT_EQ(out.tests.size(), 2u);
        ASSERT_EQ(out.variants.size(), 1u);
        ASSERT_EQ(out.variants[0].tests.size(), 1u);
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ((std::vector<int64_t>{out.tests[0].limit_ms, out.tests[1].limit_ms,
                                        out.variants[0].tests[0].limit_ms}),
                  c.limits);
    }
}

TEST(RunSetup, ASlotsRunsCarryItsPlanItsSerialAndTheOptions) {
    Slot slot;
    slot.id = "B-2";
    slot.host = "127.0.1.2";
    slot.port = 36002;
    slot.serial = "SN-7";
    slot.plan = factory_plan();
    SetupOptions o;
    o.quit = true;
    o.no_prompt = true;
    // Three sources meet here: id, host, port and serial come from the slot, plan name, hash and
    // scan from its plan, quit and no_prompt from the options.
    const SlotSpec s = slot_setup(slot, o);
    EXPECT_EQ(s.id, "B-2");
    EXPECT_EQ(s.host, "127.0.1.2");
    EXPECT_EQ(s.port, 36002);
    EXPECT_EQ(s.run.plan_name, "factory");
    EXPECT_EQ(s.run.plan_sha256, "ab");
    EXPECT_EQ(s.run.expected_serial, "SN-7");
    EXPECT_TRUE(s.run.scan_label);
    EXPECT_TRUE(s.run.quit);
    EXPECT_TRUE(s.run.no_prompt);
    // scan_label asks for a scan; setup itself puts no label into the run.
    EXPECT_TRUE(s.run.label.empty());
    ASSERT_EQ(s.run.variants.size(), 1u);
    EXPECT_EQ(s.run.variants[0].name, "dome");
}

TEST(RunSetup, TheMesCheckInIsWrittenIntoEveryRun) {
    struct Case {
        const char *what;
        bool check_in, block, continuous;
        double scale;
        int64_t wait;  // check_in_wait_ms
    };
    // The batch wait is the plan's 40000 / 10 = 4000. Without check-in the wait is INT64_MAX, and
    // with a continuous line it is kNever, whatever the plan's wait says.
    const Case cases[] = {
        {"no MES", false, true, false, 1, INT64_MAX},
        // A batch line gives up on the MES after the plan's wait, scaled as the wait is.
        {"batch", true, true, false, 10, 4000},
        {"kept line", true, false, true, 10, kNever},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetupOptions o;
        o.check_in = c.check_in;
        o.check_in_block = c.block;
        o.continuous = c.continuous;
        // Set in every case, yet it reaches the run only with check-in on; otherwise the run has
        // 1000. With a scale of 10 it is still 300.
        o.check_in_retry_ms = 300;
        o.time_scale = c.scale;
        Slot a, b;
        a.plan = b.plan = factory_plan();
        for (const SlotSpec &s : line_setup({a, b}, o)) {
            EXPECT_EQ(s.run.check_in, c.check_in);
            EXPECT_EQ(s.run.check_in_block, c.block);
            EXPECT_EQ(s.run.check_in_wait_ms, c.wait);
            // The MES's time: never scaled.
            EXPECT_EQ(s.run.check_in_retry_ms, c.check_in ? 300 : 1000);
        }
    }
    // The record store's retry and check: scaled, never below 20 ms.
    EXPECT_EQ(scaled_store_ms(2000, 1), 2000);
    // 2000 / 10 = 200 is above the floor; 500 / 1000 is less than one and is raised to 20.
    EXPECT_EQ(scaled_store_ms(2000, 10), 200);
    EXPECT_EQ(scaled_store_ms(500, 1000), 20);
}

TEST(RunSetup, TheSlotsOfBoardsGivenOnTheCommandLine) {
    Plan plan = factory_plan();
    std::vector<Slot> slots;
    std::string error;
    // With no boards named, the separate host and port make the one slot, numbered from 1.
    ASSERT_TRUE(command_line_slots(plan, {}, "10.0.0.9", 36005, &slots, &error)) << error;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].id, "1");
    EXPECT_EQ(slots[0].host, "10.0.0.9");
    EXPECT_EQ(slots[0].port, 36005);
    EXPECT_EQ(slots[0].plan.name, "factory");

    // Once boards are named, the host and port arguments play no part: an entry without a port
    // gets 36001, not the 1 passed here. The slot left from the call above is replaced, since
    // exactly seven are expected.
    ASSERT_TRUE(command_line_slots(
        plan,
        {"a", "a:36002", "[fe80::1]:7", "[::1]", "0.0.0.0", "255.255.255.255:9", "k5-board.12"},
        "unused", 1, &slots, &error))
        << error;
    // Brackets are stripped from the host. The same host on two ports, a:36001 and a:36002, counts
    // as two boards.
    const std::vector<std::pair<std::string, int>> boards = {
        {"a", 36001},       {"a", 36002},           {"fe80::1", 7},        {"::1", 36001},
        {"0.0.0.0", 36001}, {"255.255.255.255", 9}, {"k5-board.12", 36001}};
    ASSERT_EQ(slots.size(), boards.size());
    for (size_t i = 0; i < boards.size(); ++i) {
        EXPECT_EQ(slots[i].id, std::to_string(i + 1));
        EXPECT_EQ(std::make_pair(slots[i].host, static_cast<int>(slots[i].port)), boards[i]);
    }

    // Ports run from 1 to 65535, so 0 and 65536 are the nearest refusals. Duplicates are found
    // after the default port is filled in: "a" equals "a:36001", and the message quotes the later
    // spelling.
    const std::pair<std::vector<std::string>, const char *> bad[] = {
        {{"[::1"}, "--board: bad address '[::1'"},
        {{"[::1]x"}, "--board: bad address '[::1]x'"},
        {{":36001"}, "--board: no host in ':36001'"},
        {{"a:0"}, "bad port '0'"},
        {{"a:65536"}, "bad port '65536'"},
        {{"a:x"}, "bad port 'x'"},
        {{"a:36001", "b", "a"}, "--board a is given twice"},
        {{"127.0.44.300:36001"},
         "--board: '127.0.44.300' is no IPv4 address (four numbers from 0 to 255, such as "
         "127.0.1.3)"},
    };
    for (const auto &[args, message] : bad) {
        EXPECT_FALSE(command_line_slots(plan, args, "h", 1, &slots, &error)) << message;
        EXPECT_EQ(error, message);
    }
    // Three numbers with dots are refused as a broken IPv4 address rather than taken as a host
    // name. The message names --host here, as no --board was given.
    EXPECT_FALSE(command_line_slots(plan, {}, "127.0.1", 1, &slots, &error));
    EXPECT_EQ(error.rfind("--host: '127.0.1' is no IPv4 address", 0), 0u) << error;
}

// The line's name: the option, else the line file's; both given must agree.
TEST(RunSetup, TheLineNameOfTheOptionOrTheLineFile) {
    Line file;
    file.source = "line.toml";
    file.name = "L2";
    // Becomes the "line.toml:3:" at the start of the error when the two names differ.
    file.name_line = 3;
    // A line file without a name cannot disagree, so the option stands.
    Line unnamed;
    struct Case {
        std::string option;
        const Line *file;
        std::string name;  // empty with an error
        std::string error;
    };
    const Case cases[] = {
        {"", nullptr, "", ""},
        {"L1", nullptr, "L1", ""},
        {"", &file, "L2", ""},
        {"L2", &file, "L2", ""},
        {"L1", &unnamed, "L1", ""},
        {"L1", &file, "", "line.toml:3: the line file names line 'L2', --line-name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        // The stale text shows that success with no name from either side clears the output
        // instead of leaving it alone.
        std::string name = "stale", error;
        EXPECT_EQ(line_name_setup(c.option, c.file, &name, &error), c.error.empty());
        if (c.error.empty())
            EXPECT_EQ(name, c.name);
        else
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(RunSetup, OneOperatorRuleForThePlanTheRunAndTheRefusal) {
    // The plan's phrase, a run's own reading and the refusal where nobody answers agree.
    struct Case {
        const char *what;
        bool scan, confirm, key_in_variant, no_prompt;
        const char *refusal_tail;  // null: nobody is needed
    };
    // Only a key press can be waived by --no-prompt, so only this refusal offers it; a scan or a
    // confirmation still needs a person.
    const char *kKeys = "or with --web, or with --no-prompt to judge the keys unasked";
    const Case cases[] = {
        {"nothing", false, false, false, false, nullptr},
        {"a key, prompted", false, false, true, false, kKeys},
        {"a key, unasked", false, false, true, true, nullptr},
        {"a confirmation", false, true, false, true, "or with --web"},
        {"a scan", true, false, false, true, "or with --web"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Plan p = factory_plan();
        p.scan = c.scan;
        // This test's code asks nobody by itself, so the need comes from the confirmation alone.
        p.tests[1].confirm = c.confirm;
        if (c.key_in_variant)
            p.variants[0].tests.push_back(test_of(4096, 1000));
        SetupOptions o;
        o.no_prompt = c.no_prompt;
        const bool asks = c.refusal_tail != nullptr;
        // The same plan is asked three ways: as a phrase, as a finished run and as a refusal. A
        // rule changed in one place only fails here.
        EXPECT_EQ(!operator_step(p, c.no_prompt).empty(), asks);
        EXPECT_EQ(asks_operator(run_setup(p, o)), asks);
        const std::string refusal = unattended_refusal(p, "line.toml:3: slot 'A': ", c.no_prompt);
        if (!asks) {
            EXPECT_EQ(refusal, "");
            continue;
        }
        EXPECT_EQ(refusal, "line.toml:3: slot 'A': plan 'factory' " +
                               operator_step(p, c.no_prompt) +
                               ", but standard input is not a terminal and there is no panel: "
                               "run it at a terminal " +
                               c.refusal_tail);
    }
    // A test's own reading, as the run asks it before a step.
    EXPECT_TRUE(asks_operator(test_of(7680, 1), false));
    EXPECT_FALSE(asks_operator(test_of(7680, 1), true));
    EXPECT_FALSE(asks_operator(test_of(1536, 1), false));
}

TEST(RunSetup, TheVariantOfADeviceType) {
    // One variant can list several device types; box answers to both 0x21002 and 7.
    const std::vector<Variant> variants = {Variant{"box", {0x21002, 7}, {}},
                                           Variant{"dome", {0x21001}, {}}};
    struct Case {
        const char *dev_type;
        const char *variant;  // null: none
    };
    // Types are matched as numbers, not as text: "7" and "0x7" both find box, and the 0x prefix
    // may be upper case. Text that is no number, a bare "0x" or a negative one finds nothing.
    const Case cases[] = {{"0x21001", "dome"}, {"0X21002", "box"}, {"7", "box"},
                          {"0x7", "box"},      {"0x9", nullptr},   {"", nullptr},
                          {"junk", nullptr},   {"0x", nullptr},    {"-7", nullptr}};
    for (const Case &c : cases) {
        const Variant *v = find_variant(variants, c.dev_type);
        EXPECT_EQ(v ? v->name : "(none)", c.variant ? c.variant : "(none)") << c.dev_type;
    }
}

TEST(RunSetup, WhatAPlanAsksOfTheOperator) {
    Plan p = factory_plan();
    // The phrase names one step at a time.
    EXPECT_EQ(operator_step(p, false), "scans the board's label");
    p.scan = false;
    EXPECT_EQ(operator_step(p, false), "");
    // A key test in a variant asks for a press unless the keys are judged unasked; a
    // confirmation asks whatever --no-prompt says.
    p.variants[0].tests.push_back(test_of(7680, 1000));
    EXPECT_EQ(operator_step(p, false), "asks the operator to press a key");
    EXPECT_EQ(operator_step(p, true), "");
    p.tests[1].confirm = true;
    // The key test is still in the variant, but with keys unasked the confirmation is what remains
    // to be named.
    EXPECT_EQ(operator_step(p, true), "asks the operator to confirm a result");
}

TEST(RunSetup, ThePlanOfTestsNamedOnTheCommandLine) {
    Plan p;
    std::string error;
    // A test may be given by name or by code. Code 4096 picks up its known name, while 6913 has
    // none and is named by its number.
    ASSERT_TRUE(plan_of_tests({"rtc", "4096", "6913"}, &p, &error)) << error;
    EXPECT_EQ(p.name, "command-line");
    EXPECT_EQ(p.codes(), (std::vector<int>{1536, 4096, 6913}));
    EXPECT_EQ(p.tests[0].name, "rtc");
    EXPECT_EQ(p.tests[1].name, "reset-key");
    EXPECT_EQ(p.tests[2].name, "6913");
    // The key test has the default prompt, as a plan file's would.
    EXPECT_EQ(p.tests[1].prompt, default_key_prompt(4096));
    EXPECT_TRUE(p.tests[0].prompt.empty());
    // The hash covers the arguments as typed, each ended by a newline: 4096 goes in as "4096", not
    // as "reset-key".
    EXPECT_EQ(p.sha256, sha256_hex("rtc\n4096\n6913\n"));

    // A single word stands for 14 tests; changing that set means changing this count.
    ASSERT_TRUE(plan_of_tests({"all"}, &p, &error));
    EXPECT_EQ(p.codes().size(), 14u);

    const std::pair<const char *, const char *> bad[] = {
        {"rtc2", "unknown test 'rtc2'"},
        {"12x", "unknown test '12x'"},
        {"", "unknown test ''"},
        {"-", "unknown test '-'"},
        {"99999999999", "unknown test '99999999999'"},
        {"62208", "62208 is the quit code; use --quit"},
        {"32512", "32512 is asked of every board before its tests"},
    };
    for (const auto &[arg, message] : bad) {
        // The bad argument follows a good one, so one bad entry fails the whole call. The
        // eleven-digit number does not fit an int and must be refused, not wrapped into some other
        // code.
        EXPECT_FALSE(plan_of_tests({"rtc", arg}, &p, &error)) << arg;
        EXPECT_EQ(error, message);
    }
}

}  // namespace
}  // namespace station
