// A test's helper process ends with the thread that started it, also one
// that drops to another user after the exec (the kernel clears the
// parent-death signal when a process's ids change).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

constexpr const char* kOtherUser = "65534";

struct child_row {
    const char* name;
    std::vector<std::string> user;  // the hostile peer's arguments before its step
};

// The hostile peer's "hold" step with nothing to hold: it prints HELD once
// its user is set and then reads its standard input, which stays open here
// until the test ends, so only the signal can end it.
const child_row kRows[] = {
    {"this user", {}},
    {"another user", {"--as-user", kOtherUser}},
};

TEST(TestChild, EndsWhenTheThreadThatStartedItEnds) {
    for (const child_row& row : kRows) {
        SCOPED_TRACE(row.name);
        if (!row.user.empty() && geteuid() != 0) GTEST_SKIP() << "only root takes another user's id";
        child_process child;
        std::string held;
        std::thread starter([&] {
            std::vector<std::string> argv{"python3", PRP_HOSTILE_PEER_PATH};
            argv.insert(argv.end(), row.user.begin(), row.user.end());
            argv.insert(argv.end(), {"hold", "qarel-prp://unused", "command", "0"});
            if (child.start("/usr/bin/python3", argv)) held = child.line_with("HELD", 60'000);
        });
        starter.join();
        ASSERT_EQ(held, "HELD ");
        // A watchdog only: the child ends as soon as the kernel signals it.
        int status = 0;
        pid_t reaped = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((reaped = waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(reaped, child.pid) << "the child outlived the thread that started it";
        child.pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
}

}  // namespace
