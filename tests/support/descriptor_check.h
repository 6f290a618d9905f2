// A GoogleTest listener that fails every test which ends with a descriptor open that was not
// open when it started: a leak would go unseen in one test and run a long station out of
// descriptors.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace k5test {

// The process's open descriptors, each with what it refers to.
std::map<int, std::string> open_descriptors();

class DescriptorCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override;
    void OnTestEnd(const ::testing::TestInfo &) override;

private:
    std::map<int, std::string> before_;
};

// Appends the check to GoogleTest's listeners (after InitGoogleTest).
void check_descriptors_of_every_test();

}  // namespace k5test
