// The line's records under faults, with real k5_sim boards and k5_station processes: the
// station killed at random moments, the record file's disk full, the file deleted or replaced
// under the line, the database server stopped in the middle of a line, two stations on one
// server, and databases that cannot be used.
#if defined(K5_SIM_PATH) && defined(K5_STATION_PATH)

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "records_support.h"
#include "station/line/link.h"
#include "station/records/db.h"
#include "station/records/store.h"
#include "tests/e2e/process.h"
#include "tests/support/private_network.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kSpeed = "40";
// A short plan: four quick tests of about half a second in all at this speed, none that judges
// elapsed time (a loaded machine can stretch the clock test's sleeps past its bounds).
const std::vector<std::string> kPlan = {"alarm1", "alarm2", "ircut-box", "sensor-reset"};

// A program whose output goes to a file; ended (by its id) when the object goes.
class Child : public k5e2e::Process {
public:
    Child(const std::vector<std::string> &argv, const std::string &log,
          const std::string &data_home = "", const std::string &cwd = "")
        : Process(argv, options(log, data_home, cwd)) {}

    void kill_now(int sig = SIGKILL) {
        if (wait(0ms) < 0)
            kill(pid(), sig);
        wait(10s);
    }
    // Waits until the output holds `lines` lines or the program ended.
    void wait_for_lines(size_t lines) {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const std::string &out = output();
            if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines ||
                wait(0ms) >= 0)
                return;
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    static k5e2e::ProcessOptions options(const std::string &log, const std::string &data_home,
                                         const std::string &cwd) {
        k5e2e::ProcessOptions o;
        o.output_file = log;
        o.working_dir = cwd;
        if (!data_home.empty())
            o.env.emplace_back("XDG_DATA_HOME", data_home);
        return o;
    }
};

using k5test::board_address;

// Eight simulated boards, listening.
std::vector<std::unique_ptr<Child>> start_boards(const k5rec::TempDir &dir, const std::string &tag,
                                                 int count = 8) {
    std::vector<std::unique_ptr<Child>> boards;
    for (int b = 1; b <= count; ++b) {
        boards.push_back(std::make_unique<Child>(
            std::vector<std::string>{K5_SIM_PATH, "--bind", board_address(b), "--speed", kSpeed,
                                     "--sd-dir", dir.path()},
            dir.file("sim-" + tag + "-" + std::to_string(b) + ".log")));
    }
    for (auto &b : boards) {
        const auto deadline = Clock::now() + 10s;
        while (b->output().find("listening on") == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_NE(b->output().find("listening on"), std::string::npos) << b->output();
    }
    return boards;
}

std::vector<std::string> station_args(const std::string &db, const std::string &name,
                                      const std::string &op, int first = 1, int count = 8) {
    std::vector<std::string> args = {
        K5_STATION_PATH, "--db", db,          "--station", name,         "--operator", op,
        "--time-scale",  kSpeed, "--silence", "60s",       "--no-prompt"};
    for (int b = first; b < first + count; ++b) {
        args.push_back("--board");
        args.push_back(board_address(b));
    }
    args.insert(args.end(), kPlan.begin(), kPlan.end());
    return args;
}

// The reports a board sent: the documents of its console that hold a result, but for the
// identity and the account of a failed test, which are no attempts.
int reports_sent(const std::string &console) {
    int n = 0;
    for (size_t at = console.find("<TestItem>"); at != std::string::npos;) {
        size_t next = console.find("<TestItem>", at + 1);
        const std::string doc = console.substr(at, next == std::string::npos ? next : next - at);
        if (doc.find("<Result>") != std::string::npos &&
            doc.find("<TestCode>32512</TestCode>") == std::string::npos &&
            doc.find("<TestCode>32513</TestCode>") == std::string::npos)
            ++n;
        at = next;
    }
    return n;
}

// The attempts the station showed as done for a slot: "slot N: CODE NAME  Pass ...".
int attempts_shown(const std::string &out, int slot) {
    std::istringstream in(out);
    std::string line;
    int n = 0;
    const std::string prefix = "slot " + std::to_string(slot) + ": ";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) &&
            (rest.find("  Pass") != std::string::npos || rest.find("  Fail") != std::string::npos))
            ++n;
    }
    return n;
}

