// Input that another thread can stop, fed through a pipe as a scanner's lines would come.
#include "station/os/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "station/os/files.h"

namespace station::os {
namespace {

struct Pipe {
    int in = -1, out = -1;
    Pipe() { EXPECT_TRUE(input_pipe(&in, &out)); }
    ~Pipe() {
        close_out();
        if (in >= 0)
            close_descriptor(in);
    }
    void close_out() {
        if (out >= 0)
            close_descriptor(out);
        out = -1;
    }
};

std::string read_some(StoppableInput &input) {
    char buf[64];
    const std::ptrdiff_t n = input.read(buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
}

TEST(OsConsole, InputComesAsWrittenThenEnds) {
    Pipe p;
    StoppableInput input(p.in);
    ASSERT_TRUE(input.ok());
    ASSERT_TRUE(write_all(p.out, "SN01\r\n", 6));
    std::string got;
    while (got.size() < 6)
        got += read_some(input);
    EXPECT_EQ(got, "SN01\r\n");
    // Bytes the console would mangle in a text mode come through as they are.
    const std::string bytes("\x1a\n\xe6\xb5\x8b\x00", 6);
    ASSERT_TRUE(write_all(p.out, bytes.data(), bytes.size()));
    got.clear();
    while (got.size() < bytes.size())
        got += read_some(input);
    EXPECT_EQ(got, bytes);
    p.close_out();
    EXPECT_EQ(read_some(input), "<0>");
}

TEST(OsConsole, AStopEndsAWaitingReadAndEveryLaterOne) {
    Pipe p;  // its writer stays open: the read would wait for ever
    StoppableInput input(p.in);
    ASSERT_TRUE(input.ok());
    std::string got;
    std::thread reader([&] { got = read_some(input); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    input.stop();
    reader.join();
    EXPECT_EQ(got, "<-1>");
    ASSERT_TRUE(write_all(p.out, "late\n", 5));
    EXPECT_EQ(read_some(input), "<-1>");
}

TEST(OsConsole, APipeIsNoTerminal) {
    Pipe p;
    EXPECT_FALSE(is_terminal(p.in));
    EXPECT_FALSE(is_terminal(p.out));
}

}  // namespace
}  // namespace station::os
