// What the tracker says when the owner rule refuses its device's socket for
// being shown as the overflow uid, from a user namespace that maps this user
// as that uid, where this user's sockets and every other user's look alike,
// or as root, where only the other users' sockets are shown so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "local_sockets.h"
#include "tracker_fixtures.h"

namespace {

// The warning lines of tracker_create to each URL in turn, in a user
// namespace mapped as asked, each to fail; *status 77 where no user
// namespace can be made, 1 where a tracker was made or failed otherwise.
std::vector<std::string> warnings_in_user_namespace(user_mapping_t mapping, const std::vector<std::string>& urls,
                                                    int* status) {
    return lines_of(said_in_user_namespace(
        mapping,
        [&](std::string& said) {
            recording_log log;
            recording_callbacks callbacks;
            tracker_memory memory;
            for (const std::string& url : urls) {
                tracker_config_t config = callbacks.config(url);
                tracker_t* tracker = nullptr;
                if (tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(), tracker_memory::SIZE,
                                   nullptr, nullptr) != TRACKER_ERROR_CONNECTION_FAILED)
                    return 1;
            }
            for (const recorded_log_line& line : log.snapshot())
                if (line.level == LOGGING_LEVEL_WARNING) said += line.message + "\n";
            return 0;
        },
        status));
}

// A device's socket shown as the overflow uid, local or on "qet-tcp://", is
// refused. The main link's refusal says why, once per tracker and cause as
// any other: the socket is shown as the overflow uid and whose it is cannot
// be told, not that it is another user's. A local device's refusal, which
// has no cause of its own, is said once in the process, however often the
// tracker is made again. Only where this process is shown as that uid too
// (mapped as it) may the socket be this user's own, and only there is that
// said: mapped as root, this user's sockets show as root's, and one shown
// as the overflow uid is surely another user's (or root's, on a host whose
// root the namespace leaves unmapped).
TEST(TrackerOwnerRule, ASocketShownAsTheOverflowUidIsRefusedAndSaidSo) {
    constexpr uid_t OTHER_USER = 65533;
    const std::string name = "owner-rule-" + std::to_string(getpid());
    const std::string local_url = "qarel-qtp://" + name;
    const auto main_link = [](const char* maybe) {
        return "The main link to qet-tcp://127.0.0.1 is refused: a socket at 127.0.0.1:4455, from where it could "
               "answer as the device at 127.0.0.1:4455, is shown as the overflow uid " +
               std::to_string(kernel_overflow_uid()) +
               ", and this process's user namespace does not map every user, so whose it is cannot be told" + maybe;
    };
    const struct {
        const char* name;
        user_mapping_t mapping;
        bool own;  // this user's device, else another user's
        std::vector<std::string> warnings;
    } cases[] = {
        {"mapped as the overflow uid, this user's device", user_mapping_t::AS_OVERFLOW, true,
         {TRANSPORT_UNMAPPED_REFUSED_OWN_TEXT, main_link(" (it may be this user's own)"),
          main_link(" (it may be this user's own)")}},
        {"mapped as root, another user's device", user_mapping_t::AS_ROOT, false,
         {TRANSPORT_UNMAPPED_REFUSED_TEXT, main_link(""), main_link("")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int listener = -1;
        std::optional<abstract_socket> local;
        foreign_listeners other;
        if (c.own) {
            listener = loopback_listener(4455);
            if (listener < 0) GTEST_SKIP() << "port 4455 taken";
            local.emplace(SOCK_STREAM, "QAREL-" + name, true);
        } else if (!other.start(OTHER_USER, {"QAREL-" + name}, 4455)) {
            GTEST_SKIP() << "listening as another user needs root, and port 4455 free";
        }
        int status = 0;
        const std::vector<std::string> warnings = warnings_in_user_namespace(
            c.mapping, {local_url, local_url, "qet-tcp://127.0.0.1", "qet-tcp://127.0.0.1", local_url}, &status);
        if (listener >= 0) close(listener);
        if (status == 77) {
            GTEST_SKIP() << "no user namespace for this process: the machine forbids them, or the process runs "
                            "other threads (ThreadSanitizer's)";
        }
        ASSERT_EQ(status, 0) << "1: a tracker was made or failed otherwise";
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
