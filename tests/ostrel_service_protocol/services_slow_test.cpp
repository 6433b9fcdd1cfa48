// The services client's time-outs, each a full 3 s deadline: a service that
// never answers the initialise request or a request, and an answer that
// arrives after its request gave up.
#include <gtest/gtest.h>

#include "services_fixtures.h"

namespace {

using services_slow = services_fixture;

TEST_F(services_slow, an_unanswered_initialise_fails_the_set_up_with_2) {
    start_fake();
    ASSERT_TRUE(fake.command("script 2 silent"));
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.sif, nullptr);
    EXPECT_TRUE(fake.wait_for("REQ 2 "));
}

TEST_F(services_slow, an_unanswered_request_times_out_with_11_and_frees_the_lock) {
    start_and_init();
    ASSERT_TRUE(fake.command("script 4 silent"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_TIMED_OUT);
    EXPECT_FALSE(client.flags[SERVICES_FLAG_HEAD_POSE_STARTED]);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

// The answer to a request that timed out arrives ahead of the next answer:
// it is dropped, and the next request takes its own.
TEST_F(services_slow, a_late_answer_after_a_time_out_is_dropped) {
    start_and_init();
    ASSERT_TRUE(fake.command("display First 1 1"));
    ASSERT_TRUE(fake.command("script 9 hold"));
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_TIMED_OUT);
    ASSERT_TRUE(fake.command("display Second 2 2"));
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Second");
    EXPECT_EQ(info.value_1, 2u);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

}  // namespace
