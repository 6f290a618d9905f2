// Every end-to-end test runs in a network namespace of its own when the system allows it: the
// real server listens on the fixed port 36001 and its closed sessions hold that port for a
// while, so tests that shared a loopback would find it taken. Under ctest each test is a
// process of its own; run directly, the program gives each test a fresh namespace as it
// starts. Without namespaces it runs one test only, and says how to run more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/private_network.h"

namespace {

// Gives each test a fresh network namespace; without namespaces, refuses a run of more than
// one test.
class NamespacePerTest : public ::testing::EmptyTestEventListener {
public:
    explicit NamespacePerTest(bool available) : available_(available) {}

    void OnTestIterationStart(const ::testing::UnitTest &unit, int) override {
        if (available_ || unit.test_to_run_count() <= 1)
            return;
        std::fprintf(stderr,
                     "k5_e2e_tests: %d tests chosen, but no private network namespace can be "
                     "made here, and the tests share\nport 36001 of the host's loopback. Run "
                     "them with ctest, one process each (ctest --preset ci -R 'NAME'),\nor one "
                     "at a time with --gtest_filter=SUITE.NAME.\n",
                     unit.test_to_run_count());
        std::exit(2);
    }

    void OnTestStart(const ::testing::TestInfo &) override {
        if (available_ && !first_ && !k5test::enter_fresh_network()) {
            std::fprintf(stderr, "k5_e2e_tests: no fresh network namespace for the next test\n");
            std::exit(2);
        }
        first_ = false;
    }

private:
    const bool available_;
    bool first_ = true;  // the first test runs in the namespace made at the start
};

}  // namespace

int main(int argc, char **argv) {
    // Before GoogleTest takes its flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    ::testing::InitGoogleTest(&argc, argv);
    bool available = false;
    if (!listing) {
        available = k5test::enter_private_network();
        if (!available) {
            std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
            k5test::take_host_loopback();
        }
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new NamespacePerTest(available || listing));
    // No station started here reads the user's own configuration file.
    const std::string config =
        (std::filesystem::temp_directory_path() / ("k5-e2e-config-" + std::to_string(getpid())))
            .string();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    return RUN_ALL_TESTS();
}
