// The fake device's model of display, calibration, frequencies and state
// seen from a raw socket: its answers and notifications against hand-written
// bytes, so that the tracker tests that read them rest on known bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_qtp_device.h"
#include "hex_bytes.h"

namespace {

struct model_link {
    int fd = -1;
    ~model_link() {
        if (fd >= 0) close(fd);
    }
    bool open(const std::string& name) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string full = "QAREL-" + name;
        std::memcpy(addr.sun_path + 1, full.data(), full.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
        const uint8_t main_link = 1;
        return connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && write(fd, &main_link, 1) == 1;
    }
    // The reply to one request: exactly `n` bytes, or what came in 5 s.
    std::string exchange(const std::string& request, size_t n) {
        auto bytes = hex_bytes(request);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return "";
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            uint8_t chunk[4096];
            ssize_t got = recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), chunk, chunk + got);
        }
        return hex_string(out);
    }
    bool quiet_for(int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
};

struct device_model : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("model"), false, 0x10008}};
    model_link link;
    void SetUp() override {
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(link.open(device.url().substr(12)));
    }
};

std::string hex(const std::string& text) { return hex_string(hex_bytes(text)); }

TEST_F(device_model, AnswersCarryTheModelInTheDevicesOrder) {
    device.edit_device([](fake_qtp_device::device_state& d) {
        d.frequency_pair = {120, 40};
        d.output_frequency = 29.97;
        d.enabled_eye = 2;
    });
    // The pair travels second first: (40, 120).
    EXPECT_EQ(link.exchange("00000051 00000002 00000000 00000672 00000000 00000000", 53),
              hex("00000052 00000002 00000000 00000672 00000000 0000001D |"
                  " 0000 05 00000004 00022AF8 02 00000004 00000028 02 00000004 00000078"));
    // 29.97 as 16.16, truncated: 0x001DF851.
    EXPECT_EQ(link.exchange("00000051 00000003 00000000 0000064A 00000000 00000000", 35),
              hex("00000052 00000003 00000000 0000064A 00000000 0000000B | 0000 03 00000004 001DF851"));
    EXPECT_EQ(link.exchange("00000051 00000004 00000000 00000C62 00000000 00000000", 35),
              hex("00000052 00000004 00000000 00000C62 00000000 0000000B | 0000 02 00000004 00000002"));
}

TEST_F(device_model, StateChangesAreAnnouncedBehindTheReplyAndStepsOutOfOrderRefused) {
    const std::string start = "00000051 00000005 00000000 000003F2 00000000 00000000";
    // Calibration started (1040), no values.
    EXPECT_EQ(link.exchange(start, 48),
              hex("00000052 00000005 00000000 000003F2 00000000 00000000"
                  " 0000004E 00000000 00000000 00000410 00000000 00000000"));
    // A second start: the bad-state status, and nothing announced.
    EXPECT_EQ(link.exchange(start, 24), hex("00000052 00000005 00000000 000003F2 20000508 00000000"));
    EXPECT_TRUE(link.quiet_for(100));

    // Pause 1: the reply, then the pause state (3110) with 1.
    EXPECT_EQ(link.exchange("00000051 00000006 00000000 00000C1C 00000000 0000000B | 0000 02 00000004 00000001", 59),
              hex("00000052 00000006 00000000 00000C1C 00000000 00000000"
                  " 0000004E 00000000 00000000 00000C26 00000000 0000000B | 0000 02 00000004 00000001"));
    EXPECT_TRUE(device.device_snapshot().paused);

    // A pair the device does not offer.
    EXPECT_EQ(link.exchange("00000051 00000007 00000000 0000067C 00000000 0000001D |"
                            " 0000 05 00000004 00022AF8 02 00000004 00000001 02 00000004 00000002",
                            24),
              hex("00000052 00000007 00000000 0000067C 20000509 00000000"));
}

}  // namespace