std::unique_ptr<station::Db> sqlite(const std::string &path) {
    std::string error;
    auto db = station::open_sqlite(path, false, &error);
    EXPECT_TRUE(db) << error;
    return db;
}

TEST(LineFaults, StationKilledAtRandomMomentsKeepsEveryAttemptOnce) {
    k5rec::TempDir dir;
    const std::string db = dir.file("records.db");
    std::mt19937 random(20261221);
    constexpr int kRounds = 26;  // 8 boards each: 208 board runs
    struct Round {
        std::string op;
        std::map<int, int> sent, shown;
        std::string out;
        bool killed = false;
    };
    std::vector<Round> rounds;
    for (int r = 0; r < kRounds; ++r) {
        Round round;
        round.op = "round-" + std::to_string(r);
        auto boards = start_boards(dir, std::to_string(r));
        Child station(station_args(db, "line1", round.op),
                      dir.file("station-" + std::to_string(r) + ".log"));
        // The last round runs to its end; the others are killed after a random count of lines
        // and a few milliseconds more (or not at all, when the line ends first).
        if (r + 1 < kRounds) {
            station.wait_for_lines(std::uniform_int_distribution<int>(1, 90)(random));
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
            round.killed = station.wait(0ms) < 0;
            station.kill_now();
        }
        int status = station.wait(60s);
        if (!round.killed) {
            EXPECT_TRUE(status == 0 || status == 1) << round.op << " ended with " << status << "\n"
                                                    << station.output();
        }
        for (auto &b : boards)
            b->kill_now(SIGTERM);
        const std::string out = station.output();
        round.out = out;
        for (int b = 1; b <= 8; ++b) {
            round.sent[b] = reports_sent(boards[b - 1]->output());
            round.shown[b] = attempts_shown(out, b);
        }
        rounds.push_back(round);
    }

    auto records = sqlite(db);
    ASSERT_TRUE(records);
    int killed = 0, interrupted = 0;
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.op);
        killed += round.killed;
        for (int b = 1; b <= 8; ++b) {
            SCOPED_TRACE("board " + std::to_string(b));
            std::vector<station::DbRow> runs;
            ASSERT_TRUE(
                records->exec("SELECT run_id, outcome FROM runs WHERE operator_id = ? AND "
                              "address = ?",
                              {round.op, board_address(b)}, &runs));
            ASSERT_LE(runs.size(), 1u);
            std::vector<station::DbRow> attempts;
            if (!runs.empty()) {
                EXPECT_NE(*runs[0][1], "running");  // marked at the next start
                interrupted += *runs[0][1] == "interrupted";
                ASSERT_TRUE(
                    records->exec("SELECT position, attempt FROM attempts WHERE run_id = "
                                  "? ORDER BY position, attempt",
                                  {*runs[0][0]}, &attempts));
            }
            const int stored = static_cast<int>(attempts.size());
            // Every report at most once, and all that was shown: a kill loses only what was not
            // yet durable, which was never shown (the line does not wait for the disk before
            // its next command, so that may be more than the test in flight).
            EXPECT_LE(stored, round.sent.at(b));
            EXPECT_GE(stored, round.shown.at(b)) << round.out;
            for (int i = 0; i < stored; ++i)
                EXPECT_EQ(*attempts[i][0], std::to_string(i + 1));
            if (!round.killed) {
                ASSERT_EQ(runs.size(), 1u);
                EXPECT_EQ(stored, static_cast<int>(kPlan.size()));
            }
        }
    }
    EXPECT_GE(killed, 15);  // the seed kills most rounds
    EXPECT_GT(interrupted, 0);
    EXPECT_EQ(k5rec::count(*records, "SELECT COUNT(*) FROM runs WHERE outcome = 'running'"), 0);
}

