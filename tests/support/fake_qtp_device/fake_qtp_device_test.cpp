// The fake legacy device seen from a raw socket: its answers and its rows
// against hand-written bytes, its time-sync scripts, and its rows read back
// by the codec's package parser.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "hex_bytes.h"
#include "qtp_parser.h"
#include "test_child.h"
#include "udp_socket_at.h"

namespace {

// A raw local-socket peer of the device, as a tracker would connect.
struct raw_link {
    int fd = -1;

    bool open(const std::string& name, uint8_t mode) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string full = "QAREL-" + name;
        std::memcpy(addr.sun_path + 1, full.data(), full.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
        return connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && write(fd, &mode, 1) == 1;
    }
    ~raw_link() {
        if (fd >= 0) close(fd);
    }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Exactly n bytes, or what came before the peer closed or 5 s passed.
    std::vector<uint8_t> read(size_t n, int limit_ms = 5000) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, limit_ms) <= 0) break;
            uint8_t chunk[4096];
            ssize_t got = recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }
    bool quiet_for(int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    bool closed_by_peer() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        uint8_t byte;
        return recv(fd, &byte, 1, 0) == 0;
    }
};

struct fake_device : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("selftest"), false, 0x10005}};
    raw_link link;

    void SetUp() override { ASSERT_TRUE(device.start()); }
    void open(uint8_t mode) { ASSERT_TRUE(link.open(device.url().substr(12), mode)); }
};

const std::string kVersionRequest =
    "00000051 00000007 00000000 000003E8 00000000 00000013 | 0000 17 0000000C 00000002 00010000 00010005";

TEST_F(fake_device, AnswersTheVersionRequestWithItsVersion) {
    open(1);
    link.send(hex_bytes(kVersionRequest));
    EXPECT_EQ(hex_string(link.read(35)),
              hex_string(hex_bytes("00000052 00000007 00000000 000003E8 00000000 0000000B | 0000 02 00000004 00010005")));
    ASSERT_TRUE(device.wait_for_requests(1000, 1));
    auto requests = device.requests();
    EXPECT_EQ(requests[0].transaction_id, 7u);
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(hex_string(requests[0].payload), hex_string(hex_bytes("0000 17 0000000C 00000002 00010000 00010005")));
}

TEST_F(fake_device, OtherOpsGetTheModelsFieldsOrNothing) {
    open(1);
    device.set_answer(1700, fake_qtp_fields{}.str("ab").bytes);
    link.send(hex_bytes("00000051 00000009 00000000 000006A4 00000000 00000000"));
    EXPECT_EQ(hex_string(link.read(37)),
              hex_string(hex_bytes("00000052 00000009 00000000 000006A4 00000000 0000000D | 0000 14 00000006 00000002 6162")));
    link.send(hex_bytes("00000051 0000000A 00000000 000003FC 00000000 00000000"));
    EXPECT_EQ(hex_string(link.read(24)),
              hex_string(hex_bytes("00000052 0000000A 00000000 000003FC 00000000 00000000")));
}

TEST_F(fake_device, StreamCatalogueComesFromTheModel) {
    open(1);
    device.set_stream_types({{1284, "P", "d", 7}});
    link.send(hex_bytes("00000051 00000004 00000000 000004B0 00000000 00000000"));
    EXPECT_EQ(hex_string(link.read(24 + 67)),
              hex_string(hex_bytes("00000052 00000004 00000000 000004B0 00000000 00000043 | 0000"
                                   " 05 00000004 00020100 02 00000004 00001389"
                                   " 05 00000004 00041389 02 00000004 00000504"
                                   " 14 00000005 00000001 50 14 00000005 00000001 64"
                                   " 02 00000004 00000007")));

    // Columns of the stream the request names; 41 to 44 can be left out.
    device.set_columns(1280, {{41, "a", "b", 1, 2}, {5, "x", "y", 3, 4}});
    device.set_eye_openness_columns(false);
    link.send(hex_bytes("00000051 00000005 00000000 000004BA 00000000 0000000B | 0000 02 00000004 00000500"));
    EXPECT_EQ(hex_string(link.read(24 + 76)),
              hex_string(hex_bytes("00000052 00000005 00000000 000004BA 00000000 0000004C | 0000"
                                   " 05 00000004 00020100 02 00000004 00001388"
                                   " 05 00000004 00051388 02 00000004 00000005"
                                   " 14 00000005 00000001 78 14 00000005 00000001 79"
                                   " 02 00000004 00000003 02 00000004 00000004")));

    // A stream without columns: an empty list.
    link.send(hex_bytes("00000051 00000006 00000000 000004BA 00000000 0000000B | 0000 02 00000004 00000000"));
    EXPECT_EQ(hex_string(link.read(24 + 20)),
              hex_string(hex_bytes("00000052 00000006 00000000 000004BA 00000000 00000014 | 0000"
                                   " 05 00000004 00010100 02 00000004 00001388")));
}

