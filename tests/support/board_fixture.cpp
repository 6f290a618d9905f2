/*
 * Puts a test on a board whose station is already connected, then checks at the end that the
 * routine closed its descriptors and unmounted its file systems.
 */
#include "tests/support/board_fixture.h"

#include "board/board_test.h"
#include "common/k5_server.h"

namespace k5test {

BoardFixture::BoardFixture() {
    g_iSockClient = os.connect_station();
    gpio_pin_cfg();
}

BoardFixture::~BoardFixture() {
    EXPECT_EQ(os.board().open_count(), 0u) << "a descriptor was left open";
    EXPECT_TRUE(os.board().mounts().empty()) << "a file system was left mounted";
    g_iSockClient = -1;
}

std::string BoardFixture::commentary(const std::string &marker) const {
    std::string out = os.out();
    size_t from = 0;
    for (const auto &frame : os.frames()) {
        // The echo is the document plus a newline. Searching on from the last replacement pairs
        // repeated documents with their echoes in order; a frame without an echo is skipped.
        const std::string echo = frame.text + "\n";
        size_t at = out.find(echo, from);
        if (at == std::string::npos) continue;
        out.replace(at, echo.size(), marker);
        from = at;
    }
    return out;
}

Report BoardFixture::only_report() const {
    auto all = reports();
    EXPECT_EQ(all.size(), 1u) << "reports sent: " << all.size();
    return all.empty() ? Report{} : all.front();
}

}  // namespace k5test
