/*
 * Turns a FixtureSetup into devices on a simulated board. The Fixture constructor makes a model
 * for each device not left out, sets its faults, and attaches it under its node path; the driver,
 * UART and card go behind a wrapper node that prepares the shared model when a test comes to use
 * it. The pointers in Fixture refer to those same models, so whoever holds the Fixture sees what
 * the tests did to them. The identity is not written at construction but at the driver's first
 * open, when the endpoint can be asked for. The name tables and make_fail work on a setup before a
 * Fixture is built from it.
 */
#include "sim/fixture.h"

#include <sys/stat.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/wesklib.h"
#include "common/test_codes.h"

namespace sim {
namespace {

// The devices as the board sees them. The models log every call, for the tests that read
// them; here nobody does, and a simulator runs for days: each device forgets its log when a
// test starts using it (an open, for the card its mount), so only the current test's is kept.

// The I/O driver. Every open also starts the key samples afresh, so each key test sees the
// whole list.
class FixtureWeskio : public Node {
public:
    FixtureWeskio(std::shared_ptr<WeskioModel> model, std::vector<uint32_t> key_samples,
                  IdentitySetup identity, std::function<Endpoint()> endpoint)
        : model_(std::move(model)),
          key_samples_(std::move(key_samples)),
          identity_(std::move(identity)),
          endpoint_(std::move(endpoint)) {}

    std::unique_ptr<OpenFile> open(int flags) override {
        // Reads the block, fills in the identity and puts it back, so that fields fill_identity
        // does not touch, such as the device type, keep what the constructor gave them. Later
        // opens skip this, so the endpoint is asked once and the identity stays put for the life
        // of the node.
        if (!identity_written_) {
            boot_parms parms = model_->parms();
            fill_identity(parms, identity_, endpoint_ ? endpoint_() : Endpoint{});
            model_->set_boot_parms(parms);
            identity_written_ = true;
        }
        model_->clear_requests();
        model_->clear_open_flags();
        // Without samples nothing is scripted and the key line is left as the model has it.
        if (!key_samples_.empty())
            model_->script(WeskioModel::kKeys, key_samples_);
        return model_->open(flags);
    }

private:
    std::shared_ptr<WeskioModel> model_;
    std::vector<uint32_t> key_samples_;
    IdentitySetup identity_;
    std::function<Endpoint()> endpoint_;
    bool identity_written_ = false;  // opens come from the server's main thread only
};

// The RS485 UART; the shell command that switches the line is part of the same test.
class FixtureUart : public Node {
public:
    FixtureUart(std::shared_ptr<UartModel> model, SimBoard &board, UartModel::Reply reply,
                std::string fault_file)
        : model_(std::move(model)),
          board_(board),
          reply_(reply),
          fault_file_(std::move(fault_file)) {}

    std::unique_ptr<OpenFile> open(int flags) override {
        model_->clear_events();
        board_.clear_commands();
        // With a fault file the reply is set at each open, in both directions: removing the file
        // brings the configured reply back at the next open. A stat that fails for another reason
        // than absence also counts as no file. Without a fault file the reply set by the Fixture
        // constructor stands.
        if (!fault_file_.empty()) {
            struct stat st;
            const bool broken = ::stat(fault_file_.c_str(), &st) == 0;
            model_->set_reply(broken ? UartModel::Reply::kSilent : reply_);
        }
        return model_->open(flags);
    }
    mode_t type() const override { return model_->type(); }

private:
    std::shared_ptr<UartModel> model_;
    // A reference, so the board must outlive the use of this node.
    SimBoard &board_;
    UartModel::Reply reply_;  // the line's reply while the fault file is absent
    std::string fault_file_;
};

// The SD card, which a test mounts once.
class FixtureCard : public BlockNode {
public:
    explicit FixtureCard(std::shared_ptr<SdCardModel> model) : model_(std::move(model)) {}

