#include "station/line/durability_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station {
namespace {

// Every call and event, as one log line each, in the order it arrived.
struct Log {
    std::vector<std::string> lines;
};

// A record store whose writer commits when the test says so.
class Store : public DurableSink {
public:
    explicit Store(Log &log) : log_(log) {}
    void run_opened(const RunRecord &r) override { take("store open " + r.run_id); }
    void run_updated(const RunRecord &r) override { take("store update " + r.run_id); }
    void attempt_done(const RunRecord &r, const Attempt &a) override {
        take("store attempt " + r.run_id + " " + std::to_string(a.position));
    }
    void run_closed(const RunRecord &r) override { take("store close " + r.run_id); }
    // An event's id, 36 characters, is left out of the log.
    void line_event(const LineEventRecord &e) override {
        take("store event " + e.label + (e.event_id.size() == 36 ? "" : " id " + e.event_id));
    }
    void guard_event(const GuardRecord &e) override {
        take(std::string("store guard ") + guard_kind_name(e.kind) + " " + e.slot +
             (e.event_id.size() == 36 ? "" : " id " + e.event_id));
    }
    uint64_t submitted() const override { return calls_; }
    uint64_t durable() const override { return durable_; }
    std::string fault() const override { return fault_; }
    void on_progress(std::function<void()>) override {}

    // Every call so far is durable, unless the store cannot write.
    void commit() {
        if (fault_.empty())
            durable_ = calls_;
    }
    std::string fault_;

private:
    void take(const std::string &line) {
        ++calls_;
        log_.lines.push_back(line);
    }
    Log &log_;
    uint64_t calls_ = 0;
    uint64_t durable_ = 0;
};

class Files : public RecordSink {
public:
    explicit Files(Log &log) : log_(log) {}
    void run_opened(const RunRecord &r) override { log_.lines.push_back("file open " + r.run_id); }
    void run_updated(const RunRecord &r) override {
        log_.lines.push_back("file update " + r.board.label);
    }
    void attempt_done(const RunRecord &r, const Attempt &a) override {
        log_.lines.push_back("file attempt " + r.run_id + " " + std::to_string(a.position) +
                             " of " + std::to_string(r.attempts.size()));
    }
    void run_closed(const RunRecord &r) override { log_.lines.push_back("file close " + r.run_id); }

private:
    Log &log_;
};

struct Bench {
    Log log;
    Store store{log};
    Files files{log};
    DurabilityGate gate{
        store, {&files}, [this](const LineEvent &e) { log.lines.push_back("shown " + e.detail); }};

