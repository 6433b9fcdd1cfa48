// The fake services process checked from raw local sockets against
// hand-written bytes: its handshake answer, its frame reassembly, its
// reports, its answers and its pushes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "peer_harness.h"
#include "service_protocol_generated.h"

namespace {

// Every wait for a line, a byte or a frame uses this bound; checks that expect silence poll for
// only 100 ms instead, so a slow machine delays a passing test but cannot fail it.
constexpr int kGenerousMs = 20000;

// The pid keeps tests in separate processes apart, and the counter keeps apart several fakes in
// one process, so no two bind the same abstract name. For example, pid 1234, stem "hello", first
// call gives "fake-services-test-1234-hello-0".
std::string unique_name(const char* stem) {
    static int counter = 0;
    return "fake-services-test-" + std::to_string(getpid()) + "-" + stem + "-" + std::to_string(counter++);
}

// Abstract address: value-initialisation leaves sun_path[0] zero, the name follows it, and the
// length counts the leading zero and the name but no terminator. Returns -1 when nothing listens
// at the name.
int connect_abstract(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_bytes(int fd, const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a link the fake has already closed into a failed send rather
    // than a SIGPIPE that would end the test binary.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Exactly n bytes, or fewer when the link ends or nothing comes in time.
std::vector<uint8_t> recv_exactly(int fd, size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kGenerousMs) != 1) break;
        uint8_t buffer[4096];
        // Reads no more than is still owed, so the bytes of a following frame stay queued for the
        // next call.
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// One whole frame: the header checked by hand, the body returned.
std::vector<uint8_t> recv_frame(int fd) {
    // The header is a 4-byte magic, a 4-byte body length and a check word equal to the length XOR
    // 0x7073786f. For kInitializeFrame the length is 0x3c, and 0x3c ^ 0x7073786f gives 0x53787370,
    // the third word.
    const std::vector<uint8_t> header = recv_exactly(fd, 12);
    // A short header means the link ended or timed out; the empty body then fails the caller's
    // verifier.
    if (header.size() != 12) return {};
    EXPECT_EQ(hex_string(header.data(), 4), "6f787370");
    uint32_t n = 0, check = 0;
    std::memcpy(&n, header.data() + 4, 4);
    std::memcpy(&check, header.data() + 8, 4);
    EXPECT_EQ(check, n ^ 0x7073786fu);
    return recv_exactly(fd, n);
}

// request_initialize, id 7, device_url "ab", subscription_client_id 5, framed.
const std::vector<uint8_t> kInitializeFrame = hex_bytes(
    "6f787370 3c000000 53787370"
    "10000000"
    "0a00 1000 0400 0c00 0800 0000"
    "0c000000 07000000 10000000 02 000000"
    "0800 0c00 0400 0800"
    "08000000 08000000 05000000"
    "02000000 6162 0000");

// Each test owns one fake process under a fresh name. start puts the extra flags after --name and
// succeeds only once the process has printed READY.
struct fake_under_test {
    peer_process peer;
    std::string name;
    bool start(const char* stem, std::vector<std::string> extra = {}) {
        name = unique_name(stem);
        std::vector<std::string> args = {"--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        return peer_start_program(&peer, FAKE_SERVICES_PATH, args) && peer_wait_ready(&peer, kGenerousMs);
    }
    bool line(const std::string& prefix, std::string* out = nullptr) {
        return peer_wait_line(&peer, prefix, out, kGenerousMs);
    }
    // A link with its handshake done; its client id through id.
    int link(uint32_t mode, std::string* id) {
        const int fd = connect_abstract(name);
        if (fd < 0) return -1;
        // The handshake is 8 bytes: the mode in host order, then 42 in byte 4. Mode 10001 (0x2711)
        // thus goes out as 112700002a000000, which the HELLO line echoes.
        std::vector<uint8_t> hello(8);
        std::memcpy(hello.data(), &mode, 4);
        hello[4] = 42;
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        *id = hex_string(recv_exactly(fd, 4));
        return fd;
    }
};

TEST(fake_services, handshakes_are_answered_with_exactly_a_client_id) {
    fake_under_test fake;
    ASSERT_TRUE(fake.start("hello", {"--client-id", "5"}));
    std::string id;
    const int command = fake.link(10001, &id);
    ASSERT_GE(command, 0);
    // Ids count up from --client-id: 5 for the first link, then 6 for the second.
    EXPECT_EQ(id, "05000000");
    std::string line;
    ASSERT_TRUE(fake.line("HELLO", &line));
    EXPECT_EQ(line, "HELLO mode=10001 pid=42 bytes=112700002a000000 client=5");
    const int subscription = fake.link(10002, &id);
    EXPECT_EQ(id, "06000000");
    // Nothing follows the four bytes.
    pollfd p{command, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
    close(command);
    close(subscription);
}

TEST(fake_services, no_client_id_on_demand) {
    fake_under_test fake;
    ASSERT_TRUE(fake.start("no-id", {"--no-client-id"}));
    std::string id;
    const int fd = fake.link(10002, &id);
    EXPECT_EQ(id, "ffffffff");
    close(fd);
}

TEST(fake_services, a_hand_written_request_split_in_two_is_read_and_answered) {
    fake_under_test fake;
    // The numbers are read by strtoul with base 0, so "0x81" is taken as hex.
    ASSERT_TRUE(fake.start("initialise", {"--init-status", "4", "--features", "0x81"}));
    std::string id;
    const int fd = fake.link(10001, &id);
    // Split after the 12-byte header and 8 body bytes, with a 50 ms pause, so the fake must join a
    // frame that arrives in two reads.
    send_bytes(fd, std::vector<uint8_t>(kInitializeFrame.begin(), kInitializeFrame.begin() + 20));
    usleep(50'000);
    send_bytes(fd, std::vector<uint8_t>(kInitializeFrame.begin() + 20, kInitializeFrame.end()));
    std::string line;
    ASSERT_TRUE(fake.line("REQ", &line));
    // The url and client id reported here are the ones written into kInitializeFrame.
    EXPECT_EQ(line, "REQ 2 id=7 url=ab client=5");

    const std::vector<uint8_t> body = recv_frame(fd);
    flatbuffers::Verifier verifier(body.data(), body.size());
    ASSERT_TRUE(flatbuf::VerifymessageBuffer(verifier));
    const flatbuf::message* m = flatbuf::Getmessage(body.data());
    EXPECT_EQ(m->id(), 7u);
    const auto* r = m->op_as_response_initialize();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error(), 4u);
    EXPECT_TRUE(r->supports_head_pose());
    EXPECT_FALSE(r->supports_display_info());
    EXPECT_TRUE(r->supports_profiles());
    close(fd);
}

// The pump's backlog test relies on it: the answer, whole, that many times
// over, and nothing behind.
TEST(fake_services, copies_repeat_every_answer_of_one_kind) {
    fake_under_test fake;
    ASSERT_TRUE(fake.start("copies"));
    // Kind 2 is the wire kind the initialise request reports in its REQ line, so its single answer
    // should arrive as three whole frames.
    ASSERT_TRUE(peer_send_line(&fake.peer, "copies 2 3"));
    ASSERT_TRUE(fake.line("OK copies"));
    std::string id;
    const int fd = fake.link(10001, &id);
    send_bytes(fd, kInitializeFrame);
    ASSERT_TRUE(fake.line("REQ 2 id=7"));
    for (int copy = 0; copy < 3; ++copy) {
        SCOPED_TRACE(copy);
        const std::vector<uint8_t> body = recv_frame(fd);
        flatbuffers::Verifier verifier(body.data(), body.size());
        ASSERT_TRUE(flatbuf::VerifymessageBuffer(verifier));
        const flatbuf::message* m = flatbuf::Getmessage(body.data());
        EXPECT_EQ(m->id(), 7u);
        EXPECT_NE(m->op_as_response_initialize(), nullptr);
    }
    // After the three copies nothing more may arrive.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
    close(fd);
}

TEST(fake_services, pushes_wait_for_an_initialised_client) {
    fake_under_test fake;
    ASSERT_TRUE(fake.start("push"));
    std::string id;
    const int command = fake.link(10001, &id);
    const int subscription = fake.link(10002, &id);
    ASSERT_TRUE(peer_send_line(&fake.peer, "push-headpose 8 5"));
    // A push refused before any client has initialised; once the command link has sent its
    // initialise, the same command succeeds.
    ASSERT_TRUE(fake.line("ERR push before initialise"));
    send_bytes(command, kInitializeFrame);
    ASSERT_TRUE(fake.line("REQ 2"));
    ASSERT_TRUE(peer_send_line(&fake.peer, "push-headpose 49 5"));
    ASSERT_TRUE(fake.line("OK push 1"));
    const std::vector<uint8_t> body = recv_frame(subscription);
    flatbuffers::Verifier verifier(body.data(), body.size());
    ASSERT_TRUE(flatbuf::VerifymessageBuffer(verifier));
    const auto* pose = flatbuf::Getmessage(body.data())->op_as_subscription_head_pose_v2();
    ASSERT_NE(pose, nullptr);
    EXPECT_EQ(pose->timestamp_low(), 5u);
    close(command);
    close(subscription);
}

// The services link's reopening tests count links by the ACCEPT lines, also
// where the process plays another program that answers junk and closes.
TEST(fake_services, every_link_is_told_and_a_foreign_program_answers_junk_and_closes) {
    fake_under_test fake;
    ASSERT_TRUE(fake.start("foreign"));
    // Five bytes of junk are set here. Asking for six below returns only these five, because the
    // fake closes the link right after them.
    ASSERT_TRUE(peer_send_line(&fake.peer, "foreign 485454502f"));
    ASSERT_TRUE(fake.line("OK foreign"));
    const int fd = connect_abstract(fake.name);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fake.line("ACCEPT"));
    send_bytes(fd, hex_bytes("11270000 2a000000"));
    EXPECT_EQ(hex_string(recv_exactly(fd, 6)), "485454502f");
    ASSERT_TRUE(fake.line("CLOSED mode=0"));
    close(fd);

    // "foreign" alone: the process serves again.
    ASSERT_TRUE(peer_send_line(&fake.peer, "foreign"));
    ASSERT_TRUE(fake.line("OK foreign"));
    std::string id;
    const int served = fake.link(10001, &id);
    ASSERT_TRUE(fake.line("ACCEPT"));
    // With no --client-id the first id is 1, so the foreign link consumed none.
    EXPECT_EQ(id, "01000000");
    close(served);
}

TEST(fake_services, a_bad_frame_header_closes_the_link) {
    fake_under_test fake;
    ASSERT_TRUE(fake.start("bad"));
    std::string id;
    const int fd = fake.link(10001, &id);
    // The first four bytes are not the magic; the fake reports the frame and closes, so the
    // single-byte read below sees the end of the link and comes back empty.
    send_bytes(fd, hex_bytes("00112233 44556677 8899aabb ccdd"));
    ASSERT_TRUE(fake.line("ERR bad frame header"));
    EXPECT_TRUE(recv_exactly(fd, 1).empty());
    close(fd);
}

}  // namespace
