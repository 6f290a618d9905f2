// The fixture guard on a continuous line of eight k5_sim slots, each serving one board after
// the other and failing tests at random: one slot's RS485 loopback breaks halfway, and the
// station suspects and holds that slot alone until a golden board proves it good again.
#if defined(K5_SIM_PATH) && defined(K5_STATION_PATH)

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/records/db.h"
#include "station/records/records_query.h"
#include "tests/e2e/process.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using nlohmann::json;

namespace {

using k5test::TempDir;

const std::string kSpeed = "50";

std::unique_ptr<Process> sim(int n, std::vector<std::string> args, const TempDir &dir) {
    const std::string sd = dir / ("sd" + std::to_string(n));
    std::filesystem::create_directories(sd);
    std::vector<std::string> argv = {K5_SIM_PATH, "--bind", k5test::board_address(n),
                                     "--port",    "36001",  "--speed",
                                     kSpeed,      "--utf8", "--sd-dir",
                                     sd};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
}

std::vector<json> runs_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded())
            out.push_back(std::move(j));
    }
    return out;
}

bool failed(const json &run, int code) {
    for (const json &a : run["attempts"]) {
        if (a["code"] == code && a["outcome"] == "fail")
            return true;
    }
    return false;
}

TEST(Guard, ASlotWhoseFixtureBreaksIsSuspectedHeldAndReleasedByAGoldenBoard) {
    TempDir dir;
    const std::string broken = dir / "slot3-rs485-broken";
    std::vector<std::unique_ptr<Process>> boards;
    std::ofstream(dir / "plan.toml") << "name = \"guarded\"\n[[test]]\ntest = \"alarm1\"\n"
                                        "[[test]]\ntest = \"rs485\"\n[[test]]\ntest = \"rtc\"\n";
    std::ofstream line(dir / "line.toml");
    line << "plan = \"plan.toml\"\n";
    for (int n = 1; n <= 8; ++n) {
        line << "[[slot]]\nid = \"" << n << "\"\nhost = \"" << k5test::board_address(n) << "\"\n";
        std::vector<std::string> args = {
            "--again",     "1s",          "--take-off", "2s",     "--fail-rate",
            "alarm1=0.03", "--fail-rate", "rtc=0.03",   "--seed", std::to_string(n)};
        if (n == 3)
            args.insert(args.end(), {"--fault-file", broken});
        boards.push_back(sim(n, args, dir));
    }
    line << "[guard]\nmode = \"hold\"\ngolden = [\"GOLD1\"]\n";
    line.close();
    for (auto &b : boards)
        ASSERT_TRUE(b->wait_for_output("listening on", 10s)) << b->output();
    const std::string records = dir / "runs.jsonl";
    auto station = [&](const std::string &runs) {
        return std::make_unique<Process>(std::vector<std::string>{
            K5_STATION_PATH, "--line", dir / "line.toml", "--continuous", "--no-prompt",
            "--time-scale", kSpeed, "--records", runs, "--db", dir / "records.db"});
    };
    std::unique_ptr<Process> first = station(records);
    Process &st = *first;
    // Waits for `done`, reading every console so that none fills its pipe.
    auto until = [&](const std::function<bool()> &done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            for (auto &b : boards) {
                if (b)
                    b->output();
            }
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    // The line's rate first: enough boards of the other slots, then slot 3's fixture breaks.
    ASSERT_TRUE(until([&] { return runs_of(records).size() >= 64; }, 60s)) << st.output();
    std::ofstream(broken) << "loose\n";
    ASSERT_TRUE(until(
        [&] { return st.output().find("slot 3: held by the fixture guard") != std::string::npos; },
        60s))
        << st.output();
    const std::string out = st.output();
    const size_t suspect = out.find("slot 3: fixture suspect for rs485: failed 4 of the last 4");
    ASSERT_NE(suspect, std::string::npos) << out;
    EXPECT_NE(out.find("check the fixture's pins for that test", suspect), std::string::npos);
    EXPECT_EQ(out.find("fixture suspect", suspect + 20), std::string::npos) << out;
    EXPECT_EQ(out.find("line alarm"), std::string::npos) << out;
    // Slot 3 stopped testing at its 4th board that failed RS485; the others went on.
    size_t slot3_failures = 0, others_after = 0;
    std::vector<json> before = runs_of(records);
    for (const json &r : before)
        slot3_failures += r["slot"] == "3" && failed(r, 1024);
    EXPECT_EQ(slot3_failures, 4u);
    ASSERT_TRUE(until([&] { return runs_of(records).size() >= before.size() + 14; }, 60s));
    for (size_t i = before.size(); i < runs_of(records).size(); ++i) {
        const json r = runs_of(records)[i];
        EXPECT_NE(r["slot"], "3") << r.dump();
        others_after += r["slot"] != "3";
        EXPECT_FALSE(failed(r, 1024)) << r.dump();
    }
    EXPECT_GE(others_after, 14u);

    // The hold survives a restart of the station: read back from the records, the slot's next
    // board waits again.
    kill(st.pid(), SIGTERM);
    EXPECT_NE(st.wait(20s), -1) << st.output();
    const std::string records2 = dir / "runs2.jsonl";
    std::unique_ptr<Process> second = station(records2);
    Process &st2 = *second;
    ASSERT_TRUE(until(
        [&] { return st2.output().find("slot 3: held by the fixture guard") != std::string::npos; },
        60s))
        << st2.output();
    EXPECT_EQ(st2.output().find("slot 3: testing"), std::string::npos) << st2.output();

    // The fixture mended, a golden board in slot 3: tested as a check, its pass releases it.
    kill(boards[2]->pid(), SIGTERM);
    boards[2]->wait(20s);
    std::filesystem::remove(broken);
    // The old board's last session may hold the address a moment longer: start again until
    // the golden one listens.
    for (int i = 0; i < 50; ++i) {
        boards[2] = sim(3, {"--prod-no", "GOLD1"}, dir);
        if (boards[2]->wait_for_output("listening on", 5s))
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(until(
        [&] {
            return st2.output().find("slot 3: released by a golden board's pass") !=
                   std::string::npos;
        },
        60s))
        << st2.output();
    EXPECT_NE(st2.output().find("slot 3: golden board passed"), std::string::npos);
    bool golden = false;
    for (const json &r : runs_of(records2))
        golden |= r["slot"] == "3" && r["board"]["prod_no"] == "GOLD1" && r["outcome"] == "pass";
    EXPECT_TRUE(golden);
    kill(st2.pid(), SIGTERM);
    EXPECT_NE(st2.wait(20s), -1) << st2.output();

    // The records: the golden board's run is a check, and every finding and act is there with
    // its evidence.
    std::string error;
    std::unique_ptr<station::Db> db = station::open_sqlite(dir / "records.db", false, &error);
    ASSERT_TRUE(db) << error;
    std::vector<station::RunRecord> runs;
    ASSERT_TRUE(station::load_runs(*db, {}, "GOLD1", &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].purpose, station::kPurposeGolden);
    std::vector<station::GuardRecord> events;
    ASSERT_TRUE(station::load_guard_events(*db, {}, "", &events, &error)) << error;
    std::vector<std::string> kinds;
    for (const station::GuardRecord &e : events) {
        EXPECT_EQ(e.slot, "3");
        kinds.push_back(station::guard_kind_name(e.kind));
    }
    // Events of the same millisecond come in either order.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"golden_pass", "hold", "release", "suspect"}));
    for (const station::GuardRecord &e : events) {
        if (e.kind == station::GuardKind::kSuspect) {
            EXPECT_EQ(e.test_code, 1024);
            EXPECT_EQ(e.slot_failures, 4);
            ASSERT_TRUE(e.score.has_value());
            EXPECT_LE(*e.score, 2e-5);
            EXPECT_NE(e.detail.find("check the fixture's pins"), std::string::npos);
        }
        if (e.kind == station::GuardKind::kRelease || e.kind == station::GuardKind::kGoldenPass) {
            EXPECT_EQ(e.run_id, runs[0].run_id);
        }
    }
}

}  // namespace

#endif
