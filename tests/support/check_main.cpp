// The main of the station's unit test programs: every test must leave no descriptor open.
#include <gtest/gtest.h>

#include "tests/support/descriptor_check.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    k5test::check_descriptors_of_every_test();
    return RUN_ALL_TESTS();
}
