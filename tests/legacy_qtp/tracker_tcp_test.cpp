// A tracker on "qet-tcp://" against the fake device's TCP main link, and the
// device's UDP time-sync answers. The ports are fixed: these run alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tracker_fixtures.h"

namespace {

TEST(TrackerTcp, ConnectsAndNegotiatesOverTcp) {
    fake_qtp_device device{{fake_qtp_unique_name("tcp"), true, 0x10006}};
    ASSERT_TRUE(device.start());
    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = callbacks.config("qet-tcp://127.0.0.1");
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(protocol_version_of(tracker), 0x10006u);
    device.send(fake_qtp_gaze_row(1, 1));
    qtp_package_t response{};
    ++tracker->transaction_id;
    size_t size = build_calibration_stop(tracker->transaction_id, tracker->send_buffer,
                                         tracker->send_buffer_size);
    EXPECT_EQ(send_and_retrieve_response(tracker, tracker->send_buffer, size, &response,
                                         TRACKER_DEFAULT_TIMEOUT_US),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(callbacks.calls, std::vector<std::string>{"gaze"});
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST(TrackerTcp, TimeSyncOverUdp) {
    fake_qtp_device device{{fake_qtp_unique_name("tcp-sync"), true, 0x10008}};
    ASSERT_TRUE(device.start());
    device.set_clock_us(4'000'000'000'999'999);
    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = callbacks.config("qet-tcp://127.0.0.1");
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_NO_ERROR);
    tracker_timesync_t sample{};
    ASSERT_EQ(tracker_timesync(tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 4'000'000'000'999'999);
    device.set_clock_us(7);
    ASSERT_EQ(tracker_timesync(tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 7);
    EXPECT_EQ(device.timesync_queries(), 2u);
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST(TrackerTcp, DeviceAnswersTimeSyncDatagrams) {
    fake_qtp_device device{{fake_qtp_unique_name("udp"), true, 0x10006}};
    ASSERT_TRUE(device.start());
    device.set_clock_us(3'000'007);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4457);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fake_bytes query = hex_bytes("01000000 2A000000 0000000000000000 0000");
    ASSERT_EQ(sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              18);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint8_t answer[64];
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    ASSERT_EQ(n, 18);
    EXPECT_EQ(hex_string(answer, 18), hex_string(hex_bytes("01000000 2A000000 03000000 07000000 0000")));
    close(fd);
}

}  // namespace
