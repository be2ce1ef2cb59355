// Test fixture over SatMsgSetup: the handles are made before each test and
// freed after it; the debug lines of the set-up are kept from the output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "satmsg_setup.h"

namespace tesk_test {

class SatMsgHandles : public ::testing::Test, protected SatMsgSetup {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        const bool ok = build();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
    }
    void TearDown() override { release(); }

    std::vector<uint8_t> zm012() {
        testing::internal::CaptureStdout();
        std::vector<uint8_t> bytes = SatMsgSetup::zm012();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(bytes.empty());
        return bytes;
    }

    int decode_zm012(TESK_HANDLE* h, const std::vector<uint8_t>& bytes, std::string* log = nullptr) {
        testing::internal::CaptureStdout();
        const int rc = SatMsgSetup::decode_zm012(h, bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        if (log) *log = out;
        return rc;
    }
};

}  // namespace tesk_test
