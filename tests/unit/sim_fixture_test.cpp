// The simulator's board fixture over a long session: each device keeps the log of the current
// test only, so that a simulator's memory stays flat over thousands of tests.
#include <gtest/gtest.h>

#include "board/board_test.h"
#include "sim/fixture.h"
#include "tests/support/board_fixture.h"

using namespace k5test;

namespace {

class SimFixtureTest : public BoardFixture {
protected:
    // Set up on the board of the base class's os, which already exists because base classes are
    // constructed first.
    sim::Fixture fixture{os.board(), sim::FixtureSetup{}};
};

TEST_F(SimFixtureTest, EachDeviceKeepsOnlyTheCurrentTestsLog) {
    struct Sizes {
        size_t card, uart, requests, opens, commands;
        bool operator==(const Sizes &o) const {
            return card == o.card && uart == o.uart && requests == o.requests && opens == o.opens &&
                   commands == o.commands;
        }
    };
    // Reads the logs anew at each call, so the same lambda gives the baseline and the later state.
    auto sizes = [&] {
        return Sizes{fixture.sdcard->events().size(), fixture.uart->events().size(),
                     fixture.weskio->requests().size(), fixture.weskio->open_flags().size(),
                     os.board().commands().size()};
    };
    auto one_of_each = [] {
        sd_card_test();
        rs485_test();
    };
    one_of_each();
    const Sizes first = sizes();
    // Guards against a hollow comparison: logs that stayed empty would also be equal after every
    // round.
    EXPECT_GT(first.card, 0u);
    EXPECT_GT(first.uart, 0u);
    EXPECT_GT(first.commands, 0u);
    // Three more rounds of the same two tests. Logs that piled up would now be about four times
    // the first sizes.
    for (int i = 0; i < 3; ++i)
        one_of_each();
    EXPECT_TRUE(sizes() == first) << "card " << sizes().card << ", uart " << sizes().uart
                                  << ", requests " << sizes().requests << ", opens "
                                  << sizes().opens << ", commands " << sizes().commands;
    // Tests that broke off early could leave equal logs too, so each report must also say Pass.
    for (const auto &r : reports())
        EXPECT_EQ(r.values, std::vector<std::string>{"Pass"}) << r.code;
}

}  // namespace
