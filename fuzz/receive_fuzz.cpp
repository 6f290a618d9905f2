// Arbitrary bytes from the test station, then silence up to the idle limit (a day later, an
// orderly close): the session's receive and dispatch on virtual time and the simulated board. Every
// routine reached runs to its end; none may crash, leave a descriptor open or a file system
// mounted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "board/board_test.h"
#include "common/k5_server.h"
#include "sim/rtc_model.h"
#include "sim/uart_model.h"
#include "sim/weskio_model.h"
#include "tests/support/virtual_os.h"

namespace {

// Commands per input; each one may run a routine of some virtual seconds.
constexpr int kMaxCommands = 64;

void session() {
    // Exactly the size of the server's own buffer, so that any overrun is caught.
    unsigned char acRecvBuf[K5_MAX_CMD_LEN + 1] = {};
    for (int commands = 0; commands < kMaxCommands;) {
        const int len = recv_client_operation(acRecvBuf);
        if (len == -1)
            return;
        if (len == -2)
            continue;
        if (len < 0 || len > K5_MAX_CMD_LEN) {
            std::fprintf(stderr, "recv_client_operation gave %d\n", len);
            std::abort();
        }
        ++commands;
        if (process_client_operation(acRecvBuf, len) == 2)
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    k5test::VirtualOs os;
    k5test::VirtualOs::Installed installed(os);
    sim::SimBoard &board = os.board();
    board.attach("/dev/weskio", sim::WeskioModel::factory_fixture(board.clock()));
    board.attach("/dev/uart1", std::make_shared<sim::UartModel>());
    board.attach("/dev/rtc", std::make_shared<sim::RtcModel>(board.clock()));

    os.station_send(0, std::string(reinterpret_cast<const char *>(data), size));
    os.station_close(24 * 3600 * k5test::kSecond);
    g_iSockClient = os.connect_station();
    reset_g_iTimeCount();
    gpio_pin_cfg();

    session();

    if (board.open_count() != 0 || !board.mounts().empty()) {
        std::fprintf(stderr, "left open: %zu descriptors, %zu mounts\n", board.open_count(),
                     board.mounts().size());
        std::abort();
    }
    g_iSockClient = -1;
    return 0;
}
