// The service-mode service in another process (prp-test-service) on the fake
// legacy device, reached by PRP clients of this process: device name, gaze in
// order, time sync, two clients on one stream, the usage report, a clean
// stop, and the clients it keeps on against local processes that misuse it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "prp_client.h"
#include "prp_service_listed.h"
#include "prp_test_service_process.h"
#include "recording_log.h"
#include "transport.h"

namespace {

struct client_block {
    alignas(16) uint8_t bytes[36864];
};

void* plain_alloc(void*, size_t size) { return std::malloc(size); }
void plain_free(void*, void* block) { std::free(block); }

// A PRP client that keeps the time stamps of the gaze points it is handed.
struct gaze_client {
    std::unique_ptr<client_block> memory = std::make_unique<client_block>();
    prp_client_t* client = nullptr;
    std::vector<int64_t> stamps;

    ~gaze_client() {
        if (client != nullptr) prp_client_destroy(client);
    }

    prp_error_enum_t connect(const std::string& url, std::vector<prp_property_notification_t>* changes = nullptr,
                             int attempts = 3, logging_setup log = silent_log()) {
        prp_client_config_t config;
        std::memset(&config, 0, sizeof config);
        std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
        const uint32_t version[4] = {1, 0, 0, 0};
        std::memcpy(config.client_version, version, sizeof version);
        config.field_of_use = PRP_FIELD_OF_USE_1;
        config.on_stream = [](prp_stream_enum_t stream, const prp_stream_union_t* data, void* user) {
            if (stream == PRP_STREAM_ENUM_GAZE_POINT) {
                static_cast<gaze_client*>(user)->stamps.push_back(data->gaze_point.timestamp_us);
            }
        };
        config.on_stream_user = this;
        if (changes != nullptr) {
            config.on_notification = [](const prp_property_notification_t* n, void* user) {
                static_cast<std::vector<prp_property_notification_t>*>(user)->push_back(*n);
            };
            config.on_notification_user = changes;
        }
        // Each handshake step has 1 s: on a loaded machine a step can miss it,
        // which says nothing about the service, so a refused connect is tried again.
        prp_error_enum_t result = PRP_ERROR_ENUM_CONNECTION_FAILED;
        for (int attempt = 0; attempt < attempts && result == PRP_ERROR_ENUM_CONNECTION_FAILED; ++attempt) {
            result = prp_client_create(&client, memory.get(), sizeof(client_block), &config,
                                       log, prp_accumulator_alloc_t{nullptr, plain_alloc, plain_free}, nullptr,
                                       nullptr);
        }
        return result;
    }

    // One wait of at most 20 ms on the subscription channel, then a pass.
    prp_error_enum_t pump() {
        if (transport_wait_object_t* object = prp_client_acquire_wait_object(client)) {
            transport_wait(&object, 1, 20'000, nullptr);
            prp_client_release_wait_object(client);
        }
        return prp_client_process_subscriptions(client);
    }

    bool pump_until(size_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stamps.size() < count) {
            if (std::chrono::steady_clock::now() > limit || pump() != PRP_ERROR_ENUM_NO_ERROR) return false;
        }
        return true;
    }
};

void copy_name(const prp_property_union_t* value, void* user) {
    *static_cast<std::string*>(user) = value->device_name.value;
}

struct service_on_fake_device : ::testing::Test {
    std::string name = fake_qtp_unique_name("svc");
    fake_qtp_device device{{name, false, 0x10008}};
    prp_test_service_process service;

    void SetUp() override {
        auto settings = device.settings();
        settings.device_name = "Device " + name;
        device.set_settings(settings);
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE,
                               [](uint64_t index, int64_t stamp) { return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index)); });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 300);
        ASSERT_TRUE(device.start());
    }
    void TearDown() override {
        service.stop(SIGKILL);
        device.stop();
    }
};

// The legacy op code of a custom command, which the device may take 15 s for.
constexpr uint32_t kCustomCommandOp = 5000;

bool strictly_increasing(const std::vector<int64_t>& stamps) {
    return std::adjacent_find(stamps.begin(), stamps.end(),
                              [](int64_t a, int64_t b) { return b <= a; }) == stamps.end();
}

