// The factory test fixture on the simulated board: every device the tests use, wired so that
// every test but the keys passes (nobody presses them unless key samples are given), and the
// faults a test-station developer wants to see.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/rtc_model.h"
#include "sim/sdcard_model.h"
#include "sim/sim_board.h"
#include "sim/uart_model.h"
#include "sim/weskio_model.h"

namespace sim {

// The identifying fields of the parameter block; a field not given takes its default.
struct IdentitySetup {
    using Mac = std::array<uint8_t, 6>;
    std::optional<Mac> mac[2];
    std::optional<std::string> prod_no;    // at most 9 bytes
    std::optional<std::string> prod_date;  // at most 8 bytes
    std::optional<std::string> model;      // at most 64 bytes
    // 0: the board of this address; n: the n-th board put in its place since (k5_sim --again
    // DELAY), whose default MACs and production number are stepped.
    unsigned generation = 0;
};

// Where a simulated board listens: IPv4 address in network order, and port.
struct Endpoint {
    in_addr_t address = htonl(INADDR_LOOPBACK);
    uint16_t port = 36001;
};

// Writes the identity into the block. The defaults are a function of the endpoint, so that the
// boards of a simulated line differ and the same board started again keeps its identity:
// MAC 02:A2:A3:A4:PH:PL and 06:A2:A3:A4:PH:PL (locally administered; A2-A4 the address's last
// three bytes, PH PL the port), production number "K" and eight hexadecimal digits of the
// address's last two bytes and the port, date 20260101, model "K5-SIM A.B.C.D:PORT".
// The n-th board put in its place (generation n) has the MACs' first byte stepped by 8·n
// (02, 0A, 12, … and 06, 0E, 16, …; they repeat after 32 boards) and the production number
// "N" and eight base-36 digits of the address's last two bytes, the port and n (repeating
// after 650 boards): no board of one address ever has another address's identity.
void fill_identity(boot_parms &parms, const IdentitySetup &setup, const Endpoint &endpoint);

struct FixtureSetup {
    // Devices left out of the board.
    bool no_weskio = false;
    bool no_uart = false;
    bool no_rtc = false;
    bool no_sdcard = false;

    std::map<int, uint32_t> stuck_alarm_in;  // channel (1 or 2) -> level
    std::optional<uint32_t> stuck_reset;     // the sensor reset line
    enum class Rs485 { kLoopback, kSilent, kGarbled } rs485 = Rs485::kLoopback;
    bool sd_full = false;      // less free space than the test needs
    bool sd_zeros = false;     // the card reads back zeros
    bool rtc_stopped = false;  // the clock stands still
    // Levels the key line gives, one per read, from the start of every test that opens the
    // I/O driver; afterwards it reads idle (1).
    std::vector<uint32_t> key_samples;
    std::vector<unsigned long> failing_requests;  // I/O driver requests that always fail
    uint32_t dev_type = 0;                        // device-type code of the parameter block
    IdentitySetup identity;
    // The board's endpoint for the default identity, asked when the driver is first opened
    // (the simulator knows its port only once a station has connected); null: the default.
    std::function<Endpoint()> endpoint;
    bool no_board_info = false;  // the identity code answered as unknown, as by an older server
    // While a file of this name exists, the RS485 line is silent (the fixture's loopback come
    // loose in a running slot); looked at each time a test opens the UART. Empty: none.
    std::string rs485_fault_file;
};

// The tests whose failure the fixture can bring about on its own, by its short name and code:
// alarm1 and alarm2 (the input stuck), rs485 (silent), rtc (stopped), sensor-reset (stuck),
// sd (reads zeros).
struct FailableTest {
    const char *name;
    int code;
};
const std::vector<FailableTest> &failable_tests();
// Makes the fixture fail the test of `code` (one of failable_tests); false for another code.
bool make_fail(FixtureSetup &setup, int code);

// The names of the I/O driver's requests, for --fail-request: set-value, get-value, dir-in,
// dir-out, day, night, parms.
struct RequestName {
    const char *name;
    unsigned long code;
};
const std::vector<RequestName> &request_names();
// The request of a name; false for an unknown one.
bool find_request(const std::string &name, unsigned long *code);

// The SD card's size on the simulator: small, as the test writes 10 MiB per run.
constexpr uint64_t kSdTotalBytes = 64 * SdCardModel::kMiB;
constexpr uint64_t kSdFreeBytes = 48 * SdCardModel::kMiB;
constexpr uint64_t kSdFullFreeBytes = 4 * SdCardModel::kMiB;

class Fixture {
public:
    // Attaches the devices to the board.
    Fixture(SimBoard &board, const FixtureSetup &setup);

    std::shared_ptr<WeskioModel> weskio;  // null when left out, like the others
    std::shared_ptr<UartModel> uart;
    std::shared_ptr<RtcModel> rtc;
    std::shared_ptr<SdCardModel> sdcard;
    std::string sd_node;  // where the card sits: the node the device type selects

    // One line that says what the board has and what is wrong with it.
    std::string describe() const;

private:
    FixtureSetup setup_;
};

}  // namespace sim
