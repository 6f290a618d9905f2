// The board's I/O driver "/dev/weskio" as a simulated device node: general-purpose pins, the
// IR-cut motor and the device parameter block.
//
// Attach it to a SimBoard at "/dev/weskio"; every open of the node shares the one driver state.
// The model accepts any pin number. It records every request it receives, in order, and can be
// told how pins read (wiring, idle levels, stuck pins, scripted samples) and which requests fail.
//
// How a pin reads, first rule that applies:
//   1. a stuck pin reads its stuck level;
//   2. a pin with scripted samples left reads the next one;
//   3. a wired pin reads the line level of its source (inverted if so wired);
//   4. a pin that drives a level reads it back;
//   5. otherwise the pin reads its idle level (0 unless set).
// The line level of a source is its stuck level, else the level it drives, else its idle level.
//
// Pins drive a level once a direction-output request (with the record's value) or a set-value
// request has given them one, whatever their direction; a direction-input request stops the
// pin driving.
//
// Thread-safe: k5_sim may change levels or faults from another thread while the server runs.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/wesklib.h"
#include "sim/sim_board.h"

namespace sim {

class WeskioModel : public Node {
public:
    // Pin numbers of the factory fixture, in the driver's numbering.
    static constexpr uint32_t kAlarmIn1 = 28;
    static constexpr uint32_t kAlarmIn2 = 29;
    static constexpr uint32_t kAlarmOut1 = 30;
    static constexpr uint32_t kAlarmOut2 = 31;
    static constexpr uint32_t kSensorReset = 32;
    static constexpr uint32_t kKeys = 36;  // restore-defaults and WPS keys share the line

    // Fault::times for a fault that never stops.
    static constexpr int kForever = -1;

    enum class Direction { kUnset, kInput, kOutput };

    // What the driver knows of one pin.
    struct Pin {
        Direction direction = Direction::kUnset;
        std::optional<uint32_t> driven;  // the level the pin drives, if any
    };

    // One request as the driver received it.
    struct Request {
        int64_t at_us = 0;       // board clock when it arrived
        unsigned long code = 0;  // request code
        bool by_value = false;   // issued with an integer argument instead of an address
        uint32_t gpio_id = 0;    // pin requests: the record's pin
        uint32_t value_in = 0;   // pin requests: the record's value as passed
        uint32_t value_out = 0;  // pin requests: the record's value afterwards (the level read)
        unsigned long arg = 0;   // by-value requests: the argument (the step number)
        int result = 0;
        int err = 0;  // errno when the result is -1
    };

    // A request that fails: of the requests that match (code and, if given, pin), the first
    // `after` succeed, the next `times` fail. A result of -1 sets `err` and has no effect; a
    // positive result is returned after the request has taken effect, as a driver that
    // answers with a count would.
    struct Fault {
        unsigned long code = 0;
        std::optional<uint32_t> pin;
        int result = -1;
        int err = EIO;
        int after = 0;
        int times = 1;  // kForever: every matching request from then on
    };

    // `clock` stamps the requests (the board's clock); without one they carry 0.
    explicit WeskioModel(Clock clock = {});
    ~WeskioModel() override;

    // The factory test fixture: each alarm output wired back to the input of its channel so
    // that the input reads 0 while the output is triggered (1) and 1 while it is not
    // (28 <- 30, 29 <- 31); the sensor reset line (32) reading back what is driven; the keys
    // (36) idle at 1, not pressed.
    static std::shared_ptr<WeskioModel> factory_fixture(Clock clock = {});

    // --- how pins read ---
    // `input` reads the line level of `source`, inverted if asked.
    void wire(uint32_t input, uint32_t source, bool inverted);
    void unwire(uint32_t input);
    void set_idle(uint32_t pin, uint32_t level);
    // A pin stuck at a level, whatever drives it or what it is wired to.
    void stick(uint32_t pin, uint32_t level);
    void unstick(uint32_t pin);
    // Levels for the next reads of a pin, one per read; afterwards the pin reads as before.
    void script(uint32_t pin, std::vector<uint32_t> samples);
    // What the next read of a pin would give, without using up a scripted sample.
    uint32_t level(uint32_t pin) const;

    // --- failures ---
    void inject(const Fault &fault);
    void clear_faults();

    // --- the device parameter block (all zero unless set) ---
    void set_boot_parms(const boot_parms &parms);
    // Sets only the device-type code: its high half in devType_high, its low half in devType.
    void set_dev_type(uint32_t code);
    boot_parms parms() const;

    // --- what happened ---
    std::vector<Request> requests() const;
    void clear_requests();
    Pin pin(uint32_t id) const;
    // Pins that drive a level now, with the level.
    std::map<uint32_t, uint32_t> driven_pins() const;
    // The flags of every open so far, and the number of open files now.
    std::vector<int> open_flags() const;
    void clear_open_flags();
    int open_files() const;

    // --- Node ---
    std::unique_ptr<OpenFile> open(int flags) override;

private:
    struct State;
    class File;
    std::shared_ptr<State> state_;
};

// A short readable form of a request, such as "set 30 = 1", "get 28 -> 0", "in 28",
// "out 30 = 0", "day 10", "night 10", "parms"; a failed one ends in " fails -1 errno 5" or
// " fails 3", one issued in the wrong form in " (by value)" or " (by address)".
std::string describe(const WeskioModel::Request &request);

}  // namespace sim