// A small tmpfs at `dir`, in a mount namespace of this test process's own (its children see
// it too); unmounted when the object goes. Not permitted without root: then why() says so.
class PrivateTmpfs {
public:
    PrivateTmpfs(const std::string &dir, const char *options) : dir_(dir) {
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("k5-test", dir.c_str(), "tmpfs", 0, options) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~PrivateTmpfs() {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    const std::string &why() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

// A small ext4 file system on a loop device at `dir`, in a mount namespace of this test
// process's own, that can be made read-only under its users, as the kernel does on a disk
// error (errors=remount-ro). Unmounted when the object goes. Without root, or without loop
// devices or ext4, why() says what is missing.
class PrivateExt4 {
public:
    PrivateExt4(const std::string &dir, const std::string &image) : dir_(dir) {
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        const std::string make = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                 "' >/dev/null 2>&1 && mount -o loop,errors=remount-ro '" + image +
                                 "' '" + dir + "' 2>/dev/null";
        if (std::system(make.c_str()) != 0) {
            why_ = "cannot make and mount an ext4 file system on a loop device";
            return;
        }
        mounted_ = true;
        // The file system's name under /sys/fs/ext4 is its device's (loopN).
        std::istringstream mounts(k5rec::file_bytes("/proc/self/mounts"));
        std::string source, target, rest;
        while (mounts >> source >> target && std::getline(mounts, rest)) {
            if (target == dir)
                device_ = source.substr(source.rfind('/') + 1);
        }
        if (device_.empty())
            why_ = "the ext4 file system at " + dir + " is not among the mounts";
    }
    ~PrivateExt4() {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);  // its loop device goes with the last user
    }
    const std::string &why() const { return why_; }
    // What the kernel does on a disk error: the file system turns read-only at once.
    bool make_read_only() {
        std::ofstream trigger("/sys/fs/ext4/" + device_ + "/trigger_fs_error");
        trigger << "1\n";
        trigger.flush();
        return static_cast<bool>(trigger);
    }

private:
    std::string dir_;
    std::string why_;
    std::string device_;
    bool mounted_ = false;
};

// Writes to `path` until the file system is full.
void fill_up(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(65536, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // The last bytes that fit, to the byte.
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> files_in(const std::string &dir, const std::string &part) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).find(part) != std::string::npos)
                out.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return out;
}

// The record file fails in the middle of a line: the operator is told at once, the runs in
// flight go on, and every run ends up stored once the file writes again, or in the rescue file
// when the station ends before it does.
TEST(LineFaults, TheRecordFileFailingUnderALineLosesNoRun) {
    enum Fault { kFull, kFullForGood, kDeleted, kReplaced, kCopiedOver, kReadOnly };
    const struct {
        Fault fault;
        const char *name;
    } cases[] = {
        {kFull, "the disk full, then space again"},
        {kFullForGood, "the disk full to the end"},
        {kDeleted, "the file deleted"},
        {kReplaced, "the file replaced by another records file"},
        {kCopiedOver, "another records file copied over the file's bytes"},
        {kReadOnly, "the disk read-only for good"},
    };
    // A speed at which the line's four tests take a few seconds: the fault comes between them.
    const char *speed = "5";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        k5rec::TempDir dir;
        const std::string folder = dir.file("disk");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::unique_ptr<PrivateTmpfs> tmpfs;
        if (c.fault == kFull || c.fault == kFullForGood) {
            tmpfs = std::make_unique<PrivateTmpfs>(folder, "size=8m");
            if (!tmpfs->why().empty())
                GTEST_SKIP() << "a full disk needs a tmpfs in a mount namespace (root): "
                             << tmpfs->why();
        }
        std::unique_ptr<PrivateExt4> ext4;
        if (c.fault == kReadOnly) {
            ext4 = std::make_unique<PrivateExt4>(folder, dir.file("disk.img"));
            if (!ext4->why().empty()) {
                std::cout << "[ SKIPPED  ] " << c.name
                          << ": needs an ext4 loop device in a mount namespace (root): "
                          << ext4->why() << "\n";
                continue;
            }
        }
        const bool for_good = c.fault == kFullForGood || c.fault == kReadOnly;
        const std::string db = folder + "/records.db";
        std::vector<std::unique_ptr<Child>> boards;
        for (int b = 1; b <= 8; ++b)
            boards.push_back(std::make_unique<Child>(
                std::vector<std::string>{K5_SIM_PATH, "--bind", board_address(b), "--speed", speed,
                                         "--sd-dir", dir.path(), "--take-off", "10s"},
                dir.file("sim-" + std::to_string(b) + ".log")));
        for (auto &b : boards)
            ASSERT_TRUE(eventually([&] {
                return b->output().find("listening on") != std::string::npos;
            })) << b->output();
        std::vector<std::string> args = station_args(db, "line1", c.name);
        args[std::find(args.begin(), args.end(), "--time-scale") - args.begin() + 1] = speed;
        args.insert(args.begin() + 1, "--continuous");
        if (c.fault == kReadOnly) {
            // A slot whose board comes only once the records cannot be stored.
            args.push_back("--board");
            args.push_back(board_address(9));
        }
        // The working folder, where a rescue goes when the database's folder takes none.
        const std::string work = dir.file("work");
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        Child station(args, dir.file("station.log"), "", work);
        ASSERT_TRUE(eventually([&] { return attempts_shown(station.output(), 1) >= 1; }))
            << station.output();

        const std::string other = dir.file("other.db");
        switch (c.fault) {
            case kFull:
            case kFullForGood:
                fill_up(folder + "/filler");
                break;
            case kDeleted:
                ASSERT_EQ(unlink(db.c_str()), 0);
                break;
            case kReplaced:
            case kCopiedOver: {
                // The replacement holds a run of its own, which it keeps.
                {
                    station::StoreOptions o;
                    o.db = other;
                    o.station = "elsewhere";
                    o.for_line = false;
                    std::string error;
                    ASSERT_TRUE(station::open_store(o, &error)) << error;
                }
                {
                    auto o = sqlite(other);
                    ASSERT_TRUE(o);
                    ASSERT_TRUE(o->exec_script(
                        "INSERT OR IGNORE INTO stations VALUES ('elsewhere', 1, 1); INSERT INTO "
                        "runs "
                        "(run_id, station, address, start_ms, outcome) VALUES ('kept-run', "
                        "'elsewhere', 'replacement', 1, 'pass')"))
                        << o->error().message;
                }
                if (c.fault == kReplaced) {
                    ASSERT_EQ(rename(other.c_str(), db.c_str()), 0);
                } else {
                    const std::string bytes = k5rec::file_bytes(other);
                    const int fd = open(db.c_str(), O_WRONLY | O_TRUNC);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
                              static_cast<ssize_t>(bytes.size()));
                    close(fd);
                }
                break;
            }
            case kReadOnly:
                ASSERT_TRUE(ext4->make_read_only());
                break;
        }
        // The alarm, naming the cause, while the boards still test.
        ASSERT_TRUE(eventually(
            [&] { return station.output().find("RECORDS CANNOT BE STORED") != std::string::npos; },
            10s))
            << station.output();
        // A disk that turned read-only fails the commit in flight as an I/O error; the next try
        // of the file names it.
        const char *cause = c.fault == kDeleted      ? "was deleted"
                            : c.fault == kReplaced   ? "was replaced"
                            : c.fault == kCopiedOver ? "was written over"
                            : c.fault == kReadOnly   ? "readonly"
                                                     : "full";
        EXPECT_TRUE(
            eventually([&] { return station.output().find(cause) != std::string::npos; }, 10s))
            << station.output();
        if (c.fault == kFull) {
            ASSERT_EQ(unlink((folder + "/filler").c_str()), 0);
        }
        if (!for_good) {
            EXPECT_TRUE(eventually([&] {
                return station.output().find("records are stored again") != std::string::npos;
            })) << station.output();
        }
        // Each board's session ends with its run; then the line is ended.
        for (auto &b : boards)
            EXPECT_NE(b->wait(60s), -1);
        if (c.fault == kReadOnly) {
            // A board that comes while the records cannot be stored is not tested: its slot
            // says why.
            Child late(
                {K5_SIM_PATH, "--bind", board_address(9), "--speed", speed, "--sd-dir", dir.path()},
                dir.file("sim-9.log"));
            EXPECT_TRUE(eventually([&] {
                return station.output().find("slot 9: records unavailable") != std::string::npos;
            })) << station.output();
        }
        station.kill_now(SIGTERM);
        const int status = station.wait(30s);