TEST_F(fake_device, ScriptedReplies) {
    open(1);
    const std::string request = "00000051 00000003 00000000 000003FC 00000000 00000000";
    const std::string reply = "00000052 00000003 00000000 000003FC 00000000 00000000";

    fake_qtp_script error;
    error.protocol_error = 0x20000509;
    error.reply_op = 1021;
    error.late_previous = true;
    error.times = 1;
    device.set_script(1020, error);
    link.send(hex_bytes(request));
    EXPECT_EQ(hex_string(link.read(48)),
              hex_string(hex_bytes("00000052 00000002 00000000 000003FD 20000509 00000000"
                                   "00000052 00000003 00000000 000003FD 20000509 00000000")));

    fake_qtp_script held;
    held.hold = true;
    held.twice = true;
    held.times = 1;
    device.set_script(1020, held);
    link.send(hex_bytes(request));
    EXPECT_TRUE(link.quiet_for(100));
    device.release_held();
    EXPECT_EQ(hex_string(link.read(48)), hex_string(hex_bytes(reply + reply)));

    // The script lapsed: a plain reply again.
    link.send(hex_bytes(request));
    EXPECT_EQ(hex_string(link.read(24)), hex_string(hex_bytes(reply)));

    // Applied only once the requests before it were answered plainly.
    fake_qtp_script later;
    later.protocol_error = 1;
    later.times = 1;
    later.skip = 1;
    device.set_script(1020, later);
    for (const char* expected : {"00000052 00000003 00000000 000003FC 00000000 00000000",
                                 "00000052 00000003 00000000 000003FC 00000001 00000000",
                                 "00000052 00000003 00000000 000003FC 00000000 00000000"}) {
        link.send(hex_bytes(request));
        EXPECT_EQ(hex_string(link.read(24)), hex_string(hex_bytes(expected)));
    }

    // Applied for a spell that begins with the first request it serves.
    fake_qtp_script spell;
    spell.protocol_error = 1;
    spell.for_ms = 200;
    device.set_script(1020, spell);
    link.send(hex_bytes(request));
    EXPECT_EQ(hex_string(link.read(24)),
              hex_string(hex_bytes("00000052 00000003 00000000 000003FC 00000001 00000000")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.send(hex_bytes(request));
    EXPECT_EQ(hex_string(link.read(24)), hex_string(hex_bytes(reply)));

    fake_qtp_script closing;
    closing.close = true;
    device.set_script(1020, closing);
    link.send(hex_bytes(request));
    EXPECT_TRUE(link.closed_by_peer());
    EXPECT_TRUE(device.wait_for_open_main_links(0));
}

TEST_F(fake_device, StopsReadingWhenScriptedTo) {
    open(1);
    fake_qtp_script deaf;
    deaf.stop_reading = true;
    device.set_script(1020, deaf);
    link.send(hex_bytes("00000051 00000003 00000000 000003FC 00000000 00000000"));
    ASSERT_TRUE(device.wait_for_requests(1020, 1));
    link.send(hex_bytes("00000051 00000004 00000000 000006A4 00000000 00000000"));
    EXPECT_TRUE(link.quiet_for(200));
    EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(fake_device, RowsOnDemandAndReconnects) {
    open(1);
    ASSERT_TRUE(device.wait_for_open_main_links(1));
    device.send_paced({fake_qtp_packet('N', 0, 1040, {}), fake_qtp_packet('N', 0, 1050, {})},
                      std::chrono::milliseconds(10));
    EXPECT_EQ(hex_string(link.read(48)),
              hex_string(hex_bytes("0000004E 00000000 00000000 00000410 00000000 00000000"
                                   "0000004E 00000000 00000000 0000041A 00000000 00000000")));
    device.close_main_links();
    EXPECT_TRUE(link.closed_by_peer());
    raw_link second;
    ASSERT_TRUE(second.open(device.url().substr(12), 1));
    EXPECT_TRUE(device.wait_for_open_main_links(1));
    EXPECT_EQ(device.accepted_main_links(), 2u);
}

// A subscription the device refuses starts nothing; one it accepts does.
TEST_F(fake_device, RefusedSubscriptionStartsNoStream) {
    open(1);
    const std::string subscribe_gaze =
        "00000051 00000002 00000000 000004C4 00000000 00000014 | 0000 02 00000004 00000500 17 00000004 00000000";
    fake_qtp_script refuse;
    refuse.protocol_error = 0x20000500;
    refuse.times = 1;
    device.set_script(FAKE_QTP_OP_STREAM_SUBSCRIBE, refuse);
    link.send(hex_bytes(subscribe_gaze));
    EXPECT_EQ(hex_string(link.read(24)),
              hex_string(hex_bytes("00000052 00000002 00000000 000004C4 20000500 00000000")));
    EXPECT_FALSE(device.stream_running(FAKE_QTP_STREAM_GAZE));
    link.send(hex_bytes(subscribe_gaze));
    EXPECT_EQ(link.read(24).size(), 24u);
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));
}

// Another client's stop, as a process probing every device would send,
// leaves this one's stream running; the end of its own link stops it.
TEST_F(fake_device, EachLinkHoldsItsOwnSubscriptions) {
    const fake_bytes subscribe = hex_bytes(
        "00000051 00000002 00000000 000004C4 00000000 00000014 | 0000 02 00000004 00000500 17 00000004 00000000");
    const fake_bytes unsubscribe =
        hex_bytes("00000051 00000003 00000000 000004CE 00000000 0000000B | 0000 02 00000004 00000500");
    open(1);
    link.send(subscribe);
    ASSERT_EQ(link.read(24).size(), 24u);
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));

    raw_link other;
    ASSERT_TRUE(other.open(device.url().substr(12), 1));
    other.send(subscribe);
    ASSERT_EQ(other.read(24).size(), 24u);
    other.send(unsubscribe);
    ASSERT_EQ(other.read(24).size(), 24u);
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));

    close(link.fd);
    link.fd = -1;
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
}

// Rows for a link whose peer does not read wait for the peer; the test's
// calls into the device do not wait for them, and every row still arrives.
TEST_F(fake_device, ALinkThatIsNotReadKeepsNoCallerOut) {
    open(1);
    ASSERT_TRUE(device.wait_for_open_main_links(1));
    const size_t row_size = fake_qtp_gaze_row(0, 0).size();
    const size_t rows = 4000;  // several megabytes: more than the socket holds
    device.send_stream_burst(FAKE_QTP_STREAM_GAZE, rows);
    pollfd arrived{link.fd, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 10000), 1);
    auto asked = std::async(std::launch::async, [&] {
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);
        return device.stream_running(FAKE_QTP_STREAM_GAZE);
    });
    const bool answered = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered);
    EXPECT_EQ(link.read(rows * row_size).size(), rows * row_size);
    EXPECT_TRUE(device.wait_for_rows_written());
}

// A stream writer that runs behind its rate, as one starved of the processor
// on a loaded machine does (here each row takes longer to make than the rate
// allows), makes rows on every round; between rounds it still lets the
// device thread in, which answers a time-sync query and a request on links of
// their own. The reads wait 20 s at most: a watchdog, not a bound.
TEST_F(fake_device, AWriterBehindItsRateKeepsNoAnswerOut) {
    // Rows come quickly again once the test is done, so that the device also
    // stops where the writer would keep everyone out.
    auto slow = std::make_shared<std::atomic<bool>>(true);
    struct quicken {
        std::shared_ptr<std::atomic<bool>> slow;
        ~quicken() { *slow = false; }
    } quickened{slow};
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [slow](uint64_t, int64_t) {
        if (*slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_GAZE, {});
    });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 1000);
    device.set_clock_us(10'250'000);
    open(1);
    link.send(hex_bytes(
        "00000051 00000002 00000000 000004C4 00000000 00000014 | 0000 02 00000004 00000500 17 00000004 00000000"));
    ASSERT_EQ(link.read(24).size(), 24u);
    // A first row is out: the writer runs, and falls further behind on every
    // round. From here the test only talks to the device over its sockets;
    // the rows it leaves unread would take minutes to fill the link's queue.
    ASSERT_EQ(link.read(24).size(), 24u);

    raw_link timesync;
    ASSERT_TRUE(timesync.open(device.url().substr(12), 3));
    timesync.send(hex_bytes("01000000 05000000 0000000000000000 0000"));
    EXPECT_EQ(hex_string(timesync.read(18, 20000)),
              hex_string(hex_bytes("01000000 05000000 0A000000 90D00300 0000")));

    // A link that never subscribed gets no rows: the answer comes alone.
    raw_link requests;
    ASSERT_TRUE(requests.open(device.url().substr(12), 1));
    requests.send(hex_bytes(kVersionRequest));
    EXPECT_EQ(hex_string(requests.read(35, 20000)),
              hex_string(hex_bytes("00000052 00000007 00000000 000003E8 00000000 0000000B | 0000 02 00000004 00010005")));
}

// A link's replies come in the order of its requests: a reply written in
// pieces, one that comes late and one held each keep the next one behind.
TEST_F(fake_device, ALinksRepliesKeepTheOrderOfItsRequests) {
    open(1);
    const fake_bytes two_requests = hex_bytes(
        "00000051 00000003 00000000 000003FC 00000000 00000000"
        "00000051 00000004 00000000 000006A4 00000000 00000000");
    const fake_bytes two_replies = hex_bytes(
        "00000052 00000003 00000000 000003FC 00000000 00000000"
        "00000052 00000004 00000000 000006A4 00000000 00000016 | 0000 14 0000000F 0000000B 46616B6520646576696365");
    const struct {
        const char* name;
        fake_qtp_script first;
    } cases[] = {
        {"in one-byte pieces", {.split = 1, .times = 1}},
        {"late", {.delay_ms = 50, .times = 1}},
        {"held", {.hold = true, .times = 1}},
    };
    size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.set_script(1020, c.first);
        link.send(two_requests);
        requests += 2;
        ASSERT_TRUE(device.wait_for_requests(0, requests));
        if (c.first.hold) {
            EXPECT_TRUE(link.quiet_for(100)) << "nothing passes the held reply";
        }
        device.release_held();
        EXPECT_EQ(hex_string(link.read(two_replies.size())), hex_string(two_replies));
    }
}

