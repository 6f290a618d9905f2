// A fixture for the routines that work through the I/O driver: the board fixture with the
// simulated driver of the factory fixture at "/dev/weskio".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/wesklib.h"
#include "sim/weskio_model.h"
#include "tests/support/board_fixture.h"
#include "tests/support/cases.h"
#include "tests/support/text.h"

namespace k5test {

using Fault = sim::WeskioModel::Fault;
using Setup = std::function<void(sim::WeskioModel &)>;

// A request that fails: the (after + 1)-th matching one, `times` times.
inline Fault fails(unsigned long code, std::optional<uint32_t> pin = std::nullopt, int after = 0,
                   int times = 1, int result = -1) {
    Fault f;
    f.code = code;
    f.pin = pin;
    f.after = after;
    f.times = times;
    f.result = result;
    return f;
}

// Every line as UTF-8 text; the product's output is compared after encoding these with gbk().
inline std::string lines(const std::vector<std::string> &texts) {
    std::string all;
    for (const auto &t : texts)
        all += t;
    return all;
}

inline std::string repeat(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

class WeskioFixture : public BoardFixture {
protected:
    WeskioFixture()
        : weskio(sim::WeskioModel::factory_fixture(os.board().clock())),
          start_us_(os.board().now_us()) {
        os.board().attach(WESKIO_DEVICE, weskio);
    }

    // The driver's requests, each as "<ms since the start> <request>".
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        for (const auto &r : weskio->requests()) {
            out.push_back(std::to_string((r.at_us - start_us_) / kMs) + " " + sim::describe(r));
        }
        return out;
    }

    // The duration of every sleep, in ms.
    std::vector<int64_t> sleeps_ms() const {
        std::vector<int64_t> out;
        for (const auto &s : os.sleeps())
            out.push_back(s.duration / kMs);
        return out;
    }

    // Standard output with each report's echo shown as "[report]".
    std::string out_marked() const { return commentary("[report]\n"); }

    std::shared_ptr<sim::WeskioModel> weskio;

private:
    int64_t start_us_;
};

}  // namespace k5test

// Standard output (reports marked) against the GBK encoding of the expected UTF-8 text.
#define EXPECT_OUT(expected_utf8)                                                     \
    EXPECT_EQ(out_marked(), ::k5test::gbk(expected_utf8)) << "standard output was:\n" \
                                                          << ::k5test::utf8(out_marked())