        // Every board's run, closed, with its four attempts: in the file, in what was saved of
        // the replaced file, or in the rescue file.
        std::map<std::string, int> found;  // address: attempts of its closed run
        auto take_db = [&](const std::string &path) {
            auto records = sqlite(path);
            ASSERT_TRUE(records);
            std::vector<station::DbRow> rows;
            ASSERT_TRUE(records->exec(
                "SELECT r.address, (SELECT COUNT(*) FROM attempts a WHERE a.run_id = r.run_id) "
                "FROM runs r WHERE r.outcome = 'pass'",
                {}, &rows));
            for (const auto &row : rows)
                found[*row[0]] = std::max(found[*row[0]], std::stoi(*row[1]));
        };
        take_db(db);
        for (const std::string &saved : files_in(folder, ".replaced-"))
            take_db(saved);
        std::vector<std::string> rescued = files_in(folder, ".rescue-");
        for (const std::string &file : files_in(work, ".rescue-"))
            rescued.push_back(file);
        for (const std::string &file : rescued) {
            std::istringstream lines(k5rec::file_bytes(file));
            std::string line;
            while (std::getline(lines, line)) {
                nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
                ASSERT_TRUE(r.is_object()) << line;
                EXPECT_EQ(r.value("outcome", ""), "pass") << line;
                const std::string a = r["board"].value("address", "");
                found[a] = std::max(found[a], static_cast<int>(r["attempts"].size()));
            }
        }
        for (int b = 1; b <= 8; ++b)
            EXPECT_EQ(found[board_address(b)], static_cast<int>(kPlan.size()))
                << board_address(b) << "\n"
                << station.output();
        if (for_good) {
            EXPECT_EQ(status, 4) << station.output();
            ASSERT_EQ(rescued.size(), 1u) << station.output();
            EXPECT_NE(station.output().find("rescued to " + rescued[0]), std::string::npos)
                << station.output();
        } else {
            EXPECT_EQ(status, 0) << station.output();
            EXPECT_TRUE(rescued.empty()) << station.output();
        }
        if (c.fault == kReplaced || c.fault == kCopiedOver) {
            EXPECT_EQ(files_in(folder, ".replaced-").size(), 1u);
            // The replacement whole: its own run beside the line's later ones, no page of the
            // old file's log in it.
            auto records = sqlite(db);
            ASSERT_TRUE(records);
            EXPECT_EQ(records->query_int("SELECT COUNT(*) FROM runs WHERE run_id = 'kept-run'", {}),
                      1);
            std::vector<station::DbRow> rows;
            ASSERT_TRUE(records->exec("PRAGMA integrity_check", {}, &rows));
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0][0].value_or(""), "ok");
        }
    }
}

