// Start and stop of the platform module over the fakes of the tracker and
// services clients: every result of a failed connect, the services tries,
// the set-up's failure rules and what stop closes.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_stand_in.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

struct fake_module : ::testing::Test {
    qarel_api_t api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    std::vector<platmod_device_list_changed_data_t> reports;

    void SetUp() override {
        fake_tracker::reset();
        fake_services::reset();
        const platmod_create_config_t config{&api,   nullptr, nullptr, nullptr, "qarel-qtp://fake", "device-3",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        if (platmod != nullptr) {
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
    }
    platmod_error_t start() {
        auto keep = [](platmod_t*, platmod_device_handle_t, const platmod_device_list_changed_data_t* r, void* user) {
            static_cast<fake_module*>(user)->reports.push_back(*r);
        };
        return platmod_start(platmod, keep, this, 0, {ignore_log, nullptr, nullptr});
    }
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
};

TEST_F(fake_module, EachTrackerCreateResultMapsToTheModuleError) {
    const struct {
        tracker_error_t create;
        platmod_error_t start;
    } rows[] = {
        {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, PLATMOD_ERROR_INTERNAL},
        {static_cast<tracker_error_t>(77), PLATMOD_ERROR_INTERNAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.create);
        fake_tracker::reset();
        fake_services::reset();
        reports.clear();
        fake_tracker::script(tracker_create, fake_tracker::fails(row.create));
        EXPECT_EQ(start(), row.start);
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(platmod->tracker, nullptr);
        EXPECT_EQ(fake_services::count(services_init), 0u);
        // Stop after the failed start destroys nothing.
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(fake_tracker::count(tracker_destroy), 0u);
        EXPECT_EQ(fake_services::count(services_term), 0u);
    }
}

}  // namespace
