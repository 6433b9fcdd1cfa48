// The services client's tests run it against the fake services process: a
// fixture that starts the fake under a name of its own, scripts it line by
// line, reads back the requests it reports, and checks that the client gave
// back every block it took from the test API context.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_api.h"
#include "peer_harness.h"
#include "services.h"
#include "services_internal.h"

inline constexpr int kGenerousMs = 20000;
inline constexpr const char* kDeviceUrl = "qarel-qtp://tracker-1";

// The fake services process, started and scripted from a test.
struct fake_services_process {
    peer_process peer;
    std::string name;
    std::vector<bool> taken;  // lines already matched by wait_for

    // Starts it under name with the extra arguments; false unless it listens.
    bool start(const std::string& service_name, const std::vector<std::string>& extra = {}) {
        name = service_name;
        taken.clear();
        std::vector<std::string> args = {"--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        return peer_start_program(&peer, FAKE_SERVICES_PATH, args) && wait_for("READY");
    }
    void stop() { peer_finish(&peer, 5000); }

    // Takes the first line not taken before that starts with one of the
    // prefixes, waiting for it; lines passed over stay for later calls.
    bool wait_for_any(const std::vector<std::string>& prefixes, std::string* line = nullptr,
                      int timeout_ms = kGenerousMs) {
        for (int waited = 0;; waited += 20) {
            taken.resize(peer.lines.size(), false);
            for (size_t i = 0; i < peer.lines.size(); ++i) {
                if (taken[i]) continue;
                for (const std::string& p : prefixes) {
                    if (peer.lines[i].compare(0, p.size(), p) != 0) continue;
                    taken[i] = true;
                    if (line != nullptr) *line = peer.lines[i];
                    return true;
                }
            }
            if (waited >= timeout_ms || (!peer_read(&peer, 20) && peer.out_fd == -1)) return false;
        }
    }
    bool wait_for(const std::string& prefix, std::string* line = nullptr, int timeout_ms = kGenerousMs) {
        return wait_for_any({prefix}, line, timeout_ms);
    }

    // One command, answered "OK" (true) or "ERR" (false).
    bool command(const std::string& line) {
        std::string answer;
        return peer_send_line(&peer, line) && wait_for_any({"OK", "ERR"}, &answer) && answer.compare(0, 2, "OK") == 0;
    }

    // Every "REQ" line so far, in order.
    std::vector<std::string> requests() {
        peer_read(&peer, 0);
        return peer_lines_with(peer.lines, "REQ ");
    }
};

inline std::string unique_service_name(const char* stem) {
    static int counter = 0;
    return "services-test-" + std::to_string(getpid()) + "-" + stem + "-" + std::to_string(counter++);
}

// What the callbacks were given, copied out.
struct received_data {
    std::vector<oxsp_op_subscription_headpose_t> poses;
    std::vector<engine_device_list_change_t> changes;
    std::vector<void*> users;

    static void on_headpose(void* user, const oxsp_op_subscription_headpose_t* pose) {
        auto* self = static_cast<received_data*>(user);
        self->poses.push_back(*pose);
        self->users.push_back(user);
    }
    static void on_change(void* user, const engine_device_list_change_t* change) {
        static_cast<received_data*>(user)->changes.push_back(*change);
    }
};

// A client against a fake of its own. The fake is started by the test (its
// arguments vary); init() connects the client.
class services_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        name = unique_service_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
        services_internal::set_url(("qarel-oxsp://" + name).c_str());
    }
    void TearDown() override {
        EXPECT_EQ(services_term(&client), SERVICES_ERROR_NO_ERROR);
        EXPECT_EQ(api.live(), 0);
        services_internal::set_url(nullptr);
    }

    void start_fake(const std::vector<std::string>& extra = {}) { ASSERT_TRUE(fake.start(name, extra)); }
    services_error_t init() {
        return services_init(api.get(), &client, kDeviceUrl, received_data::on_headpose, received_data::on_change);
    }
    void start_and_init(const std::vector<std::string>& extra = {}) {
        start_fake(extra);
        ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
        ASSERT_TRUE(fake.wait_for("REQ 2 "));
    }
    // Drains until the callbacks have seen `poses` head poses or a drain fails.
    services_error_t drain_until(size_t poses, size_t changes = 0) {
        for (int i = 0; i < 400; ++i) {
            const services_error_t e = services_process_subscriptions(&client, &data);
            if (e != SERVICES_ERROR_NO_ERROR) return e;
            if (data.poses.size() >= poses && data.changes.size() >= changes) return e;
            bool timed_out = false;
            services_wait_for_subscriptions(&client, 50'000, &timed_out);
        }
        return SERVICES_ERROR_TIMED_OUT;
    }

    std::string name;
    test_api api;
    services_t client{};
    fake_services_process fake;
    received_data data;
};