// A process's peak resident memory in KiB, from /proc (VmHWM).
long peak_kib(pid_t pid) {
    std::istringstream status(k5rec::file_bytes("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// A hostile board: between its answers it sends thousands of heartbeats of nearly 64 KiB each
// (about 150 MiB in all). The station keeps a few of them, stays small and stores at most a
// little of them: the run's frames are bounded, the rest only counted. The station's limits stay
// unscaled: nothing here waits for them, and a sanitized build needs more than a scaled second
// to take in one answer's 50 MB.
TEST(LineFaults, ABoardOfHugeHeartbeatsLeavesTheStationAndItsRecordsSmall) {
    k5rec::TempDir dir;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    const std::string db = dir.file("records.db");
    Child station({K5_STATION_PATH, "--db", db, "--host", "127.0.0.1", "--port", port, "--station",
                   "st", "alarm1", "rtc"},
                  dir.file("station.log"));
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);
    struct Closer {
        int &fd;
        ~Closer() {
            if (fd >= 0)
                close(fd);
        }
    } closer{fd};
    const std::string decl = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n";
    const std::string huge =
        station::encode_frame(decl + "<TestItem>\r\n<TestCode>255</TestCode>\r\n<TestContext>" +
                              std::string(65000, 'h') + "</TestContext>\r\n</TestItem>\r\n");
    auto report = [&](int code) {
        return station::encode_frame(decl + "<TestItem>\r\n<TestCode>" + std::to_string(code) +
                                     "</TestCode>\r\n<TestName>t</TestName>\r\n<Result>\r\n"
                                     "<ResultItem>\r\n<Name>r</Name>\r\n<Value>Pass</Value>\r\n"
                                     "</ResultItem>\r\n</Result>\r\n</TestItem>\r\n");
    };
    auto send_all = [&](const std::string &bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    // The station's next command, by its code.
    std::string in;
    auto next_code = [&]() {
        for (;;) {
            size_t at = in.find("<TestCode>");
            size_t end = in.find("</TestCode>", at);
            if (at != std::string::npos && end != std::string::npos) {
                const int code = std::stoi(in.substr(at + 10, end - at - 10));
                in.erase(0, end);
                return code;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                return -1;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return -1;
            in.append(buf, static_cast<size_t>(n));
        }
    };
    ASSERT_TRUE(send_all(huge));  // its greeting
    for (int code : {32512, 513, 1536}) {
        ASSERT_EQ(next_code(), code);
        for (int i = 0; i < 800; ++i)
            ASSERT_TRUE(send_all(huge));
        ASSERT_TRUE(send_all(report(code)));
    }
    ASSERT_TRUE(eventually([&] { return attempts_shown(station.output(), 1) == 2; }))
        << station.output();
    const long peak = peak_kib(station.pid());
    close(fd);
    fd = -1;
    station.wait(30s);
    EXPECT_GT(peak, 0);
#ifndef K5_SANITIZED
    EXPECT_LT(peak, 40 * 1024) << "peak resident memory in KiB";
#endif
    std::printf("station peak resident memory: %ld KiB\n", peak);
    auto records = sqlite(db);
    ASSERT_TRUE(records);
    EXPECT_LE(k5rec::count(*records, "SELECT SUM(LENGTH(bytes)) FROM frames"), 256 * 1024);
    EXPECT_GE(k5rec::count(*records, "SELECT frames_not_kept FROM runs"), 3 * 800 + 1 - 8);
    EXPECT_LE(
        k5rec::count(*records, "PRAGMA page_count") * k5rec::count(*records, "PRAGMA page_size"),
        1024 * 1024 + 256 * 1024);  // at most 1 MiB above an empty database
}

class ServerLine : public ::testing::Test {
protected:
    // k5_station records … on the URL; its output.
    std::string records_command(const std::string &url, std::vector<std::string> args,
                                int *status) {
        std::vector<std::string> argv = {K5_STATION_PATH, "--db",   url,
                                         "--station",     "reader", "records"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv, dir_.file("records.log"), dir_.file("data"));
        *status = c.wait(60s);
        return c.output();
    }
    k5rec::TempDir dir_;
};

TEST_F(ServerLine, ServerStoppedInTheMiddleOfALineGetsEveryAttemptOnceInOrder) {
    k5rec::PrivateCluster cluster;
    ASSERT_TRUE(cluster.start());
    const std::string url = k5rec::pg_url(cluster.socket_dir(), "postgres");
    {
        auto boards = start_boards(dir_, "a");
        Child station(station_args(url, "line1", "first"), dir_.file("station-a.log"),
                      dir_.file("data"));
        station.wait_for_lines(30);  // some attempts have gone to the server
        ASSERT_TRUE(cluster.stop());
        // The line goes on without the server and ends while it is still down.
        EXPECT_EQ(station.wait(60s), 0) << station.output();
    }
    {
        auto boards = start_boards(dir_, "b");
        Child station(station_args(url, "line1", "second"), dir_.file("station-b.log"),
                      dir_.file("data"));
        EXPECT_EQ(station.wait(60s), 0) << station.output();
        EXPECT_NE(station.output().find("the records wait in the local spool"), std::string::npos)
            << station.output();
    }
    int status = 0;
    std::string out = records_command(url, {"status", "--json"}, &status);
    EXPECT_EQ(status, 0) << out;
    nlohmann::json down = nlohmann::json::parse(out, nullptr, false);
    EXPECT_GT(down.value("backlog", 0), 0) << out;
    ASSERT_EQ(down["stations"].size(), 1u) << out;
    EXPECT_EQ(down["stations"][0].value("last_error", "").rfind("database server:", 0), 0u) << out;

    ASSERT_TRUE(cluster.start());
    // A query only reads: the backlog waits for the station's next line, which sends it.
    out = records_command(url, {"status", "--json"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false).value("backlog", -1),
              down.value("backlog", 0))
        << out;
    {
        auto boards = start_boards(dir_, "c", 1);
        Child station(station_args(url, "line1", "third", 1, 1), dir_.file("station-c.log"),
                      dir_.file("data"));
        EXPECT_EQ(station.wait(60s), 0) << station.output();
    }
    out = records_command(url, {"status", "--json"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false).value("backlog", -1), 0) << out;

    auto db = k5rec::connect(url);
    ASSERT_TRUE(db);
    EXPECT_EQ(k5rec::count(*db, "SELECT COUNT(*) FROM runs WHERE outcome = 'pass'"), 17);
    EXPECT_EQ(k5rec::count(*db, "SELECT COUNT(*) FROM attempts"), 17 * 4);
    EXPECT_EQ(k5rec::count(*db, "SELECT COUNT(DISTINCT board_key) FROM runs"), 8);
    // In order: within each run, no attempt reached the server before an earlier one.
    EXPECT_EQ(k5rec::count(*db,
                           "SELECT COUNT(*) FROM attempts a JOIN attempts b ON a.run_id = "
                           "b.run_id AND a.position < b.position WHERE "
                           "a.xmin::text::bigint > b.xmin::text::bigint"),
              0);
    out = records_command(url, {"yield", "--json"}, &status);
    EXPECT_EQ(status, 0) << out;
    nlohmann::json yield = nlohmann::json::parse(out, nullptr, false);
    EXPECT_EQ(yield.value("boards", 0), 8) << out;
    EXPECT_EQ(yield.value("runs", 0), 17) << out;
    // Per board: each of the eight passed its first run, and was tested twice.
    EXPECT_EQ(yield.value("first_pass", 0), 8) << out;
    EXPECT_EQ(yield.value("retested", 0), 8) << out;
    EXPECT_EQ(yield.value("run_pass_rate", 0.0), 1.0) << out;
}

TEST_F(ServerLine, TwoStationsWriteToOneServerAtOnce) {
    const std::string url = k5rec::fresh_pg_database();
    auto boards = start_boards(dir_, "x");
    Child a(station_args(url, "east", "op", 1, 4), dir_.file("east.log"), dir_.file("data"));
    Child b(station_args(url, "west", "op", 5, 4), dir_.file("west.log"), dir_.file("data"));
    EXPECT_EQ(a.wait(60s), 0) << a.output();
    EXPECT_EQ(b.wait(60s), 0) << b.output();
    int status = 0;
    std::string out = records_command(url, {"status", "--json"}, &status);
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false).value("backlog", -1), 0) << out;
    auto db = k5rec::connect(url);
    ASSERT_TRUE(db);
    for (const auto &[station, first] : std::map<std::string, int>{{"east", 1}, {"west", 5}}) {
        SCOPED_TRACE(station);
        std::vector<station::DbRow> runs;
        ASSERT_TRUE(
            db->exec("SELECT r.address, r.prod_no, (SELECT COUNT(*) FROM attempts a WHERE "
                     "a.run_id = r.run_id) FROM runs r WHERE r.station = ? ORDER BY "
                     "r.address",
                     {station}, &runs));
        ASSERT_EQ(runs.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(*runs[i][0], board_address(first + i));
            EXPECT_EQ(*runs[i][2], std::to_string(kPlan.size()));
        }
    }
    EXPECT_EQ(k5rec::count(*db, "SELECT COUNT(DISTINCT prod_no) FROM runs"), 8);
}

// The JSON Lines file on a disk that is full from the start: the line is not held up, its runs
// are in the database, and the station's end names the file and the cause.
TEST(LineFaults, ARecordsFileThatCannotBeWrittenIsToldAtTheEnd) {
    k5rec::TempDir dir;
    const std::string folder = dir.file("disk");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    PrivateTmpfs tmpfs(folder, "size=1m");
    if (!tmpfs.why().empty())
        GTEST_SKIP() << "a full disk needs a tmpfs in a mount namespace (root): " << tmpfs.why();
    fill_up(folder + "/filler");
    auto boards = start_boards(dir, "full", 2);
    const std::string db = dir.file("records.db"), records = folder + "/runs.jsonl";
    std::vector<std::string> args = station_args(db, "files", "op", 1, 2);
    args.insert(args.begin() + 1, {"--records", records});
    Child station(args, dir.file("station.log"));
    EXPECT_EQ(station.wait(60s), 0) << station.output();
    const std::string out = station.output();
    EXPECT_NE(out.find("k5_station: " + records + ": cannot write '" + records +
                       "': No space left on device"),
              std::string::npos)
        << out;
    auto store = sqlite(db);
    EXPECT_EQ(k5rec::count(*store, "SELECT COUNT(*) FROM runs WHERE outcome = 'pass'"), 2);
}

TEST(LineBadDatabase, TheStationRefusesBeforeAnyBoardIsTouched) {
    k5rec::TempDir dir;
    const std::string not_db = dir.file("notes.txt");
    k5rec::write_file(not_db, "shopping list\n");
    const std::string read_only = dir.file("ro.db");
    {
        station::StoreOptions o;
        o.db = read_only;
        o.station = "st";
        o.for_line = false;
        std::string error;
        ASSERT_TRUE(station::open_store(o, &error)) << error;
    }
    chmod(read_only.c_str(), 0444);
    const std::string pg = k5rec::pg_socket_dir();
    const struct {
        std::string db;
        const char *message;
    } cases[] = {
        {not_db, "is not an SQLite database"},
        {read_only, "is read-only"},
        {"postgresql://k5_login:wrong-pw-4711@/postgres?host=" + pg, "refused"},
        {"postgresql:///k5_never_made?user=postgres&host=" + pg, "createdb k5_never_made"},
        {"postgresql://k5_login:wrong-pw-4711@/postgres?host=" + pg + "&bad=1",
         "malformed database URL"},
        {"postgres://u:wrong-pw-4711@@h:x/db", "malformed database URL"},
        {"postgres://u:wrong-pw-4711@h:x/db", "malformed database URL"},
        {"postgresql://u:wrong-pw-4711@h:99999/db", "malformed database URL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string before = k5rec::file_bytes(c.db);
        // No board listens: a station that went on would report it unreachable (3).
        Child station({K5_STATION_PATH, "--db", c.db, "--board", "127.0.1.1", "alarm1"},
                      dir.file("station.log"), dir.file("data"));
        EXPECT_EQ(station.wait(30s), 2);
        const std::string out = station.output();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("wrong-pw-4711"), std::string::npos) << out;
        EXPECT_EQ(out.find("127.0.1.1"), std::string::npos) << out;
        EXPECT_EQ(k5rec::file_bytes(c.db), before);
    }
}

}  // namespace

#endif
