// The files k5_station is given by name: whatever they are (a directory, a FIFO, a device, a
// file too large), the station says what is wrong and exits 2 at once, before it connects to
// any board, and leaves them as they were.
#if defined(K5_STATION_PATH)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using k5e2e::Process;

namespace {

using k5test::TempDir;

bool is_fifo(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(StationFiles, WhatIsNoFileStopsTheStationBeforeAnyBoard) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // One byte above the limit of 4 MiB, of comments: well-formed but too large.
    std::ofstream(dir / "big.toml") << std::string((4 << 20) - 1, '#') << "\n\n";
    std::ofstream(dir / "line.toml") << "[[slot]]\nid = \"1\"\nhost = \"127.0.0.1\"\n"
                                        "plan = \"fifo.toml\"\n";

    // A board that would see any connection the station made.
    uint16_t port = 0;
    const int board = k5e2e::loopback_listener(&port);
    ASSERT_GE(board, 0);
    ASSERT_EQ(::fcntl(board, F_SETFL, O_NONBLOCK), 0);
    const std::vector<std::string> on_board = {"--board", "127.0.0.1:" + std::to_string(port)};
    const std::string fifo = dir / "fifo.toml";

    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool with_board = true;
    };
    const std::vector<Case> cases = {
        // What the station reads.
        {{"--plan", dir / "folder/"}, "folder/: not a regular file (a directory)"},
        {{"--plan", "/dev/zero"}, "/dev/zero: not a regular file (a character device)"},
        {{"--plan", fifo}, "fifo.toml: not a regular file (a FIFO)"},
        {{"--plan", dir / "big.toml"}, "big.toml: larger than 4 MiB"},
        {{"--line", fifo}, "fifo.toml: not a regular file (a FIFO)", false},
        {{"--line", dir / "line.toml"}, "fifo.toml: not a regular file (a FIFO)", false},
        {{"--config", "/dev/zero"}, "configuration file /dev/zero: not a regular file"},
        {{"--config", fifo}, "configuration file " + fifo + ": not a regular file (a FIFO)"},
        {{"--config=" + dir / "folder"}, "not a regular file (a directory)"},
        {{"--web", "127.0.0.1:0", "--web-token-file", fifo}, "not a regular file (a FIFO)"},
        // What it writes.
        {{"--records", fifo}, "not a regular file (a FIFO)"},
        {{"--records", dir / "folder"}, "not a regular file (a directory)"},
        {{"--records", dir / "none/records.jsonl"}, "cannot create it"},
        {{"--junit", fifo}, "not a regular file (a FIFO)"},
        {{"--junit", dir / "folder"}, "not a regular file (a directory)"},
        {{"--db", fifo}, "is not a file"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {K5_STATION_PATH, "--no-prompt"};
        if (c.with_board)
            argv.insert(argv.end(), on_board.begin(), on_board.end());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        Process p(argv);
        EXPECT_EQ(p.wait(20s), 2) << p.output();
        EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
        const int touched = ::accept4(board, nullptr, nullptr, SOCK_NONBLOCK);
        EXPECT_LT(touched, 0) << "the station connected to the board";
        if (touched >= 0)
            ::close(touched);
        EXPECT_TRUE(is_fifo(fifo)) << "the FIFO was replaced";
    }
    ::close(board);
}

}  // namespace

#endif
