// The fake platform module that the service's tests link: its start result,
// the report it hands over, pushed reports and its call log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_platmod.h"

namespace {

struct seen_t {
    std::vector<platmod_device_handle_t> handles;
    std::vector<int32_t> kinds;
    std::vector<int32_t> stream_counts;
    std::vector<std::string> ids;
};

void on_report(platmod_t*, platmod_device_handle_t handle, const platmod_device_list_changed_data_t* data,
               void* user) {
    auto* seen = static_cast<seen_t*>(user);
    seen->handles.push_back(handle);
    seen->kinds.push_back(data->change_kind);
    seen->stream_counts.push_back(data->streams.count);
    seen->ids.emplace_back(data->device_id);
}

struct fake_fixture : testing::Test {
    std::vector<uint8_t> memory = std::vector<uint8_t>(4096);
    platmod_t* platmod = nullptr;
    seen_t seen;

    void SetUp() override {
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = memory.data();
        config.memory_size = memory.size();
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }
};

// The start itself delivers the first report, carrying the vocabulary profile with 34 streams as
// kind 0, so the four pushes below become entries two through five of each recorded vector.
TEST_F(fake_fixture, start_hands_over_the_profile_and_pushes_follow) {
    fake_platmod_set_profile(FAKE_PLATMOD_PROFILE_VOCABULARY);
    // A push returns false until a start succeeds, so nothing is recorded here.
    EXPECT_FALSE(fake_platmod_push_removed());  // before a start nobody listens
    ASSERT_EQ(platmod_start(platmod, on_report, &seen, 6, platmod_logging_t{}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(fake_platmod_push_removed());
    EXPECT_TRUE(fake_platmod_push_added(FAKE_PLATMOD_PROFILE_LEGACY));
    EXPECT_TRUE(fake_platmod_push_unknown_kind(7));
    EXPECT_TRUE(fake_platmod_push_invalid_handle());
    const platmod_device_handle_t invalid = platmod_get_invalid_device_handle(platmod);
    // Traced order: the start report, the removal (kind 1, no streams), the legacy addition (10
    // streams), the unknown kind 7 (no streams), then the invalid handle with 10 streams.
    EXPECT_EQ(seen.handles, (std::vector<platmod_device_handle_t>{0, 0, 0, 0, invalid}));
    EXPECT_EQ(seen.kinds, (std::vector<int32_t>{0, 1, 0, 7, 0}));
    EXPECT_EQ(seen.stream_counts, (std::vector<int32_t>{34, 0, 10, 0, 10}));
    EXPECT_EQ(seen.ids[0], FAKE_PLATMOD_DEVICE_ID);
    EXPECT_TRUE(platmod_is_valid_device_handle(platmod, 0));
    EXPECT_FALSE(platmod_is_valid_device_handle(platmod, invalid));
}

// A failed start leaves the fake with no listener, so the callback never runs and later pushes
// return false.
TEST_F(fake_fixture, a_failing_start_hands_over_nothing) {
    fake_platmod_set_start_result(PLATMOD_ERROR_CONNECTION_FAILED);
    // The configured error is returned unchanged by platmod_start.
    EXPECT_EQ(platmod_start(platmod, on_report, &seen, 6, platmod_logging_t{}), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(seen.kinds.empty());
    EXPECT_FALSE(fake_platmod_push_added(FAKE_PLATMOD_PROFILE_EMPTY));
}

TEST_F(fake_fixture, version_texts_and_the_call_log) {
    fake_platmod_set_api_version(57);
    fake_platmod_set_build_version("build 9");
    EXPECT_EQ(platmod_get_api_version(), 57);
    char build[256];
    EXPECT_EQ(platmod_get_build_version(platmod, build), PLATMOD_ERROR_NO_ERROR);
    EXPECT_STREQ(build, "build 9");
    platmod_process(platmod, 0);
    platmod_stop(platmod);
    platmod_destroy(platmod);
    // The log holds only platmod_ calls, in call order, so the fake_platmod_set_ configuration
    // calls above do not appear.
    EXPECT_EQ(fake_platmod_calls(),
              (std::vector<std::string>{"platmod_create", "platmod_get_api_version", "platmod_get_build_version",
                                        "platmod_process", "platmod_stop", "platmod_destroy"}));
}

}  // namespace