// A device reports its changes in the order it made them: a change made
// behind an answer the link still owes (late, held, or in pieces) goes out
// behind that answer, and so does a newer change the device sends of its own
// accord meanwhile. The peer reads the answer (the eye before both changes),
// the older change, then the newer one.
TEST_F(fake_device, ADirectWriteGoesBehindTheAnswersTheLinkStillOwes) {
    open(1);
    constexpr uint32_t EYE_READ = 3170;
    constexpr uint32_t EYE_CHANGED = 3180;
    auto eye_changed = [](uint32_t eye) {
        return fake_qtp_packet(FAKE_QTP_KIND_NOTIFICATION, 0, EYE_CHANGED, fake_qtp_fields{}.u32(eye).bytes);
    };
    const struct {
        const char* name;
        fake_qtp_script answer;
    } cases[] = {
        {"late", {.delay_ms = 200, .times = 1}},
        {"held", {.hold = true, .times = 1}},
        {"in one-byte pieces", {.split = 1, .times = 1}},
    };
    uint32_t transaction_id = 20;
    size_t reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.edit_device([](fake_qtp_device::device_state& d) { d.enabled_eye = 1; });
        device.set_script(EYE_READ, c.answer);
        device.change_behind_next_answer(EYE_READ, [eye_changed](fake_qtp_device::device_state& d) {
            d.enabled_eye = 2;
            return std::vector<fake_bytes>{eye_changed(2)};
        });
        ++transaction_id;
        link.send(fake_qtp_packet('Q', transaction_id, EYE_READ, {}));
        ASSERT_TRUE(device.wait_for_requests(EYE_READ, ++reads));
        device.edit_device([](fake_qtp_device::device_state& d) { d.enabled_eye = 3; });
        device.send(eye_changed(3));
        if (c.answer.hold) {
            EXPECT_TRUE(link.quiet_for(100)) << "nothing passes the held answer";
        }
        device.release_held();
        fake_bytes expected = fake_qtp_packet(FAKE_QTP_KIND_RESPONSE, transaction_id, EYE_READ,
                                              fake_qtp_fields{}.u32(1).bytes);
        for (const uint32_t eye : {2u, 3u}) {
            const fake_bytes change = eye_changed(eye);
            expected.insert(expected.end(), change.begin(), change.end());
        }
        EXPECT_EQ(hex_string(link.read(expected.size())), hex_string(expected));
    }
}

// Rows go to the links subscribed to their stream alone, and a subscriber
// that does not read misses rows once its queue is full while another goes
// on: the reader takes several times what the other's socket and queue hold.
TEST_F(fake_device, AnUnreadSubscriberHoldsUpNoOtherLinksRows) {
    const std::string name = device.url().substr(12);
    const fake_bytes subscribe = hex_bytes(
        "00000051 00000002 00000000 000004C4 00000000 00000014 | 0000 02 00000004 00000500 17 00000004 00000000");
    raw_link bystander;  // never subscribes
    ASSERT_TRUE(bystander.open(name, 1));
    open(1);  // subscribes, then reads nothing
    link.send(subscribe);
    ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, true));
    raw_link reader;
    ASSERT_TRUE(reader.open(name, 1));
    reader.send(subscribe);
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 4000);

    const size_t row_size = fake_qtp_gaze_row(0, 0).size();
    size_t rows = 0;
    size_t replies = 0;
    while (rows * row_size < (size_t{4} << 20)) {
        const fake_bytes header = reader.read(24, 30000);
        ASSERT_EQ(header.size(), 24u) << rows << " rows came";
        const size_t length = size_t{header[20]} << 24 | size_t{header[21]} << 16 | size_t{header[22]} << 8 | header[23];
        ASSERT_EQ(reader.read(length, 30000).size(), length);
        // Rows may come ahead of the subscription's reply.
        if (header[3] == FAKE_QTP_KIND_RESPONSE) {
            ++replies;
        } else {
            ASSERT_EQ(header[3], FAKE_QTP_KIND_STREAM);
            ++rows;
        }
    }
    EXPECT_LE(replies, 1u);
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);

    bystander.send(hex_bytes(kVersionRequest));
    EXPECT_EQ(hex_string(bystander.read(35)),
              hex_string(hex_bytes("00000052 00000007 00000000 000003E8 00000000 0000000B | 0000 02 00000004 00010005")));
}

