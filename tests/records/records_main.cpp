// The record tests run in a network namespace of their own, so that the simulated boards of
// the line tests (port 36001 on loopback addresses) never meet those of other tests. The
// PostgreSQL clusters are reached through Unix sockets, which the namespace does not hide. The
// user's data folder is a temporary one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "records_support.h"
#include "tests/support/private_network.h"
#include "tests/support/descriptor_check.h"

int main(int argc, char **argv) {
    // Before GoogleTest takes its flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    ::testing::InitGoogleTest(&argc, argv);
    k5test::check_descriptors_of_every_test();
    if (!listing && !k5test::enter_private_network()) {
        std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
        k5test::take_host_loopback();
    }
    // The default record file (the spool of a server) of everything these tests start.
    k5rec::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Nor the user's own station configuration: a folder that is not there.
    setenv("XDG_CONFIG_HOME", (data.path() + "/config").c_str(), 1);
    return RUN_ALL_TESTS();
}
