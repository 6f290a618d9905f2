// The line's scenarios against the mock MES, written once for every way the station reaches it:
// HTTP straight to the mock, or AMQP 1.0 through the private broker. A scenario is a TEST_P of
// the suites below (line_scenarios_test.cpp, built into both test programs); each program
// instantiates them with its transport, and adds the scenarios that only its transport has as
// TEST_Ps of the same suites. A test's name ends in its transport: MesLine.NAME/http.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/mes/mes_support.h"

namespace k5mes {

class Transport {
public:
    virtual ~Transport() = default;
    // "http" or "amqp": the end of each test's name.
    virtual std::string name() const = 0;
    // The mock MES answering over this transport, refusing the boards `denied` names.
    virtual std::unique_ptr<MockMes> mock(const TempDir &dir,
                                          std::vector<std::string> denied) const = 0;
    // The URL of the station's configuration, and how `records status` shows it.
    virtual std::string url(const MockMes &mes) const = 0;
    virtual std::string shown_url(const MockMes &mes) const = 0;
    // The ledger once it holds every message of `runs` check-outs.
    virtual json ledger_with(const MockMes &mes, size_t runs) const = 0;
    // The ledger against the station's records (its JSON Lines, and its spool in db_path):
    // every record checked in with its board's fields but `skipped` ones (tested without an
    // answer), every record checked out by its run id, nothing else.
    void expect_ledger_matches(const json &ledger, const std::vector<json> &records,
                               const std::string &db_path, int skipped = 0) const {
        std::map<std::string, json> by_id;
        for (const json &r : records)
            by_id[r["run_id"]] = r;
        ASSERT_EQ(by_id.size(), records.size()) << "a run recorded twice";
        std::map<std::string, int> checkins;
        for (const json &c : ledger["checkins"]) {
            const std::string id = c["run_id"];
            ++checkins[id];
            ASSERT_TRUE(by_id.count(id)) << "a check-in of no recorded run: " << c.dump();
            expect_checkin_matches(c, by_id[id]);
        }
        int unchecked = 0;
        for (const auto &[id, r] : by_id) {
            unchecked += checkins[id] == 0;
            ASSERT_TRUE(ledger["checkouts"].contains(id)) << "never checked out: " << id;
        }
        EXPECT_EQ(unchecked, skipped);
        EXPECT_EQ(ledger["checkouts"].size(), records.size());
        expect_checkouts_match(ledger, by_id, checkout_tries(db_path));
    }
    // True when a station's check-outs wait in its own spool while the MES is away, and the
    // station ends only once the MES took them (HTTP); false where the broker takes them.
    virtual bool station_waits_for_checkouts() const = 0;

protected:
    // Each run's check-out in the ledger against its record, whole and once by its key; a
    // repeat only after a try whose answer was lost (`tries`: the station's tries of each).
    virtual void expect_checkouts_match(const json &ledger,
                                        const std::map<std::string, json> &records,
                                        const std::map<std::string, int> &tries) const = 0;
};

inline void PrintTo(const Transport *transport, std::ostream *out) {
    *out << transport->name();
}

inline std::string transport_name(const ::testing::TestParamInfo<const Transport *> &info) {
    return info.param->name();
}

// The line's regular runs and refusals.
class MesLine : public ::testing::TestWithParam<const Transport *> {};
// The MES or its link away or faulty.
class MesFaults : public ::testing::TestWithParam<const Transport *> {};

}  // namespace k5mes

// Runs the scenarios over `transport` (a const Transport *), in the program that says so once.
#define K5_MES_SCENARIOS_OVER(transport)                                                      \
    INSTANTIATE_TEST_SUITE_P(, MesLine, ::testing::Values(transport), k5mes::transport_name); \
    INSTANTIATE_TEST_SUITE_P(, MesFaults, ::testing::Values(transport), k5mes::transport_name)
