// Arbitrary bytes from the test station, then silence up to the idle limit (a day later, an
// orderly close): the server's whole session, its receive loop and the dispatcher, on virtual
// time and the simulated board. Every routine reached runs to its end; none may crash, leave a
// descriptor open or a file system mounted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/k5_server.h"
#include "sim/rtc_model.h"
#include "sim/uart_model.h"
#include "sim/weskio_model.h"
#include "tests/support/virtual_os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    k5test::VirtualOs os;
    k5test::VirtualOs::Installed installed(os);
    sim::SimBoard &board = os.board();
    board.attach("/dev/weskio", sim::WeskioModel::factory_fixture(board.clock()));
    board.attach("/dev/uart1", std::make_shared<sim::UartModel>());
    board.attach("/dev/rtc", std::make_shared<sim::RtcModel>(board.clock()));

    os.station_send(0, std::string(reinterpret_cast<const char *>(data), size));
    os.station_close(24 * 3600 * k5test::kSecond);

    k5_server_main();
    // The heartbeat thread ends before the station's descriptor is forgotten.
    os.stop_threads();
    g_iSockClient = -1;

    if (board.open_count() != 0 || !board.mounts().empty()) {
        std::fprintf(stderr, "left open: %zu descriptors, %zu mounts\n", board.open_count(),
                     board.mounts().size());
        std::abort();
    }
    return 0;
}
