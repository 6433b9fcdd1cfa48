// The services client on the real service name, which the whole machine
// shares: the test runs only when nobody else (another test, a real service)
// has taken it.
#include <gtest/gtest.h>

#include "services_fixtures.h"

namespace {

using services_real_name = services_fixture;

TEST_F(services_real_name, the_default_name_is_the_real_service_name) {
    services_internal::set_url(nullptr);
    const bool started = fake.start("ostrelservices");
    if (!started) GTEST_SKIP() << "the name ostrelservices is taken";
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(fake.wait_for("REQ 2 id=1 url=qarel-qtp://tracker-1"));
}

}  // namespace