    std::unique_ptr<OpenFile> open(int flags) override { return model_->open(flags); }
    std::unique_ptr<FileSystem> mount(const char *fstype, unsigned long flags,
                                      const void *data) override {
        // Cleared here and not in open, so opening the card node leaves the events of the current
        // mount in place.
        model_->clear_events();
        return model_->mount(fstype, flags, data);
    }

private:
    std::shared_ptr<SdCardModel> model_;
};

// Zeroes the whole field first, so nothing of an earlier, longer text remains. A text of N bytes
// or more is cut to N and leaves no terminating zero, so a reader must bound itself by the field's
// size.
template <size_t N>
void put_text(uint8_t (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

void fill_identity(boot_parms &parms, const IdentitySetup &setup, const Endpoint &endpoint) {
    uint8_t a[4];
    std::memcpy(a, &endpoint.address, 4);  // network order: a[0] is the first byte
    const uint8_t ph = static_cast<uint8_t>(endpoint.port >> 8);
    const uint8_t pl = static_cast<uint8_t>(endpoint.port & 0xFF);
    // At most 248, so even 0x06 + 248 = 254 fits the byte. Steps of 8 leave the low three bits
    // alone: the address stays locally administered and unicast, and the first and second MAC
    // cannot meet. Generation 3 gives 24, hence 1A and 1E.
    const auto step = static_cast<uint8_t>(8 * (setup.generation % 32));
    const IdentitySetup::Mac defaults[2] = {
        {static_cast<uint8_t>(0x02 + step), a[1], a[2], a[3], ph, pl},
        {static_cast<uint8_t>(0x06 + step), a[1], a[2], a[3], ph, pl}};
    for (int i = 0; i < 2; ++i) {
        const IdentitySetup::Mac &mac = setup.mac[i] ? *setup.mac[i] : defaults[i];
        std::memcpy(parms.macAddr[i], mac.data(), 6);
    }
    char text[40];
    std::snprintf(text, sizeof text, "K%02X%02X%04X", a[2], a[3], endpoint.port);
    if (setup.generation > 0) {
        const uint64_t place = (uint64_t{a[2]} << 24) | (uint64_t{a[3]} << 16) | endpoint.port;
        uint64_t n = place * 650 + (setup.generation - 1) % 650;  // below 36^8
        text[0] = 'N';
        // Filled from the last digit to the first, with leading zeros. The bound below 36^8 means
        // no high digit is lost.
        for (int i = 8; i >= 1; --i, n /= 36)
            text[i] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36];
        text[9] = '\0';
    }
    // Copied out before the model text below reuses the buffer.
    put_text(parms.prodNo, setup.prod_no ? *setup.prod_no : text);
    put_text(parms.prodDate, setup.prod_date ? *setup.prod_date : "20260101");
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &endpoint.address, dotted, sizeof dotted);
    std::snprintf(text, sizeof text, "K5-SIM %s:%u", dotted, endpoint.port);
    put_text(parms.devModel, setup.model ? *setup.model : text);
}

const std::vector<RequestName> &request_names() {
    static const std::vector<RequestName> names = {
        {"set-value", WESKIO_GPIO_SET},   {"get-value", WESKIO_GPIO_GET},
        {"dir-in", WESKIO_GPIO_DIR_IN},   {"dir-out", WESKIO_GPIO_DIR_OUT},
        {"day", WESKIO_ICR_DAY},          {"night", WESKIO_ICR_NIGHT},
        {"parms", WESKIO_GET_BOOT_PARMS},
    };
    return names;
}

// Matches the name exactly, case included. On false, the caller's code is left unwritten.
bool find_request(const std::string &name, unsigned long *code) {
    for (const auto &r : request_names()) {
        if (name == r.name) {
            *code = r.code;
            return true;
        }
    }
    return false;
}

// Keeps its own copy of the setup for describe, so later changes to the caller's setup reach
// neither the devices nor the description.
Fixture::Fixture(SimBoard &board, const FixtureSetup &setup) : setup_(setup) {
    if (!setup.no_weskio) {
        weskio = WeskioModel::factory_fixture(board.clock());
        for (const auto &stuck : setup.stuck_alarm_in) {
            // Any channel other than 2 is taken as 1, so the setup must hold just these two keys.
            weskio->stick(stuck.first == 2 ? WeskioModel::kAlarmIn2 : WeskioModel::kAlarmIn1,
                          stuck.second);
        }
        if (setup.stuck_reset)
            weskio->stick(WeskioModel::kSensorReset, *setup.stuck_reset);
        for (unsigned long code : setup.failing_requests) {
            WeskioModel::Fault fault;
            fault.code = code;
            fault.times = WeskioModel::kForever;
            weskio->inject(fault);
        }
        weskio->set_dev_type(setup.dev_type);
        board.attach(WESKIO_DEVICE, std::make_shared<FixtureWeskio>(
                                        weskio, setup.key_samples, setup.identity, setup.endpoint));
    }
    if (!setup.no_uart) {
        uart = std::make_shared<UartModel>();
        UartModel::Reply reply = UartModel::Reply::kLoopback;
        if (setup.rs485 == FixtureSetup::Rs485::kSilent)
            reply = UartModel::Reply::kSilent;
        if (setup.rs485 == FixtureSetup::Rs485::kGarbled)
            reply = UartModel::Reply::kWrongChecksum;
        // Set on the model directly because the node leaves the reply alone when there is no fault
        // file.
        uart->set_reply(reply);
        board.attach("/dev/uart1",
                     std::make_shared<FixtureUart>(uart, board, reply, setup.rs485_fault_file));
    }
    if (!setup.no_rtc) {
        rtc = std::make_shared<RtcModel>(board.clock());
        // The clock freezes at the board's time of construction, not at the time a test first
        // reads it.
        if (setup.rtc_stopped)
            rtc->stand_still(RtcModel::to_rtc_time(board.now_us()));
        board.attach("/dev/rtc", rtc);
    }
    // Chosen even when the card is left out, so sd_node names the slot in either case.
    sd_node = dev_type_in(setup.dev_type, kSdMmc11DevTypes) ? "/dev/mmc11" : "/dev/mmc01";
    if (!setup.no_sdcard) {
        sdcard = std::make_shared<SdCardModel>();
        // A full card has 4 MiB free, less than the 10 MiB a test run writes; otherwise 48 MiB are
        // free.
        sdcard->set_space(kSdTotalBytes, setup.sd_full ? kSdFullFreeBytes : kSdFreeBytes);
        if (setup.sd_zeros)
            sdcard->read_zeros();
        board.attach(sd_node, std::make_shared<FixtureCard>(sdcard));
    }
}

// Collects the faults first and puts them after the headline. A silent RS485 line and no card,
// with device type 0, give "factory fixture; faults: no SD card, RS485 silent".
std::string Fixture::describe() const {
    std::string faults;
    auto add = [&faults](const std::string &f) { faults += (faults.empty() ? "" : ", ") + f; };
    if (setup_.no_weskio)
        add("no /dev/weskio");
    if (setup_.no_uart)
        add("no /dev/uart1");
    if (setup_.no_rtc)
        add("no /dev/rtc");
    if (setup_.no_sdcard)
        add("no SD card");
    for (const auto &s : setup_.stuck_alarm_in) {
        add("alarm input " + std::to_string(s.first) + " stuck at " + std::to_string(s.second));
    }
    if (setup_.stuck_reset)
        add("sensor reset stuck at " + std::to_string(*setup_.stuck_reset));
    if (setup_.rs485 == FixtureSetup::Rs485::kSilent)
        add("RS485 silent");
    if (setup_.rs485 == FixtureSetup::Rs485::kGarbled)
        add("RS485 garbled");
    if (setup_.sd_full)
        add("SD card full");
    if (setup_.sd_zeros)
        add("SD card reads zeros");
    if (setup_.rtc_stopped)
        add("RTC stopped");
    if (!setup_.key_samples.empty()) {
        std::string list;
        for (uint32_t v : setup_.key_samples)
            list += (list.empty() ? "" : ",") + std::to_string(v);
        add("key samples " + list);
    }
    if (setup_.no_board_info)
        add("no identity code");
    if (!setup_.rs485_fault_file.empty())
        add("RS485 silent while " + setup_.rs485_fault_file + " exists");
    // Turns codes back into names through the request table; a code that is not in it adds nothing
    // to the line.
    for (unsigned long code : setup_.failing_requests) {
        for (const auto &r : request_names()) {
            if (r.code == code)
                add(std::string("request ") + r.name + " fails");
        }
    }
    std::string line = "factory fixture";
    if (setup_.dev_type != 0)
        line += ", device type " + std::to_string(setup_.dev_type);
    line += !sdcard ? "" : ", SD card at " + sd_node + " (files in " + sdcard->directory() + ")";
    return line + (faults.empty() ? "; no faults" : "; faults: " + faults);
}

// Keep in step with make_fail: the simulator ignores its result when drawing failures, so a test
// listed here without a case there would be accepted and then pass. Codes must not be 0, which the
// option parser takes for an unknown test.
const std::vector<FailableTest> &failable_tests() {
    static const std::vector<FailableTest> tests = {
        {"alarm1", K5_TESTCODE_ARLARM_ONE},  {"alarm2", K5_TESTCODE_ARLARM_TWO},
        {"rs485", K5_TESTCODE_RS485},        {"rtc", K5_TESTCODE_RTC},
        {"sensor-reset", K5_TESTCODE_RESET}, {"sd", K5_TESTCODE_SD},
    };
    return tests;
}

// Changes the setup alone, so call it before the Fixture is built. Calls for several codes add up,
// and each overrides an earlier setting of the same line: a garbled RS485 becomes silent. For an
// unknown code the setup is unchanged.
bool make_fail(FixtureSetup &setup, int code) {
    switch (code) {
        case K5_TESTCODE_ARLARM_ONE:
            setup.stuck_alarm_in[1] = 0;
            return true;
        case K5_TESTCODE_ARLARM_TWO:
            setup.stuck_alarm_in[2] = 0;
            return true;
        case K5_TESTCODE_RS485:
            setup.rs485 = FixtureSetup::Rs485::kSilent;
            return true;
        case K5_TESTCODE_RTC:
            setup.rtc_stopped = true;
            return true;
        case K5_TESTCODE_RESET:
            setup.stuck_reset = 0;
            return true;
        case K5_TESTCODE_SD:
            setup.sd_zeros = true;
            return true;
        default:
            return false;
    }
}

}  // namespace sim