    // What arrived since the last look.
    std::vector<std::string> news() {
        std::vector<std::string> out(log.lines.begin() + static_cast<std::ptrdiff_t>(seen),
                                     log.lines.end());
        seen = log.lines.size();
        return out;
    }
    size_t seen = 0;
};

LineEvent event(const std::string &what) {
    LineEvent e;
    e.detail = what;
    return e;
}

RunRecord run(const std::string &id) {
    RunRecord r;
    r.run_id = id;
    return r;
}

using Lines = std::vector<std::string>;

// The store hears of each call at once; the other sinks and the observers only once it is
// durable, in the order the calls and events came, however the commits fall.
TEST(DurabilityGate, NothingGoesOnBeforeTheStoreMadeItDurableAndTheOrderIsKept) {
    Bench b;
    RunRecord r = run("r1");
    b.gate.run_opened(r);
    b.gate.show(event("started"));
    r.board.label = "SN-1";
    b.gate.run_updated(r);
    b.gate.show(event("identity"));
    EXPECT_EQ(b.news(), (Lines{"store open r1", "store update r1"}));
    EXPECT_TRUE(b.gate.holding());

    b.gate.release();
    EXPECT_EQ(b.news(), Lines{}) << "nothing is durable yet";

    // The commit makes the open and the update durable; the attempt made after it waits for
    // the next.
    b.store.commit();
    Attempt a;
    a.position = 1;
    r.attempts.push_back(a);
    b.gate.attempt_done(r, a);  // after the commit: it waits for a commit of its own
    b.gate.show(event("attempt 1"));
    b.gate.release();
    EXPECT_EQ(b.news(), (Lines{"store attempt r1 1", "file open r1", "shown started",
                               "file update SN-1", "shown identity"}));
    EXPECT_TRUE(b.gate.holding());

    b.gate.run_closed(r);
    b.gate.show(event("done"));
    b.store.commit();
    b.gate.release();
    EXPECT_EQ(b.news(), (Lines{"store close r1", "file attempt r1 1 of 1", "shown attempt 1",
                               "file close r1", "shown done"}));
    EXPECT_FALSE(b.gate.holding());
}

// An event that needs no call of its own goes on at once only while nothing is held and the
// store has every call durable; else it waits its turn behind what came before it.
TEST(DurabilityGate, AnEventGoesOnAtOnceOnlyWhenNothingWaits) {
    Bench b;
    b.gate.show(event("slot waiting"));
    EXPECT_EQ(b.news(), Lines{"shown slot waiting"});

    RunRecord r = run("r1");
    b.gate.run_opened(r);
    b.store.commit();  // durable, but not yet released: the open still waits
    b.gate.show(event("prompt"));
    EXPECT_EQ(b.news(), Lines{"store open r1"});
    b.gate.release();
    EXPECT_EQ(b.news(), (Lines{"file open r1", "shown prompt"}));

    b.gate.show(event("answered"));
    EXPECT_EQ(b.news(), Lines{"shown answered"});
}

// While the store cannot write, nothing held goes on, however often the line looks; once it
// writes again everything comes in order. At the line's end, what the store rescued goes on
// whatever it says.
TEST(DurabilityGate, AFaultHoldsEverythingUntilTheStoreWritesOrTheLineEnds) {
    Bench b;
    RunRecord r1 = run("r1");
    b.gate.run_opened(r1);
    b.store.fault_ = "storing the records: database or disk is full";
    b.gate.show(event("started r1"));
    b.gate.run_closed(r1);
    b.gate.show(event("done r1"));
    for (int i = 0; i < 3; ++i) {
        b.store.commit();
        b.gate.release();
    }
    EXPECT_EQ(b.news(), (Lines{"store open r1", "store close r1"}));

    b.store.fault_.clear();
    b.store.commit();
    b.gate.release();
    EXPECT_EQ(b.news(),
              (Lines{"file open r1", "shown started r1", "file close r1", "shown done r1"}));

    RunRecord r2 = run("r2");
    b.gate.run_opened(r2);
    b.store.fault_ = "disk gone";
    b.gate.run_closed(r2);
    b.gate.show(event("done r2"));
    b.store.commit();
    b.gate.release();
    EXPECT_EQ(b.news(), (Lines{"store open r2", "store close r2"}));
    b.gate.release_all();
    EXPECT_EQ(b.news(), (Lines{"file open r2", "file close r2", "shown done r2"}));
    EXPECT_FALSE(b.gate.holding());
}

// An event kept apart from the runs (a refused scan, the fixture guard's) goes to the store at
// once, with an id of its own, and to no other sink; what is shown after it waits until it is
// durable, as after a run's call.
TEST(DurabilityGate, AnEventKeptApartGoesToTheStoreAtOnceAndWhatFollowsWaitsForIt) {
    Bench b;
    LineEventRecord refused;
    refused.kind = kEventScanRefused;
    refused.label = "SN-X";
    b.gate.record(refused);
    b.gate.show(event("scan refused"));
    GuardRecord suspect;
    suspect.slot = "A03";
    b.gate.record(suspect);
    GuardRecord release;
    release.kind = GuardKind::kRelease;
    release.slot = "A03";
    release.event_id = "mine";  // an id given is kept
    b.gate.record(release);
    b.gate.show(event("guard"));
    EXPECT_EQ(b.news(), (Lines{"store event SN-X", "store guard suspect A03",
                               "store guard release A03 id mine"}));
    b.gate.release();
    EXPECT_EQ(b.news(), Lines{});
    b.store.commit();
    b.gate.release();
    EXPECT_EQ(b.news(), (Lines{"shown scan refused", "shown guard"}));
    EXPECT_FALSE(b.gate.holding());
}

// Without other sinks only the events wait; the store still gets every call.
TEST(DurabilityGate, WithoutOtherSinksOnlyEventsWait) {
    Log log;
    Store store(log);
    std::vector<std::string> shown;
    DurabilityGate gate(store, {}, [&](const LineEvent &e) { shown.push_back(e.detail); });
    gate.run_opened(run("r1"));
    gate.show(event("started"));
    EXPECT_EQ(log.lines, Lines{"store open r1"});
    EXPECT_TRUE(shown.empty());
    store.commit();
    gate.release();
    EXPECT_EQ(shown, Lines{"started"});
    EXPECT_FALSE(gate.holding());
}

}  // namespace
}  // namespace station