TEST(FakeQtpRows, FullGazeRowHandWrittenAndThroughTheParser) {
    fake_bytes row = fake_qtp_gaze_row(0x0102030405060708, 0);
    const std::string start =
        "00000053 00000000 00000000 00000500 00000000 00000453 | 0000"
        "05 00000004 001A0BB8"
        "05 00000004 00020BB9 02 00000004 00000001 06 00000008 0102030405060708"
        "05 00000004 00020BB9 02 00000004 00000002 05 00000004 00031F41"
        "  04 00000008 0000080000000000 04 00000008 00000C0000000000 04 00000008 0000100000000000"
        "05 00000004 00020BB9 02 00000004 00000003 05 00000004 00031F41"
        "  04 00000008 00000C0000000000 04 00000008 0000100000000000 04 00000008 0000140000000000"
        "05 00000004 00020BB9 02 00000004 00000004 05 00000004 00031F41"
        "  04 00000008 0000100000000000 04 00000008 0000140000000000 04 00000008 0000180000000000"
        "05 00000004 00020BB9 02 00000004 00000005 05 00000004 00021F40"
        "  04 00000008 0000140000000000 04 00000008 0000180000000000"
        "05 00000004 00020BB9 02 00000004 00000006 03 00000004 00060000"
        "05 00000004 00020BB9 02 00000004 00000007 02 00000004 00000007";
    fake_bytes expected = hex_bytes(start);
    ASSERT_EQ(row.size(), 1131u);
    EXPECT_EQ(hex_string(row.data(), expected.size()), hex_string(expected));

    std::vector<uint64_t> memory(64 * 1024 / 8);
    qtp_parser_t* parser = nullptr;
    ASSERT_EQ(qtp_parser_create(&parser, memory.data(), memory.size() * 8, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              QTP_PARSER_PACKAGE);
    ASSERT_EQ(qtp_parser_add_data(parser, row.data(), row.size()), QTP_PARSER_PACKAGE);
    qtp_package_t package{};
    ASSERT_EQ(qtp_parser_parse(parser, &package), QTP_PARSER_PACKAGE);
    EXPECT_EQ(package.stream_type, 1u);
    uint32_t count;
    const qtp_row_column_t* columns;
    std::memcpy(&count, package.values[0].value, 4);
    std::memcpy(&columns, package.values[0].value + 8, 8);
    ASSERT_EQ(count, 26u);
    for (uint32_t i = 0; i < count; ++i) {
        const qtp_row_column_t& c = columns[i];
        float first;
        std::memcpy(&first, c.value.value, 4);
        uint32_t word;
        std::memcpy(&word, c.value.value, 4);
        switch (c.value.type) {
            case QTP_VALUE_S64: EXPECT_EQ(c.column_id, 1u); break;
            case QTP_VALUE_POINT3D:
            case QTP_VALUE_POINT2D:
            case QTP_VALUE_FIXED16X16: EXPECT_EQ(first, static_cast<float>(c.column_id)) << c.column_id; break;
            case QTP_VALUE_U32: EXPECT_EQ(word, c.column_id); break;
            default: ADD_FAILURE() << "column " << c.column_id << " type " << c.value.type;
        }
    }
    EXPECT_EQ(qtp_parser_parse(parser, &package), QTP_PARSER_NEED_DATA);
    qtp_parser_destroy(parser);
}

TEST_F(fake_device, TimeSyncRepliesFromItsClock) {
    open(3);
    device.set_clock_us(10'250'000);
    const fake_bytes query = hex_bytes("01000000 05000000 0000000000000000 0000");
    const std::string answer = "01000000 05000000 0A000000 90D00300 0000";
    link.send(query);
    EXPECT_EQ(hex_string(link.read(18)), hex_string(hex_bytes(answer)));

    const struct {
        fake_timesync_action action;
        std::string expected;
    } cases[] = {
        {fake_timesync_action::wrong_id, "01000000 06000000 0A000000 90D00300 0000"},
        {fake_timesync_action::stale_id, "01000000 04000000 0A000000 90D00300 0000"},
        {fake_timesync_action::kind_version, "02000000 05000000 0A000000 90D00300 0000"},
        {fake_timesync_action::two_in_one, answer + answer},
        {fake_timesync_action::late, answer},
    };
    for (const auto& c : cases) {
        device.push_timesync_script({c.action, 1, 50});
        link.send(query);
        fake_bytes expected = hex_bytes(c.expected);
        EXPECT_EQ(hex_string(link.read(expected.size())), hex_string(expected));
    }
    device.push_timesync_script({fake_timesync_action::short_reply, 1, 0});
    link.send(query);
    EXPECT_EQ(link.read(18, 200).size(), 17u);
    device.push_timesync_script({fake_timesync_action::ignore, 2, 0});
    link.send(query);
    link.send(query);
    EXPECT_TRUE(link.quiet_for(100));
    link.send(query);
    EXPECT_EQ(link.read(18).size(), 18u);
    EXPECT_EQ(device.timesync_queries(), 10u);
    device.push_timesync_script({fake_timesync_action::close, 1, 0});
    link.send(query);
    EXPECT_TRUE(link.closed_by_peer());
}

// A running clock answers with what it reads at the query, and tells the
// host time at which it read a value: rate device microseconds a host one.
TEST_F(fake_device, ARunningClockAnswersWhatItReadsAndTellsWhenItReadIt) {
    open(3);
    device.set_clock_us(10'250'000);
    device.set_clock_rate(1.001);
    const uint64_t before = device.clock_now_us();
    link.send(hex_bytes("01000000 05000000 0000000000000000 0000"));
    const fake_bytes answer = link.read(18);
    ASSERT_EQ(answer.size(), 18u);
    uint32_t seconds = 0, micros = 0;
    std::memcpy(&seconds, answer.data() + 8, 4);
    std::memcpy(&micros, answer.data() + 12, 4);
    const uint64_t answered = uint64_t{seconds} * 1'000'000 + micros;
    EXPECT_GE(answered, before);
    EXPECT_LE(answered, device.clock_now_us());
    EXPECT_NEAR(device.host_time_at_clock(before + 1001) - device.host_time_at_clock(before), 1000, 1);
    EXPECT_NEAR(device.host_time_at_clock(before + 100100) - device.host_time_at_clock(before), 100000, 1);
}

// Links ended by the test while the device thread reads them: the test
// thread only shuts them, so neither the descriptor nor its number is taken
// from under a read (ThreadSanitizer sees a close or a cleared number there).
TEST_F(fake_device, LinksEndedWhileTheDeviceReadsThem) {
    // A header whose payload never ends: everything after it is only kept.
    const fake_bytes header = hex_bytes("00000051 00000001 00000000 000003E8 00000000 7FFFFFF0");
    const fake_bytes filler(4096, 0x5A);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        raw_link peer;
        ASSERT_TRUE(peer.open(device.url().substr(12), 1));
        ASSERT_TRUE(device.wait_for_open_main_links(1));
        std::atomic<size_t> written{0};
        std::thread writer([&] {
            if (::send(peer.fd, header.data(), header.size(), MSG_NOSIGNAL) <= 0) return;
            while (::send(peer.fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) written += filler.size();
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (written < 64 * filler.size() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        device.close_main_links();
        writer.join();
        EXPECT_TRUE(device.wait_for_open_main_links(0));
    }
}

// Every link the device let go of is gone from its books: links that ended
// on either side, and a main link it was told to end.
TEST_F(fake_device, EndedLinksAreLetGo) {
    const fake_bytes query = hex_bytes("01000000 05000000 0000000000000000 0000");
    for (int i = 0; i < 20; ++i) {
        raw_link sync;
        ASSERT_TRUE(sync.open(device.url().substr(12), 3));
        sync.send(query);
        ASSERT_EQ(sync.read(18).size(), 18u);
    }
    open(1);
    ASSERT_TRUE(device.wait_for_open_main_links(1));
    device.close_main_links();
    EXPECT_EQ(device.open_main_links(), 0u) << "ended at once for the test";
    EXPECT_TRUE(link.closed_by_peer());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (device.links_held() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(device.links_held(), 0u);
}

// A process that is neither the test's nor one it started, as another SDK
// process on the machine: the test's child forks it and exits at once, so
// it belongs to an ancestor; a job starts with wait_for_go, since until
// start returns that child may still be its parent. Forked from a process
// with threads, it makes system calls only, on buffers of its own.
struct stranger {
    pid_t pid = -1;
    int go[2] = {-1, -1};     // test to stranger: one byte per step
    int heard[2] = {-1, -1};  // stranger to test: what it read, step by step

    template <typename Job>
    bool start(Job job) {
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(heard, O_CLOEXEC) != 0) return false;
        pid_t middle = fork();
        if (middle < 0) return false;
        if (middle == 0) {
            if (fork() == 0) {
                close(go[1]);
                close(heard[0]);
                job(*this);
                _exit(0);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(middle, &status, 0);
        close(go[0]);
        close(heard[1]);
        go[0] = heard[1] = -1;
        return true;
    }
    ~stranger() {
        for (int fd : {go[0], go[1], heard[0], heard[1]})
            if (fd >= 0) close(fd);
    }

    // In the stranger.
    bool wait_for_go() {
        char byte;
        return ::read(go[0], &byte, 1) == 1;
    }
    int open_link(const char* name, uint8_t mode) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        size_t length = std::strlen(name);
        std::memcpy(addr.sun_path + 1, name, length);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0 ||
            ::send(fd, &mode, 1, MSG_NOSIGNAL) != 1)
            return -1;
        return fd;
    }
    // Sends the request, then hands the test exactly n bytes: what came
    // within ten seconds, zero-filled.
    void exchange(int fd, const uint8_t* request, size_t size, size_t n) {
        uint8_t got[256] = {};
        if (fd >= 0 && ::send(fd, request, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
            for (size_t at = 0; at < n && at < sizeof got;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) break;
                ssize_t r = recv(fd, got + at, n - at, 0);
                if (r <= 0) break;
                at += static_cast<size_t>(r);
            }
        }
        (void)!write(heard[1], got, n);
    }

    // Hands the test what came back within ten seconds: one byte, 'R' when
    // n bytes came, 'E' when the device ended the link first, else 'T'; then
    // the n bytes, zero-filled.
    void reply_or_end(int fd, size_t n) {
        uint8_t got[256] = {'T'};
        for (size_t at = 0; at < n && at + 1 < sizeof got;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t r = recv(fd, got + 1 + at, n - at, 0);
            if (r <= 0) {
                got[0] = 'E';
                break;
            }
            at += static_cast<size_t>(r);
            if (at == n) got[0] = 'R';
        }
        (void)!write(heard[1], got, n + 1);
    }

    // In the test.
    void say_go() { (void)!write(go[1], "g", 1); }
    fake_bytes hear(size_t n) {
        fake_bytes out(n);
        size_t at = 0;
        while (at < n) {
            pollfd p{heard[0], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t r = ::read(heard[0], out.data() + at, n - at);
            if (r <= 0) break;
            at += static_cast<size_t>(r);
        }
        out.resize(at);
        return out;
    }
};

// What another process gets, tested from a stranger. Where the test's
// process adopts every orphan, no process it starts can be one.
struct beside_a_stranger : fake_device {
    void SetUp() override {
        if (const char* why = fake_qtp_no_strangers()) GTEST_SKIP() << why;
        fake_device::SetUp();
    }
};

TEST_F(beside_a_stranger, OtherProcessesGetPlainAnswersAndChangeNothing) {
    device.set_clock_us(10'250'000);
    device.push_timesync_script({fake_timesync_action::ignore, 1, 0});
    fake_qtp_script never;
    never.never = true;
    device.set_script(1000, never);

    const fake_bytes time_query = hex_bytes("01000000 05000000 0000000000000000 0000");
    const fake_bytes version_request = hex_bytes(kVersionRequest);
    const fake_bytes subscribe_gaze = hex_bytes(
        "00000051 00000002 00000000 000004C4 00000000 00000014 | 0000 02 00000004 00000500 17 00000004 00000000");
    const std::string name = "QAREL-" + device.url().substr(12);
    stranger other;
    ASSERT_TRUE(other.start([&](stranger& self) {
        if (!self.wait_for_go()) return;
        int sync = self.open_link(name.c_str(), 3);
        self.exchange(sync, time_query.data(), time_query.size(), 18);
        int main_link = self.open_link(name.c_str(), 1);
        self.exchange(main_link, version_request.data(), version_request.size(), 35);
        if (!self.wait_for_go()) return;
        self.exchange(main_link, subscribe_gaze.data(), subscribe_gaze.size(), 24);
    }));
    other.say_go();
    EXPECT_EQ(hex_string(other.hear(18)), hex_string(hex_bytes("01000000 05000000 0A000000 90D00300 0000")));
    EXPECT_EQ(hex_string(other.hear(35)),
              hex_string(hex_bytes("00000052 00000007 00000000 000003E8 00000000 0000000B | 0000 02 00000004 00010005")));
    // What the test sends goes to its own links alone: the next thing the
    // stranger reads is its own reply.
    device.send(fake_qtp_packet('N', 0, 1040, {}));
    other.say_go();
    EXPECT_EQ(hex_string(other.hear(24)),
              hex_string(hex_bytes("00000052 00000002 00000000 000004C4 00000000 00000000")));

    EXPECT_EQ(device.timesync_queries(), 0u);
    EXPECT_EQ(device.accepted_timesync_links(), 0u);
    EXPECT_EQ(device.accepted_main_links(), 0u);
    EXPECT_EQ(device.open_main_links(), 0u);
    EXPECT_TRUE(device.requests().empty());
    EXPECT_FALSE(device.stream_running(FAKE_QTP_STREAM_GAZE));

    // The scripts still wait for this process's links.
    open(3);
    link.send(time_query);
    EXPECT_TRUE(link.quiet_for(100)) << "the ignore script applies";
    EXPECT_EQ(device.timesync_queries(), 1u);
    raw_link main_link;
    ASSERT_TRUE(main_link.open(device.url().substr(12), 1));
    main_link.send(version_request);
    ASSERT_TRUE(device.wait_for_requests(1000, 1));
    EXPECT_TRUE(main_link.quiet_for(100)) << "the never script applies";
    EXPECT_EQ(device.requests()[0].connection, 0);
}

// A stranger that opens link after link and floods each with requests it
// never reads the answers to: the device ends those links, and meanwhile the
// test's own link is answered and the test's calls return. The watchdog is
// generous: a device blocked in a write to the stranger would never answer.
TEST_F(beside_a_stranger, AStrangerThatNeverReadsHoldsNobodyUp) {
    const std::string name = "QAREL-" + device.url().substr(12);
    const fake_bytes request = hex_bytes(kVersionRequest);
    fake_bytes flood;
    // More answers than a socket holds.
    for (int i = 0; i < 600; ++i) flood.insert(flood.end(), request.begin(), request.end());
    stranger other;
    ASSERT_TRUE(other.start([&](stranger& self) {
        if (!self.wait_for_go()) return;
        std::vector<int> links;
        for (int i = 0; i < 8; ++i) {
            const int fd = self.open_link(name.c_str(), 1);
            if (fd < 0) continue;
            (void)!::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            links.push_back(fd);
        }
        (void)!write(self.heard[1], "f", 1);
        self.wait_for_go();  // holds its links, unread, until the test is done
    }));
    other.say_go();
    ASSERT_EQ(other.hear(1).size(), 1u);

    const auto bound = std::chrono::seconds(30);
    open(1);
    link.send(request);
    EXPECT_EQ(link.read(35, 30000).size(), 35u);
    auto asked = std::async(std::launch::async, [&] {
        device.set_script(1000, fake_qtp_script{});
        return device.requests().size();
    });
    ASSERT_EQ(asked.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(asked.get(), 1u);
    other.say_go();
}

// A stranger that opens link after link and holds them: the device holds
// 32 of them and ends each newcomer beyond them at once, and the test's own
// link is answered meanwhile.
TEST_F(beside_a_stranger, LinksOfAStrangerBeyondThirtyTwoAreEndedAtOnce) {
    constexpr int kLinks = 100;
    constexpr int kHeld = 32;
    const std::string name = "QAREL-" + device.url().substr(12);
    stranger other;
    ASSERT_TRUE(other.start([&](stranger& self) {
        if (!self.wait_for_go()) return;
        std::vector<int> links;
        int ended = 0;
        for (int i = 0; i < kLinks; ++i) {
            const int fd = self.open_link(name.c_str(), 1);
            if (fd >= 0) links.push_back(fd);
            else ++ended;  // ended before it could say what it is for
        }
        // Counts the links ended as they end, until as many as expected
        // ended or none more did for five seconds (the test hears for ten).
        std::vector<int> open = links;
        while (ended < kLinks - kHeld) {
            std::vector<pollfd> watched;
            for (int fd : open) watched.push_back({fd, POLLIN, 0});
            if (poll(watched.data(), watched.size(), 5000) <= 0) break;
            open.clear();
            for (const pollfd& p : watched) {
                uint8_t byte;
                if (p.revents != 0 && recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) ++ended;
                else open.push_back(p.fd);
            }
        }
        (void)!write(self.heard[1], &ended, sizeof ended);
        if (!self.wait_for_go()) return;
        // The links the device still holds show nothing.
        std::vector<pollfd> watched;
        for (int fd : open) watched.push_back({fd, POLLIN, 0});
        int held = poll(watched.data(), watched.size(), 0) == 0 ? static_cast<int>(open.size()) : -1;
        (void)!write(self.heard[1], &held, sizeof held);
        self.wait_for_go();  // holds its links until the test is done
    }));
    other.say_go();
    int ended = -1;
    const fake_bytes said = other.hear(sizeof ended);
    ASSERT_EQ(said.size(), sizeof ended);
    std::memcpy(&ended, said.data(), sizeof ended);
    EXPECT_EQ(ended, kLinks - kHeld);

    open(1);
    link.send(hex_bytes(kVersionRequest));
    EXPECT_EQ(link.read(35).size(), 35u);
    other.say_go();
    int held = -1;
    const fake_bytes told = other.hear(sizeof held);
    ASSERT_EQ(told.size(), sizeof held);
    std::memcpy(&held, told.data(), sizeof held);
    EXPECT_EQ(held, kHeld);
    other.say_go();
}

// A stranger reads the model as it stands and has its writes refused as
// writes the device does not allow: nothing it sends changes the model, so
// nothing is worked out on copies of it.
TEST_F(beside_a_stranger, AStrangerReadsTheModelAndHasItsWritesRefused) {
    device.edit_device([](fake_qtp_device::device_state& d) { d.calibration_data = {1, 2, 3}; });
    const struct {
        const char* name;
        fake_bytes request;
        fake_bytes reply;
    } cases[] = {
        {"the device name", hex_bytes("00000051 00000002 00000000 000006A4 00000000 00000000"),
         hex_bytes("00000052 00000002 00000000 000006A4 00000000 00000016 | 0000 14 0000000F 0000000B "
                   "46616B6520646576696365")},
        {"the calibration", hex_bytes("00000051 00000003 00000000 0000044C 00000000 00000000"),
         hex_bytes("00000052 00000003 00000000 0000044C 00000000 0000000E | 0000 15 00000007 00000003 010203")},
        {"a new device name",
         hex_bytes("00000051 00000004 00000000 000006AE 00000000 0000000C | 0000 14 00000005 00000001 78"),
         hex_bytes("00000052 00000004 00000000 000006AE 20000502 00000000")},
        {"a pause", hex_bytes("00000051 00000005 00000000 00000C1C 00000000 0000000B | 0000 02 00000004 00000001"),
         hex_bytes("00000052 00000005 00000000 00000C1C 20000502 00000000")},
    };
    const std::string name = "QAREL-" + device.url().substr(12);
    stranger other;
    ASSERT_TRUE(other.start([&](stranger& self) {
        if (!self.wait_for_go()) return;
        const int main_link = self.open_link(name.c_str(), 1);
        for (const auto& c : cases) self.exchange(main_link, c.request.data(), c.request.size(), c.reply.size());
    }));
    other.say_go();
    for (const auto& c : cases) EXPECT_EQ(hex_string(other.hear(c.reply.size())), hex_string(c.reply)) << c.name;
    EXPECT_EQ(device.settings().device_name, "Fake device");
    EXPECT_FALSE(device.device_snapshot().paused);
    EXPECT_TRUE(device.requests().empty());
}

// A stranger's request may be announced at 64 KiB at most: one above ends
// its link before the device keeps any of it.
TEST_F(beside_a_stranger, AStrangersRequestAbove64KiBEndsItsLink) {
    const struct {
        uint32_t length;
        char outcome;  // as stranger::reply_or_end tells it
    } cases[] = {{65536, 'R'}, {65537, 'E'}};
    const fake_bytes reply = hex_bytes(
        "00000052 00000001 00000000 000006A4 00000000 00000016 | 0000 14 0000000F 0000000B 46616B6520646576696365");
    const std::string name = "QAREL-" + device.url().substr(12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        fake_bytes request = fake_qtp_fields{}.be('Q', 4).be(1, 4).be(0, 4).be(1700, 4).be(0, 4).be(c.length, 4).bytes;
        request.resize(request.size() + c.length, 0);  // the status word 0, then filler the op does not read
        stranger other;
        ASSERT_TRUE(other.start([&](stranger& self) {
            if (!self.wait_for_go()) return;
            const int main_link = self.open_link(name.c_str(), 1);
            (void)!::send(main_link, request.data(), request.size(), MSG_NOSIGNAL);
            self.reply_or_end(main_link, reply.size());
        }));
        other.say_go();
        const fake_bytes heard = other.hear(1 + reply.size());
        ASSERT_EQ(heard.size(), 1 + reply.size());
        EXPECT_EQ(static_cast<char>(heard[0]), c.outcome);
        if (c.outcome == 'R') {
            EXPECT_EQ(hex_string(fake_bytes(heard.begin() + 1, heard.end())), hex_string(reply));
        }
    }
}

// Over TCP and UDP a peer is the test's when a socket of the test's process
// of the peer's kind has the peer's address. A stranger's link from the port
// of the test's datagram socket, and a stranger's datagram from the device's
// own time-sync port (bound beside it), are a stranger's: answered plainly,
// counted nowhere.
TEST_F(beside_a_stranger, OverIpTheSocketKindAndTheDevicesOwnPortsDoNotMakeAPeerTheTests) {
    const fake_bytes version_request = hex_bytes(kVersionRequest);
    const fake_bytes query = hex_bytes("01000000 05000000 0000000000000000 0000");
    const int datagrams = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof own;
    ASSERT_EQ(bind(datagrams, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ASSERT_EQ(getsockname(datagrams, reinterpret_cast<sockaddr*>(&own), &length), 0);
    // Both strangers are forked before a device listens on IP: a copy of its
    // listener in a stranger would keep the port from the next device.
    stranger from_datagram_port;
    ASSERT_TRUE(from_datagram_port.start([&](stranger& self) {
        if (!self.wait_for_go()) return;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in device_address = own;
        device_address.sin_port = htons(4455);
        const bool linked = bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
                            connect(fd, reinterpret_cast<const sockaddr*>(&device_address), sizeof device_address) == 0;
        self.exchange(linked ? fd : -1, version_request.data(), version_request.size(), 35);
    }));
    stranger from_device_port;
    ASSERT_TRUE(from_device_port.start([&](stranger& self) {
        if (!self.wait_for_go()) return;
        const int fd = udp_socket_at("127.0.0.1", 4457);
        // Another loopback address: only the device's socket, bound to every
        // address, takes it.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4457);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        uint8_t answer[18] = {};
        if (fd >= 0 &&
            sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(query.size())) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) == 1) (void)!recv(fd, answer, sizeof answer, 0);  // within the test's hearing
        }
        (void)!write(self.heard[1], answer, sizeof answer);
    }));
    {
        fake_qtp_device over_ip{{fake_qtp_unique_name("ip"), true, 0x10005}};
        ASSERT_TRUE(over_ip.start());
        from_datagram_port.say_go();
        EXPECT_EQ(hex_string(from_datagram_port.hear(35)),
                  hex_string(hex_bytes("00000052 00000007 00000000 000003E8 00000000 0000000B | 0000 02 00000004 00010005")));
        EXPECT_EQ(over_ip.accepted_main_links(), 0u);
        EXPECT_TRUE(over_ip.requests().empty());
    }
    close(datagrams);
    fake_qtp_device any_address{{fake_qtp_unique_name("any"), false, 0x10005, true}};
    any_address.set_clock_us(10'250'000);
    any_address.push_timesync_script({fake_timesync_action::ignore, 1, 0});  // the test's query goes unanswered
    ASSERT_TRUE(any_address.start());
    from_device_port.say_go();
    EXPECT_EQ(hex_string(from_device_port.hear(18)), hex_string(hex_bytes("01000000 05000000 0A000000 90D00300 0000")));
    EXPECT_EQ(any_address.timesync_queries(), 0u);
}

// The device stopped (destroyed, here) while a link subscribes and
// unsubscribes without pause: a stream writer the device thread starts
// meanwhile is joined too, whatever the moment.
TEST(FakeQtpDevice, GoesWhileSubscriptionsComeAndGo) {
    const fake_bytes subscribe = hex_bytes(
        "00000051 00000002 00000000 000004C4 00000000 00000014 | 0000 02 00000004 00000500 17 00000004 00000000");
    const fake_bytes unsubscribe =
        hex_bytes("00000051 00000003 00000000 000004CE 00000000 0000000B | 0000 02 00000004 00000500");
    fake_bytes toggles;
    for (int i = 0; i < 50; ++i) {
        toggles.insert(toggles.end(), subscribe.begin(), subscribe.end());
        toggles.insert(toggles.end(), unsubscribe.begin(), unsubscribe.end());
    }
    for (int round = 0; round < 40; ++round) {
        auto device = std::make_unique<fake_qtp_device>(fake_qtp_device_options{fake_qtp_unique_name("storm")});
        ASSERT_TRUE(device->start());
        raw_link storm;
        ASSERT_TRUE(storm.open(device->url().substr(12), 1));
        std::atomic<bool> going{true};
        std::thread sender([&] {
            uint8_t sink[65536];
            while (going) {
                (void)!::send(storm.fd, toggles.data(), toggles.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                while (recv(storm.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        device.reset();
        going = false;
        sender.join();
    }
}

// Runs the tests this filter names in this executable started as the first
// process of a pid namespace with a /proc of its own (a container's entry
// point): their exit status, or 77 when this user may not make the
// namespaces, and what they printed (kept from the test's own output, which
// ctest reads for skips).
struct first_process_run {
    int status = 1;
    std::string output;
};
first_process_run run_as_first_process(const char* filter) {
    first_process_run run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t parent = getpid();
    const pid_t outer = fork();
    if (outer == 0) {
        test_child_dies_with_parent(parent);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
        const pid_t first = fork();
        if (first < 0) _exit(1);
        if (first == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(77);
            dup2(out[1], 1);
            dup2(out[1], 2);
            setenv("FAKE_QTP_FIRST_PROCESS", "1", 1);
            const std::string argument = std::string("--gtest_filter=") + filter;
            execl("/proc/self/exe", "fake_qtp_device_test", argument.c_str(), nullptr);
            _exit(1);
        }
        close(out[1]);
        int status = 0;
        if (waitpid(first, &status, 0) != first) _exit(1);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(out[1]);
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) run.output.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (outer > 0 && waitpid(outer, &status, 0) == outer && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// Started that way, the device still takes its own process's links as the
// test's (the test below).
TEST(FakeQtpDevice, AsTheFirstProcessOfItsNamespaceItKnowsItsOwnLinks) {
    const first_process_run run = run_as_first_process("FakeQtpFirstProcess.*");
    if (run.status == 77) GTEST_SKIP() << "no pid and mount namespaces for this user";
    EXPECT_EQ(run.status, 0) << run.output;
}

// There every process the test starts ends up its own descendant: the tests
// of what a stranger gets skip rather than fail.
TEST(FakeQtpDevice, AsTheFirstProcessOfItsNamespaceTheStrangerTestsSkip) {
    const first_process_run run = run_as_first_process("beside_a_stranger.*");
    if (run.status == 77) GTEST_SKIP() << "no pid and mount namespaces for this user";
    EXPECT_EQ(run.status, 0) << run.output;
    // Spelt in two, so that ctest does not read this line's failure as a skip.
    const std::string skipped = std::string("[  SKIPPED") + " ] beside_a_stranger.";
    EXPECT_NE(run.output.find(skipped), std::string::npos) << run.output;
}

// The foreign prober starts from a script it can read, with python3 on the
// path; without either, start fails rather than hand back a process that
// is gone.
TEST(FakeQtpForeignProbe, StartsOnlyWhenTheProberRuns) {
    const char* path = getenv("PATH");
    const std::string saved = path != nullptr ? path : "/usr/bin:/bin";
    const struct {
        const char* name;
        const char* script;
        std::string path;
        bool started;
    } cases[] = {
        {"the prober", FOREIGN_QTP_PROBE_PATH, saved, true},
        {"a script that is not there", "/nonexistent/foreign_qtp_probe.py", saved, false},
        {"no python3 on the path", FOREIGN_QTP_PROBE_PATH, "/nonexistent", false},
    };
    for (const auto& c : cases) {
        fake_qtp_foreign_probe probe;
        setenv("PATH", c.path.c_str(), 1);
        const bool started = probe.start(c.script);
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(started, c.started) << c.name;
        EXPECT_EQ(probe.pid > 0, c.started) << c.name;
    }
}

TEST(FakeQtpFirstProcess, OwnLinksAreTheTests) {
    if (getenv("FAKE_QTP_FIRST_PROCESS") == nullptr) GTEST_SKIP() << "run by the test above";
    ASSERT_EQ(getpid(), 1);
    fake_qtp_device device{{fake_qtp_unique_name("first")}};
    ASSERT_TRUE(device.start());
    raw_link link;
    ASSERT_TRUE(link.open(device.url().substr(12), 1));
    EXPECT_TRUE(device.wait_for_open_main_links(1));
    link.send(hex_bytes(kVersionRequest));
    EXPECT_TRUE(device.wait_for_requests(1000, 1));
}

// The executable: it prints its URL, answers with the version it was given,
// streams gaze rows from a gaze subscription until its end, and ends cleanly
// on SIGTERM.
TEST(FakeQtpExecutable, ServesUntilTerminated) {
    std::string name = fake_qtp_unique_name("exe");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const char* argv[] = {FAKE_QTP_DEVICE_PATH, "--name", name.c_str(), "--version", "0x10004",
                          "--gaze-hz", "200", nullptr};
    const pid_t pid = test_child_start(argv[0], const_cast<char**>(argv), {-1, out[1], false});
    close(out[1]);
    ASSERT_GT(pid, 0);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    EXPECT_EQ(line, "qarel-qtp://" + name);

    raw_link link;
    ASSERT_TRUE(link.open(name, 1));
    // Packets up to the reply: the reply's payload, and how many gaze rows came first.
    auto until_reply = [&](size_t* rows) {
        for (int i = 0; i < 1000; ++i) {
            fake_bytes header = link.read(24);
            if (header.size() != 24u) break;
            uint32_t length = uint32_t{header[20]} << 24 | uint32_t{header[21]} << 16 |
                              uint32_t{header[22]} << 8 | header[23];
            fake_bytes payload = link.read(length);
            if (header[3] == 'R') return payload;
            EXPECT_EQ(hex_string(fake_bytes(header.begin(), header.begin() + 16)),
                      hex_string(hex_bytes("00000053 00000000 00000000 00000500")));
            ++*rows;
        }
        ADD_FAILURE() << "no reply";
        return fake_bytes{};
    };
    size_t rows = 0;
    link.send(hex_bytes(kVersionRequest));
    EXPECT_EQ(hex_string(until_reply(&rows)), hex_string(hex_bytes("0000 02 00000004 00010004")));
    EXPECT_EQ(rows, 0u);
    EXPECT_TRUE(link.quiet_for(100));

    // Subscribing to gaze starts the rows: some may come ahead of the reply.
    link.send(hex_bytes("00000051 00000008 00000000 000004C4 00000000 00000014 |"
                        " 0000 02 00000004 00000500 17 00000004 00000000"));
    EXPECT_EQ(until_reply(&rows).size(), 0u);
    fake_bytes row_header = link.read(24);
    EXPECT_EQ(hex_string(row_header), hex_string(hex_bytes("00000053 00000000 00000000 00000500 00000000 00000453")));
    link.read(0x453);

    // Behind the unsubscribe's reply nothing more comes.
    link.send(hex_bytes("00000051 00000009 00000000 000004CE 00000000 0000000B |"
                        " 0000 02 00000004 00000500"));
    EXPECT_EQ(until_reply(&rows).size(), 0u);
    EXPECT_TRUE(link.quiet_for(100));

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A device process ends with the test that started it, even one stopped as
// a test stops the peer it talks to: a test that a watchdog aborts leaves no
// device running on and holding ctest's output pipe. The test here is a copy
// of this one running the case below, killed once its device runs.
TEST(FakeQtpExecutable, EndsWithTheTestThatStartedIt) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=FakeQtpExecutable.DISABLED_StartsADeviceAndWaits", nullptr};
    const pid_t owner = test_child_start(argv[0], const_cast<char**>(argv), {-1, out[1], false});
    close(out[1]);
    ASSERT_GT(owner, 0);
    std::string said;
    size_t at = std::string::npos;
    for (pollfd p{out[0], POLLIN, 0}; (at = said.find("DEVICE ")) == std::string::npos ||
                                      said.find('\n', at) == std::string::npos;) {
        char chunk[512];
        ssize_t n = 0;
        if (poll(&p, 1, 20'000) != 1 || (n = read(out[0], chunk, sizeof chunk)) <= 0) break;
        said.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    ASSERT_NE(at, std::string::npos) << said;
    const pid_t device = static_cast<pid_t>(std::stol(said.substr(at + 7)));
    const int watched = static_cast<int>(syscall(SYS_pidfd_open, device, 0));
    ASSERT_GE(watched, 0);
    ASSERT_EQ(kill(device, SIGSTOP), 0);

    ASSERT_EQ(kill(owner, SIGKILL), 0);
    ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
    pollfd ended{watched, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 20'000), 1) << "the device outlived its test";
    syscall(SYS_pidfd_send_signal, watched, SIGKILL, nullptr, 0);
    close(watched);
}

// Run only by the test above, as its test process.
TEST(FakeQtpExecutable, DISABLED_StartsADeviceAndWaits) {
    fake_qtp_device_process device;
    ASSERT_TRUE(device.start(FAKE_QTP_DEVICE_PATH, {"--name", fake_qtp_unique_name("owned")}));
    std::printf("DEVICE %d\n", static_cast<int>(device.pid));
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

TEST(FakeQtpRows, MonotonicRowCarriesTheClockAndTheSequence) {
    auto now_us = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
    };
    auto big_endian = [](const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p[i];
        return v;
    };
    const fake_bytes pupil_column = hex_bytes("02 00000004 00000006 03 00000004");
    for (uint64_t sequence : {uint64_t{0}, uint64_t{41}, FAKE_QTP_SEQUENCE_MODULUS + 3}) {
        const int64_t before = now_us();
        const fake_bytes row = fake_qtp_monotonic_gaze_row(sequence);
        const int64_t after = now_us();
        ASSERT_EQ(row.size(), 1131u);
        const auto stamp = static_cast<int64_t>(big_endian(row.data() + 58, 8));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        auto at = std::search(row.begin(), row.end(), pupil_column.begin(), pupil_column.end());
        ASSERT_NE(at, row.end());
        const uint8_t* value = &*at + pupil_column.size();
        EXPECT_EQ(big_endian(value, 4), (sequence % FAKE_QTP_SEQUENCE_MODULUS) << 16) << sequence;
    }
}

namespace {

// The value bytes of a column of a gaze row: the column's id field, then the
// value's own type and length.
const uint8_t* column_value(const fake_bytes& row, uint32_t id, const char* type_and_length) {
    const fake_bytes key = hex_bytes("02 00000004 " + hex_string(fake_bytes{0, 0, 0, static_cast<uint8_t>(id)}) + " " +
                                     type_and_length);
    auto at = std::search(row.begin(), row.end(), key.begin(), key.end());
    return at == row.end() ? nullptr : &*at + key.size();
}

int64_t big_endian_signed(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return n == 4 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

// The process's default gaze: the wire says both eyes and their openness are
// valid, pupils are 3-4 mm, and the gaze point moves smoothly about the whole
// display area; the monotonic row keeps its sequence on such a row.
TEST(FakeQtpRows, LivelyRowsShowBothEyesLookingAboutTheDisplay) {
    double low[2] = {1, 1}, high[2] = {0, 0};
    fake_qtp_lively_sample before = fake_qtp_lively_gaze(0);
    for (int64_t stamp = 0; stamp <= 60'000'000; stamp += 1'000) {
        const fake_qtp_lively_sample s = fake_qtp_lively_gaze(stamp);
        for (int side = 0; side < 2; ++side) {
            const fake_qtp_lively_eye& eye = s.eye[side];
            for (int i = 0; i < 2; ++i) {
                low[i] = std::min(low[i], eye.point_on_display[i]);
                high[i] = std::max(high[i], eye.point_on_display[i]);
                // A millisecond moves the point by far less than a hundredth.
                ASSERT_LT(std::abs(eye.point_on_display[i] - before.eye[side].point_on_display[i]), 0.01) << stamp;
            }
            ASSERT_GE(eye.pupil_mm, 3.0) << stamp;
            ASSERT_LE(eye.pupil_mm, 4.0) << stamp;
            ASSERT_GT(eye.origin[2], 600.0) << stamp;
            ASSERT_LT(eye.origin[2], 700.0) << stamp;
            ASSERT_GT(eye.centre[2], eye.origin[2]) << stamp;
            for (double v : eye.origin_in_track_box) {
                ASSERT_GE(v, 0.0) << stamp;
                ASSERT_LE(v, 1.0) << stamp;
            }
        }
        ASSERT_LT(s.eye[0].point_on_display[0], s.eye[1].point_on_display[0]) << stamp;
        before = s;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(low[i], 0.0);
        EXPECT_LE(high[i], 1.0);
        EXPECT_GT(high[i] - low[i], 0.5) << "the point covers the display, axis " << i;
    }

    const struct {
        const char* name;
        fake_bytes row;
        int64_t left_pupil_fixed;  // -1: the sample's
    } rows[] = {
        {"lively", fake_qtp_lively_gaze_row(123'456'789), -1},
        {"monotonic", fake_qtp_monotonic_gaze_row(FAKE_QTP_SEQUENCE_MODULUS + 41), int64_t{41} << 16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.row.size(), fake_qtp_gaze_row(0, 0).size());
        const fake_qtp_lively_sample s = fake_qtp_lively_gaze(big_endian_signed(r.row.data() + 58, 8));
        for (uint32_t validity : {7u, 13u}) {
            const uint8_t* v = column_value(r.row, validity, "02 00000004");
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(big_endian_signed(v, 4), 0) << "eye validity " << validity;
        }
        for (uint32_t validity : {42u, 44u}) EXPECT_EQ(big_endian_signed(column_value(r.row, validity, "02 00000004"), 4), 1);
        const uint8_t* left_pupil = column_value(r.row, 6, "03 00000004");
        const uint8_t* right_pupil = column_value(r.row, 12, "03 00000004");
        ASSERT_NE(left_pupil, nullptr);
        ASSERT_NE(right_pupil, nullptr);
        EXPECT_EQ(big_endian_signed(left_pupil, 4),
                  r.left_pupil_fixed >= 0 ? r.left_pupil_fixed : static_cast<int64_t>(s.eye[0].pupil_mm * 65536));
        EXPECT_EQ(big_endian_signed(right_pupil, 4), static_cast<int64_t>(s.eye[1].pupil_mm * 65536));
        // The left eye's point on the display: a node of two 22.42 fields.
        const uint8_t* point = column_value(r.row, 5, "05 00000004 00021F40 04 00000008");
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(static_cast<double>(big_endian_signed(point, 8)) / 4398046511104.0, s.eye[0].point_on_display[0]);
        EXPECT_EQ(static_cast<double>(big_endian_signed(point + 8 + 5, 8)) / 4398046511104.0,
                  s.eye[0].point_on_display[1]);
    }
}