TEST_F(service_on_fake_device, ServesNameGazeAndTimeAndStopsCleanlyOnSigterm) {
    ASSERT_TRUE(service.start(device.url()));
    EXPECT_EQ(service.url, "qarel-prp://" + name);

    gaze_client c;
    ASSERT_EQ(c.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    std::string device_name;
    ASSERT_EQ(prp_client_property_get(c.client, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_name, &device_name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(device_name, "Device " + name);

    ASSERT_EQ(prp_client_stream_start(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(c.pump_until(100));
    EXPECT_TRUE(strictly_increasing(c.stamps));
    // The device's clock steps 1 ms a row: none lost between the first and the last.
    EXPECT_EQ(c.stamps.back() - c.stamps.front(), static_cast<int64_t>(c.stamps.size() - 1) * 1000);

    prp_client_timesync_data_t sample{};
    ASSERT_EQ(prp_client_timesync(c.client, &sample), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_LE(sample.system_request_time_us, sample.system_response_time_us);

    ASSERT_EQ(prp_client_stream_stop(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_destroy(c.client);
    c.client = nullptr;
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_FALSE(prp_service_listed("qarel-prp://" + name)) << "its names are gone";
}

TEST_F(service_on_fake_device, StopsCleanlyOnSigintAndAtTheEndOfItsInput) {
    ASSERT_TRUE(service.start(device.url(), {"--id", name + "-int"}));
    EXPECT_EQ(service.url, "qarel-prp://" + name + "-int");
    EXPECT_EQ(service.stop(SIGINT), 0);

    prp_test_service_process second;
    ASSERT_TRUE(second.start(device.url(), {"--id", name + "-eof"}));
    close(second.child.in_fd);
    second.child.in_fd = -1;
    int status = 0;
    ASSERT_EQ(waitpid(second.child.pid, &status, 0), second.child.pid);
    second.child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(service_on_fake_device, ALostDeviceEndsItWithStatusThree) {
    ASSERT_TRUE(service.start(device.url()));
    device.stop();
    int status = 0;
    ASSERT_EQ(waitpid(service.child.pid, &status, 0), service.child.pid);
    service.child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

TEST_F(service_on_fake_device, TwoClientsOnOneStreamBothGetEveryPackageAndTheSinkSeesThem) {
    const std::string statistics = ::testing::TempDir() + name + "-statistics.txt";
    ASSERT_TRUE(service.start(device.url(), {"--statistics", statistics}));
    gaze_client a;
    gaze_client b;
    ASSERT_EQ(a.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(b.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(a.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(b.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    std::thread pump_b([&] { EXPECT_TRUE(b.pump_until(200)); });
    EXPECT_TRUE(a.pump_until(200));
    pump_b.join();
    ASSERT_EQ(prp_client_stream_stop(a.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_stop(b.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);

    // Where both were subscribed, both saw the same packages in the same order.
    const int64_t from = std::max(a.stamps.front(), b.stamps.front());
    const int64_t to = std::min(a.stamps.back(), b.stamps.back());
    auto window = [&](const std::vector<int64_t>& s) {
        std::vector<int64_t> w;
        std::copy_if(s.begin(), s.end(), std::back_inserter(w), [&](int64_t t) { return t >= from && t <= to; });
        return w;
    };
    ASSERT_LT(from, to);
    EXPECT_EQ(window(a.stamps), window(b.stamps));
    EXPECT_TRUE(strictly_increasing(a.stamps));
    EXPECT_EQ(window(a.stamps).size(), static_cast<size_t>((to - from) / 1000 + 1));

    prp_client_destroy(a.client);
    a.client = nullptr;
    prp_client_destroy(b.client);
    b.client = nullptr;
    EXPECT_EQ(service.stop(SIGTERM), 0);
    const std::vector<std::string> lines = lines_of(statistics);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    SCOPED_TRACE(all);
    // Each client's command and subscription connections are reported.
    EXPECT_GE(count_with(lines, "connected "), 2u);
    EXPECT_GE(count_with(lines, "_subscribed"), 2u);
    EXPECT_GE(count_with(lines, "_unsubscribed"), 2u);
    EXPECT_GE(count_with(lines, "disconnected "), 2u);
    std::remove(statistics.c_str());
}

// A client of the standard library's sockets in another process: its bytes
// are written out by hand, the name response is checked byte for byte, and a
// 24-byte pointer record on the command channel drops the pair.
TEST_F(service_on_fake_device, AHandWrittenPeerGetsTheNameByteForByteAndIsDroppedForARecord) {
    auto settings = device.settings();
    settings.device_name = "Peer device";  // 11 characters: the string needs no padding
    device.set_settings(settings);
    ASSERT_TRUE(service.start(device.url()));
    child_process peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3", {"python3", PRP_STDLIB_PEER_PATH, service.url, "Peer device"}));
    std::string seen;
    for (std::string line = peer.line_with("", 60'000); !line.empty(); line = peer.line_with("", 60'000)) {
        seen += line + "\n";
        if (line == "DONE" || line.rfind("FAIL", 0) == 0) break;
    }
    EXPECT_NE(seen.find("NAME Peer device\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("DISCONNECTED\nDONE\n"), std::string::npos) << seen;
    int status = 0;
    ASSERT_EQ(waitpid(peer.pid, &status, 0), peer.pid);
    peer.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // The service serves on after dropping that pair.
    gaze_client c;
    ASSERT_EQ(c.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A device that refuses every status read: the service holds no value of
// calibration active. A hand-written peer's start of it is answered, byte
// for byte, as made without a value (status 11, nothing made up), and the
// calibration the device starts next reaches the peer as the property's
// first notification.
TEST_F(service_on_fake_device, AStartWithoutAValueIsAnsweredAsSuchAndTheNextValueFollows) {
    constexpr uint32_t STATUS_READ = 1490;
    constexpr uint32_t CALIBRATION_STARTED = 1040;
    fake_qtp_script refused;
    refused.protocol_error = 1;
    device.set_script(STATUS_READ, refused);
    ASSERT_TRUE(service.start(device.url()));
    child_process peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3", {"python3", PRP_STDLIB_PEER_PATH, "start-without-value", service.url}));
    std::string seen;
    auto read_until = [&](const std::string& wanted) {
        for (std::string line = peer.line_with("", 60'000); !line.empty(); line = peer.line_with("", 60'000)) {
            seen += line + "\n";
            if (line == wanted || line.rfind("FAIL", 0) == 0) return line == wanted;
        }
        return false;
    };
    ASSERT_TRUE(read_until("STARTED")) << seen;
    device.edit_device([](fake_qtp_device::device_state& d) { d.calibrating = true; });
    device.send_notification(CALIBRATION_STARTED, {});
    EXPECT_TRUE(read_until("DONE")) << seen;
    int status = 0;
    ASSERT_EQ(waitpid(peer.pid, &status, 0), peer.pid);
    peer.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
}

// A connection that finishes the transport's handshake on the command
// channel and then says nothing, as a stray local process may.
struct idle_connection {
    alignas(16) uint8_t memory[TRANSPORT_CLIENT_MIN_SIZE]{};
    transport_client_t* client = nullptr;

    ~idle_connection() {
        if (client != nullptr) transport_client_destroy(client);
    }
    bool open(const std::string& url) {
        return transport_client_create(&client, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 5'000'000, nullptr, nullptr,
                                       nullptr, nullptr, memory, sizeof memory,
                                       logging_setup{nullptr, nullptr, "test", nullptr}) == TRANSPORT_ERROR_NO_ERROR;
    }
    bool closed_by_the_service() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            transport_wait_object_t* object = transport_client_get_wait_object(client);
            transport_wait(&object, 1, 20'000, nullptr);
            if (transport_client_receive(client, [](const void*, size_t, void*) { return true; }, nullptr) ==
                TRANSPORT_ERROR_CONNECTION_FAILED) {
                return true;
            }
        }
        return false;
    }
};

// Two silent connections hold both command places: a real client takes the
// older one's place, the other is closed once it has been silent for the
// deadline, and two clients that finished connecting then keep both places.
TEST_F(service_on_fake_device, SilentLocalConnectionsCannotKeepClientsOffTheDevice) {
    ASSERT_TRUE(service.start(device.url()));
    idle_connection idle[2];
    for (idle_connection& connection : idle) {
        ASSERT_TRUE(connection.open(service.url));
    }
    gaze_client first;
    ASSERT_EQ(first.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(idle[0].closed_by_the_service());
    EXPECT_TRUE(idle[1].closed_by_the_service());

    gaze_client second;
    ASSERT_EQ(second.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    gaze_client third;
    EXPECT_NE(third.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    for (gaze_client* c : {&first, &second}) {
        std::string device_name;
        EXPECT_EQ(prp_client_property_get(c->client, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_name, &device_name),
                  PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(device_name, "Device " + name);
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A client that connects while another client's request takes several
// connection deadlines (a calibration, a custom command) is served once that
// request ends: from the moment its device connect is read, the answer is the
// service's to give. Three attempts at a deadline of 0.5 s would all be
// over by the time the request ends, were its clock still running.
TEST_F(service_on_fake_device, AClientConnectingBehindALongRequestIsServedOnceItEnds) {
    ASSERT_TRUE(service.start(device.url(), {"--connect-deadline-ms", "500"}));
    gaze_client first;
    ASSERT_EQ(first.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    fake_qtp_script held;
    held.hold = true;
    device.set_script(kCustomCommandOp, held);
    std::atomic<int> custom{-1};
    std::thread long_request([&] {
        const uint8_t data[4] = {1, 2, 3, 4};
        prp_command_request_union_t request{};
        request.custom = {0, data, sizeof data};
        custom = prp_client_command(first.client, PRP_COMMAND_ENUM_CUSTOM, &request, nullptr, nullptr);
    });
    const bool reached = device.wait_for_requests(kCustomCommandOp, 1);
    gaze_client second;
    std::atomic<int> connected{-1};
    std::thread connecting([&] { connected = second.connect(service.url); });
    if (reached) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    device.release_held();
    connecting.join();
    long_request.join();
    ASSERT_TRUE(reached);
    EXPECT_NE(custom, -1);
    ASSERT_EQ(connected, PRP_ERROR_ENUM_NO_ERROR);
    std::string device_name;
    EXPECT_EQ(prp_client_property_get(second.client, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_name, &device_name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(device_name, "Device " + name);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// The lines of a helper process until its last line, a failure or a pause
// of the given length.
std::string lines_until(child_process* peer, const std::string& last, int pause_ms = 60'000) {
    std::string seen;
    for (std::string line = peer->line_with("", pause_ms); !line.empty(); line = peer->line_with("", pause_ms)) {
        seen += line + "\n";
        if (line == last || line.rfind("FAIL", 0) == 0) break;
    }
    return seen;
}

int exit_status(child_process* peer) {
    int status = 0;
    if (waitpid(peer->pid, &status, 0) != peer->pid) return -1;
    peer->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command connection that has finished connecting asks again, naming a
// second subscription connection: refused with 3, so the first stays its
// pair and leaves with it, subscriptions and all. Had the second pairing
// been taken, the first would linger paired to a command connection that
// is gone, its subscription held under a handle no one answers for.
TEST_F(service_on_fake_device, ARepeatedDeviceConnectIsRefusedAndThePairLeavesWithItsSubscriptions) {
    ASSERT_TRUE(service.start(device.url()));
    child_process peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3", {"python3", PRP_HOSTILE_PEER_PATH, "repeat-connect", service.url, "2"}));
    const std::string seen = lines_until(&peer, "DONE");
    EXPECT_NE(seen.find("SECOND CONNECT 3\nROUND 0\nSECOND CONNECT 3\nROUND 1\nDONE\n"), std::string::npos) << seen;
    EXPECT_EQ(exit_status(&peer), 0) << seen;

    gaze_client c;
    ASSERT_EQ(c.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(c.pump_until(20));
    ASSERT_EQ(prp_client_stream_stop(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// The hostile peers below run as another user: every process of one user
// counts as one for the places of a full channel, and a process of a
// client's own user could end it anyway.
constexpr const char* kOtherUser = "65534";

bool start_as_other_user(child_process* peer, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"python3", PRP_HOSTILE_PEER_PATH, "--as-user", kOtherUser};
    argv.insert(argv.end(), args.begin(), args.end());
    return peer->start("/usr/bin/python3", argv);
}

// A step of a real client tried again a moment later, as a client program
// does: on a loaded machine a time-sync answer can miss its second. (Beside
// another user's bursts every step goes through at once: see
// BurstsOfConnectionsThatLeaveAtOnceLeaveNoRecordBehind.)
bool again(const std::function<bool()>& step) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (step()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A real client connects, reads the device name and syncs its clock.
bool served(const std::string& url, const std::string& device_name) {
    gaze_client c;
    if (!again([&] { return c.connect(url, nullptr, 1) == PRP_ERROR_ENUM_NO_ERROR; })) return false;
    std::string name;
    prp_client_timesync_data_t sample{};
    return prp_client_property_get(c.client, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_name, &name) ==
               PRP_ERROR_ENUM_NO_ERROR &&
           name == device_name &&
           again([&] { return prp_client_timesync(c.client, &sample) == PRP_ERROR_ENUM_NO_ERROR; });
}

// The blocks the service has out, as it answers on its standard input; -1
// when it does not answer.
long live_blocks(prp_test_service_process* service) {
    service->child.say("live");
    const std::string line = service->child.line_with("LIVE ", 30'000);
    return line.empty() ? -1 : std::stol(line.substr(5));
}

// Waits until the service has no more blocks out than it had at rest, that
// is until it has given back all that clients who came and went took; a
// record or a message lost on the way keeps the count above for ever.
::testing::AssertionResult back_at_rest(prp_test_service_process* service, long at_rest) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    long live = live_blocks(service);
    while (live > at_rest && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        live = live_blocks(service);
    }
    if (live >= 0 && live <= at_rest) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << live << " blocks out, " << at_rest << " at rest";
}

// From outside a service's pid namespace (a service in a container that
// shares the host's network but not its pids) every process shows to the
// service as pid 0: it cannot tell that a command connection and the
// subscription connection a device connect names are one process's, so it
// pairs none, whoever made the two, and says why once, at the first such
// refusal. The service's own link to its device, from its pid namespace to
// the test's, is kept. A client outside the service's pid namespace that
// can see it is inside its own says why too, once. A client in a pid
// namespace of its own below the service's shows with its pid, and pairs
// its own links, not another's.
TEST_F(service_on_fake_device, ALinkFromOutsideTheServicesPidNamespaceIsNeverPaired) {
    if (geteuid() != 0) GTEST_SKIP() << "making pid namespaces needs root";
    const std::vector<std::string> own_pids{"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
    const struct {
        const char* name;
        bool service_own_pids;  // the service in a pid namespace of its own, else the client
        const char* whose;      // the subscription connection: the client's own, or another process's
        const char* connect;    // the device connect's status, or "closed" for the connection refused
    } rows[] = {
        {"the service apart, one process's links", true, "own", "closed"},
        {"the service apart, two processes' links", true, "other", "closed"},
        {"the client apart, its own links", false, "own", "0"},
        {"the client apart, another process's link", false, "other", "closed"},
    };
    const std::string cause = "its process is outside this service's pid namespace, where the kernel";
    const std::string refused = "refused: its process is outside this service's pid namespace";
    const std::string log_path = testing::TempDir() + "pid-namespace-service-" + std::to_string(getpid()) + ".log";
    bool started_apart = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (service.child.pid <= 0 || started_apart != row.service_own_pids) {
            service.stop(SIGKILL);
            std::remove(log_path.c_str());
            ASSERT_TRUE(service.start(device.url(), {"--log", log_path},
                                      row.service_own_pids ? own_pids : std::vector<std::string>{}));
            started_apart = row.service_own_pids;
        }
        std::vector<std::string> argv{"/usr/bin/python3", PRP_HOSTILE_PEER_PATH, "pair", service.url, row.whose};
        if (!row.service_own_pids) argv.insert(argv.begin(), own_pids.begin(), own_pids.end());
        child_process peer;
        ASSERT_TRUE(peer.start(argv[0], argv));
        const std::string seen = lines_until(&peer, std::string("CONNECT ") + row.connect);
        EXPECT_NE(seen.find(std::string("CONNECT ") + row.connect + "\n"), std::string::npos) << seen;
        EXPECT_EQ(exit_status(&peer), 0) << seen;
        std::ifstream log_file(log_path);
        size_t causes = 0;
        size_t refusals = 0;
        for (std::string line; std::getline(log_file, line);) {
            causes += line.find(cause) != std::string::npos ? 1 : 0;
            refusals += line.find(refused) != std::string::npos ? 1 : 0;
        }
        const bool apart = row.service_own_pids;
        EXPECT_EQ(causes, apart ? 1u : 0u);
        EXPECT_EQ(refusals, apart ? (std::string(row.whose) == "own" ? 1u : 2u) : 0u);
        if (apart && std::string(row.whose) == "other") {
            // This process, from the host's pid namespace, sees the
            // service's namespace inside its own. (The last row of this
            // service: the next starts another, with a log of its own.)
            recording_log client_log;
            gaze_client client;
            EXPECT_EQ(client.connect(service.url, nullptr, 2, client_log.setup()), PRP_ERROR_ENUM_CONNECTION_FAILED);
            size_t told = 0;
            for (const recorded_log_line& line : client_log.snapshot()) {
                told += line.message.find("runs in a pid namespace inside this process's") != std::string::npos;
            }
            EXPECT_EQ(told, 1u) << "said once for two refused connects";
        }
    }
    std::remove(log_path.c_str());
}

// Another user's program keeps two connections on each channel that never
// finish connecting and replaces them over and over, from one process or
// from a fresh one each time: either way it churns only its own places, so
// real clients connect one after another, and a client connected before
// goes on being served.
TEST_F(service_on_fake_device, AProgramThatKeepsConnectingKeepsNoClientOff) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the peer as another user";
    const struct {
        const char* name;
        const char* step;
    } rows[] = {
        {"one process", "churn"},
        {"a process per connection", "churn-forking"},
    };
    ASSERT_TRUE(service.start(device.url(), {"--log", "/dev/null"}));
    const long at_rest = live_blocks(&service);
    gaze_client before;
    ASSERT_EQ(before.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        child_process churner;
        ASSERT_TRUE(start_as_other_user(&churner, {row.step, service.url}));
        ASSERT_EQ(churner.line_with("CHURNING", 60'000), "CHURNING");
        constexpr int kClients = 10;
        int connected = 0;
        int synced = 0;
        int answered = 0;
        for (int i = 0; i < kClients; ++i) {
            gaze_client c;
            if (c.connect(service.url, nullptr, 1) != PRP_ERROR_ENUM_NO_ERROR) continue;
            ++connected;
            prp_client_timesync_data_t sample{};
            synced += again([&] { return prp_client_timesync(c.client, &sample) == PRP_ERROR_ENUM_NO_ERROR; }) ? 1 : 0;
            std::string device_name;
            answered += prp_client_property_get(before.client, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_name,
                                                &device_name) == PRP_ERROR_ENUM_NO_ERROR
                            ? 1
                            : 0;
        }
        close(churner.in_fd);
        churner.in_fd = -1;
        const std::string made = churner.line_with("MADE", 60'000);
        EXPECT_EQ(exit_status(&churner), 0);
        EXPECT_EQ(connected, kClients) << made;
        EXPECT_EQ(synced, connected) << made;
        EXPECT_EQ(answered, connected);
    }
    prp_client_destroy(before.client);
    before.client = nullptr;
    EXPECT_TRUE(back_at_rest(&service, at_rest));
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Five connections on one channel of another user's finish their transport
// handshakes and leave, all at once, round after round. Beside them real
// clients connect, read the device name and sync their clocks, one attempt
// each, as the client library does: none is turned away. Whatever the
// service took for the connections and the clients it gives back: its count
// of blocks comes back to where it stood at rest.
TEST_F(service_on_fake_device, BurstsOfConnectionsThatLeaveAtOnceLeaveNoRecordBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the peer as another user";
    ASSERT_TRUE(service.start(device.url(), {"--log", "/dev/null"}));
    const long at_rest = live_blocks(&service);
    for (const char* channel : {"command", "subscription", "timesync"}) {
        SCOPED_TRACE(channel);
        child_process burst;
        ASSERT_TRUE(start_as_other_user(&burst, {"burst", service.url, channel, "1000000"}));
        ASSERT_EQ(burst.line_with("BURSTING", 60'000), "BURSTING");
        constexpr int kClients = 10;
        int created = 0;
        int named = 0;
        int synced = 0;
        for (int i = 0; i < kClients; ++i) {
            gaze_client c;
            if (c.connect(service.url, nullptr, 1) != PRP_ERROR_ENUM_NO_ERROR) continue;
            ++created;
            std::string device_name;
            named += prp_client_property_get(c.client, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_name, &device_name) ==
                                 PRP_ERROR_ENUM_NO_ERROR &&
                             device_name == "Device " + name
                         ? 1
                         : 0;
            prp_client_timesync_data_t sample{};
            synced += prp_client_timesync(c.client, &sample) == PRP_ERROR_ENUM_NO_ERROR ? 1 : 0;
        }
        close(burst.in_fd);
        burst.in_fd = -1;
        const std::string rounds = burst.line_with("ROUNDS", 60'000);
        EXPECT_EQ(exit_status(&burst), 0);
        EXPECT_EQ(created, kClients) << rounds;
        EXPECT_EQ(named, kClients) << rounds;
        EXPECT_EQ(synced, kClients) << rounds;
        EXPECT_TRUE(back_at_rest(&service, at_rest));
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A departed client's subscriptions wait for the request that holds the
// command processing: while another client's custom command is held at the
// device, another user's connections come and go by the thousand, and the
// departed client's gaze still stops at the device once the command ends.
TEST_F(service_on_fake_device, ADepartedClientsStreamStopsAfterALongRequestDespiteChurn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the peer as another user";
    ASSERT_TRUE(service.start(device.url(), {"--log", "/dev/null"}));
    const long at_rest = live_blocks(&service);
    gaze_client departing;
    gaze_client waiting;
    ASSERT_EQ(departing.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(waiting.connect(service.url), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(departing.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, true));
    fake_qtp_script held;
    held.hold = true;
    device.set_script(kCustomCommandOp, held);
    std::thread long_request([&] {
        const uint8_t data[4] = {1, 2, 3, 4};
        prp_command_request_union_t request{};
        request.custom = {0, data, sizeof data};
        prp_client_command(waiting.client, PRP_COMMAND_ENUM_CUSTOM, &request, nullptr, nullptr);
    });
    const bool reached = device.wait_for_requests(kCustomCommandOp, 1);
    prp_client_destroy(departing.client);
    departing.client = nullptr;
    child_process churner;
    const bool churning = start_as_other_user(&churner, {"churn", service.url}) &&
                          churner.line_with("CHURNING", 60'000) == "CHURNING";
    if (churning) std::this_thread::sleep_for(std::chrono::seconds(3));
    close(churner.in_fd);
    churner.in_fd = -1;
    const std::string made = churner.line_with("MADE", 60'000);
    device.release_held();
    long_request.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(churning);
    EXPECT_EQ(exit_status(&churner), 0);
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false, std::chrono::seconds(30))) << made;
    EXPECT_TRUE(served(service.url, "Device " + name));
    prp_client_destroy(waiting.client);
    waiting.client = nullptr;
    EXPECT_TRUE(back_at_rest(&service, at_rest));
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// The service stops while a client's unsubscribe is on its way to the
// device: the command thread that carries it out ends before the platform
// module does (ThreadSanitizer, where it runs, ends the service with 66
// otherwise).
TEST_F(service_on_fake_device, StopsCleanlyWhileAClientUnsubscribes) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        prp_test_service_process server;
        ASSERT_TRUE(server.start(device.url(), {"--id", name + "-stop-" + std::to_string(round)}));
        gaze_client c;
        ASSERT_EQ(c.connect(server.url), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_EQ(prp_client_stream_start(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_TRUE(c.pump_until(5));
        std::thread unsubscribing([&] { prp_client_stream_stop(c.client, PRP_STREAM_ENUM_GAZE_POINT); });
        EXPECT_EQ(server.stop(SIGTERM), 0);
        unsubscribing.join();
    }
}

// Notifications through the real module: the start answers the current
// value, a change the device reports follows on the subscription channel.
TEST_F(service_on_fake_device, ANotificationStartsWithTheCurrentValueThenAChangeFollows) {
    ASSERT_TRUE(service.start(device.url()));
    gaze_client c;
    std::vector<prp_property_notification_t> changes;
    ASSERT_EQ(c.connect(service.url, &changes), PRP_ERROR_ENUM_NO_ERROR);
    prp_property_display_area_t initial{};
    ASSERT_EQ(prp_client_property_notification_start(
                  c.client, PRP_PROPERTY_ENUM_DISPLAY_AREA,
                  [](const prp_property_union_t* v, void* user) {
                      *static_cast<prp_property_display_area_t*>(user) = v->display_area;
                  },
                  &initial),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(initial.top_left[0], -256.0f);
    EXPECT_EQ(initial.bottom_left[1], 10.25f);

    prp_property_union_t area{};
    area.display_area = {{-100.0f, 80.0f, 10.0f}, {100.0f, 80.0f, 10.0f}, {-100.0f, 5.0f, 0.0f}};
    ASSERT_EQ(prp_client_property_set(c.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, &area), PRP_ERROR_ENUM_NO_ERROR);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (changes.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no change notified";
        ASSERT_EQ(c.pump(), PRP_ERROR_ENUM_NO_ERROR);
    }
    EXPECT_EQ(changes[0].property, PRP_PROPERTY_ENUM_DISPLAY_AREA);
    EXPECT_EQ(changes[0].value.display_area.top_left[0], -100.0f);
    EXPECT_EQ(changes[0].value.display_area.bottom_left[1], 5.0f);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A client that speaks the protocol one step at a time, so that another
// client can connect between its command and its subscription connections,
// as happens when two programs connect at once.
struct stepwise_client {
    alignas(16) uint8_t command_memory[TRANSPORT_CLIENT_MIN_SIZE]{};
    alignas(16) uint8_t subscription_memory[TRANSPORT_CLIENT_MIN_SIZE]{};
    transport_client_t* command = nullptr;
    transport_client_t* subscription = nullptr;
    std::string subscription_url;
    uint32_t connection_id = UINT32_MAX;  // as the subscription handshake named it
    uint32_t transaction = 0;
    std::vector<uint8_t> received;

    ~stepwise_client() { close(); }
    void close() {
        for (transport_client_t** client : {&command, &subscription}) {
            if (*client != nullptr) transport_client_destroy(*client);
            *client = nullptr;
        }
    }

    bool open(transport_client_t** client, void* memory, const std::string& url, transport_mode_t mode) {
        return transport_client_create(
                   client, url.c_str(), mode, 5'000'000,
                   [](const transport_handshake_data_t* items, int count, void* user) {
                       auto* self = static_cast<stepwise_client*>(user);
                       for (int i = 0; i < count; ++i) {
                           if (items[i].kind == TRANSPORT_HANDSHAKE_FIRST_STRING) {
                               self->subscription_url = items[i].value.text;
                           } else if (items[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
                               self->connection_id = items[i].value.client_id;
                           }
                       }
                   },
                   this, nullptr, nullptr, memory, TRANSPORT_CLIENT_MIN_SIZE,
                   logging_setup{nullptr, nullptr, "test", nullptr}) == TRANSPORT_ERROR_NO_ERROR;
    }
    bool open_command(const std::string& url) {
        return open(&command, command_memory, url, TRANSPORT_MODE_PRP_COMMAND) && !subscription_url.empty();
    }
    bool open_subscription() {
        connection_id = UINT32_MAX;
        return open(&subscription, subscription_memory, subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION) &&
               connection_id != UINT32_MAX;
    }

    // Sends one command request and waits for its response: the response's
    // status, -1 when none came.
    int request(prp_command_enum_t which, const prp_command_request_union_t& payload) {
        const logging_setup quiet{
            [](logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}, nullptr,
            "test", nullptr};
        prp_message_t m;
        prp_init_message(&m);
        m.transaction_id = ++transaction;
        m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
        m.payload.command_request.command = which;
        m.payload.command_request.request = payload;
        uint8_t bytes[4096];
        size_t written = 0;
        if (prp_serialize(&m, sizeof bytes, bytes, &written, quiet) != PRP_ERROR_NO_ERROR ||
            transport_client_send(command, bytes, written, 5'000'000) != TRANSPORT_ERROR_NO_ERROR) {
            return -1;
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            size_t size = 0;
            if (prp_peek_message_size(received.data(), received.size(), &size) == PRP_ERROR_NO_ERROR &&
                received.size() >= size) {
                prp_message_t response;
                size_t consumed = 0;
                const bool decoded =
                    prp_deserialize(received.data(), size, &response, &consumed, quiet) == PRP_ERROR_NO_ERROR;
                received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(size));
                if (!decoded || response.operation != PRP_OPERATION_ENUM_COMMAND_RESPONSE ||
                    response.transaction_id != m.transaction_id) {
                    return -1;
                }
                return static_cast<int>(response.payload.command_response.status);
            }
            transport_wait_object_t* object = transport_client_get_wait_object(command);
            transport_wait(&object, 1, 20'000, nullptr);
            const transport_error_t result = transport_client_receive(
                command,
                [](const void* data, size_t n, void* user) {
                    auto* out = static_cast<std::vector<uint8_t>*>(user);
                    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
                    return true;
                },
                &received);
            if (result != TRANSPORT_ERROR_NO_ERROR) return -1;
        }
        return -1;
    }

    int device_connect() {
        prp_command_request_union_t payload{};
        payload.device_connect.connection_id = connection_id;
        payload.device_connect.client_version[0] = 1;
        payload.device_connect.process_id = static_cast<uint32_t>(getpid());
        payload.device_connect.field_of_use = PRP_FIELD_OF_USE_1;
        return request(PRP_COMMAND_ENUM_DEVICE_CONNECT, payload);
    }
};

// The legacy op code that stops a calibration.
constexpr uint32_t kCalibrationStopOp = 1020;

size_t calibration_stops(fake_qtp_device& device) {
    const std::vector<fake_qtp_request> requests = device.requests();
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [](const fake_qtp_request& r) {
        return r.op_code == kCalibrationStopOp;
    }));
}

// Two programs connect at once: the first one's command connection, then the
// second one's two, then the first one's subscription connection. Each
// channel numbers its connections on its own, so the first one's command
// connection and the second one's subscription connection get the same
// number. Whichever leaves first, the first one's calibration runs on while
// the second one leaves, and stops, once, when the first one leaves.
TEST_F(service_on_fake_device, ACalibrationStopsWhenTheClientThatStartedItLeavesAndOnlyThen) {
    for (const bool owner_first : {false, true}) {
        SCOPED_TRACE(owner_first ? "the owner leaves first" : "the other leaves first");
        // The first program's command connection waits for the second one's.
        prp_test_service_process server;
        ASSERT_TRUE(server.start(device.url(), {"--id", name + "-calibration-" + std::to_string(owner_first),
                                                "--connect-deadline-ms", "120000"}));
        const size_t stopped_before = calibration_stops(device);
        stepwise_client owner;
        ASSERT_TRUE(owner.open_command(server.url));
        gaze_client other;
        ASSERT_EQ(other.connect(server.url), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_TRUE(owner.open_subscription());
        ASSERT_EQ(owner.device_connect(), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_EQ(owner.request(PRP_COMMAND_ENUM_CALIBRATION_START, prp_command_request_union_t{}),
                  PRP_ERROR_ENUM_NO_ERROR);
        // The other's gaze stops at the device once its departure is taken
        // in; a request of the owner's runs after that.
        const auto other_leaves = [&] {
            if (prp_client_stream_start(other.client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR ||
                !other.pump_until(5)) {
                return false;
            }
            prp_client_destroy(other.client);
            other.client = nullptr;
            return device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false, std::chrono::seconds(30));
        };

        if (!owner_first) {
            ASSERT_TRUE(other_leaves());
            prp_command_request_union_t point{};
            point.calibration_collect_data_2d = {0.5f, 0.5f};
            EXPECT_EQ(owner.request(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, point), PRP_ERROR_ENUM_NO_ERROR)
                << "the calibration still runs";
            EXPECT_EQ(calibration_stops(device), stopped_before);
        }
        owner.close();
        EXPECT_TRUE(device.wait_for_requests(kCalibrationStopOp, stopped_before + 1, std::chrono::seconds(30)));
        if (owner_first) {
            ASSERT_TRUE(other_leaves());
        }
        EXPECT_TRUE(served(server.url, "Device " + name));
        EXPECT_EQ(calibration_stops(device), stopped_before + 1);
        EXPECT_FALSE(device.device_snapshot().calibrating);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

}  // namespace
