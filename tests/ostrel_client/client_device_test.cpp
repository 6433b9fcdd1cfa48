// Devices on the platform-runtime route against the fake platform-runtime
// service on a thread of its own: creation checks and schemes, the connect
// response copy, clock synchronisation, firmware upgrade, reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_prp_service.h"
#include "internal_device.h"
#include "property.h"
#include "qarel_internal.h"

using namespace qarel_core;

namespace {

// Each fixture serves one fake service under a name unique to it. The tests destroy the service
// with `service.reset()` to take the peer away. A later `start` builds a new service on the same
// name, so a device made earlier reaches the new one through the same URL.
struct service_fixture {
    std::string name = fake_prp_unique_name("dev");
    std::unique_ptr<fake_prp_service> service;

    std::string url() const { return "qarel-prp://" + name; }
    // Replaces any service this fixture held with a new one whose connect response is `connected`.
    // The response is set before `start`, so the first connect a device makes already sees it.
    // Returns what the fake's own start returns.
    bool start(const prp_command_device_connect_response_t& connected) {
        service = std::make_unique<fake_prp_service>(fake_prp_service_options{url()});
        service->set_connect_response(connected);
        return service->start();
    }
    // Starts with connected, and creates a device on it in counted's context.
    void open(const prp_command_device_connect_response_t& connected, counting_api& counted, qarel_device_t** device) {
        // ASSERT macros only return from this void helper, so callers wrap `open` in
        // ASSERT_NO_FATAL_FAILURE to stop the test when a step here fails.
        ASSERT_TRUE(start(connected));
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_device_create(counted.api, url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, device),
                  QAREL_ERROR_NO_ERROR);
    }
    // Counts every recorded request on channel 2. The tests read this as the number of clock
    // exchanges: four at a connect that offers the timestamp command, and none when the command is
    // absent or the connect is refused. The count covers only the current service, so it starts
    // again at zero after `start` makes a new one.
    size_t timesync_requests() {
        size_t n = 0;
        for (const auto& r : service->requests()) n += r.channel == 2;
        return n;
    }
};

// Builds a zero-initialised connect response with only a build version and the given commands. No
// properties, streams or compound streams are set, so each test adds just the capabilities it
// needs. Commands are appended in order through `command_count`.
prp_command_device_connect_response_t offering(std::initializer_list<prp_command_enum_t> commands) {
    prp_command_device_connect_response_t r{};
    std::strcpy(r.build_version, "fake build 7.1");
    for (prp_command_enum_t c : commands) r.commands[r.command_count++] = c;
    return r;
}

TEST(DeviceCreate, UrlLengthAndMissingArguments) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    const std::string prefix = "qarel-prp://";
    const std::string longest = prefix + std::string(255 - prefix.size(), 'a');
    // Nobody listens there: the URL is taken, the connection fails.
    EXPECT_EQ(device_create(counted.api, &device, longest.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_CONNECTION_FAILED);
    // Clears the sink so that the empty snapshot checked below shows that the parameter rejections
    // by `device_create` log nothing.
    counted.clear();
    EXPECT_EQ(device_create(counted.api, &device, (longest + "a").c_str(), QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_INVALID_PARAMETER);
    // An empty URL, a null URL and a null context are each rejected before any connection attempt.
    EXPECT_EQ(device_create(counted.api, &device, "", QAREL_FIELD_OF_USE_INTERACTIVE), DEVICE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(device_create(counted.api, &device, nullptr, QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(device_create(nullptr, &device, longest.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(counted.snapshot().empty());
    // Every rejection leaves the output pointer as it was, null.
    EXPECT_EQ(device, nullptr);

    // The public entry point also rejects an empty URL and a field-of-use value outside the
    // enumeration. Unlike `device_create`, it logs the error with its code as eight hex digits and
    // the name of the function.
    EXPECT_EQ(qarel_device_create(counted.api, "", QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_device_create(counted.api, longest.c_str(), static_cast<qarel_field_of_use_t>(3), &device),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_NE(counted.find("\"QAREL_ERROR_INVALID_PARAMETER\" (00000008) in function \"qarel_device_create\"").text,
              "");
    EXPECT_EQ(qarel_device_create(nullptr, longest.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_INVALID_PARAMETER);
    // After failed creates only, the counting context's live count is still one.
    EXPECT_EQ(counted.live, 1);
}

// The route is decided from the URL's scheme alone, before any connection. The four
// platform-runtime schemes must be spelled exactly: a single slash or an upper-case scheme falls
// to the legacy route instead. Every row fails to connect and leaves the output pointer null.
TEST(DeviceCreate, SchemeChoosesTheRoute) {
    struct row {
        const char* url;
        device_route_t route;
        qarel_error_t created;  // nobody listens at any of them
    } rows[] = {
        {"qarel-prp://nobody", DEVICE_ROUTE_PLATFORM_RUNTIME, QAREL_ERROR_CONNECTION_FAILED},
        {"qprp-tcp://127.0.0.1:1", DEVICE_ROUTE_PLATFORM_RUNTIME, QAREL_ERROR_CONNECTION_FAILED},
        {"qarel-qvr-prp://nobody", DEVICE_ROUTE_PLATFORM_RUNTIME, QAREL_ERROR_CONNECTION_FAILED},
        {"qarel-binders-prp://nobody", DEVICE_ROUTE_PLATFORM_RUNTIME, QAREL_ERROR_CONNECTION_FAILED},
        // Legacy URLs build the embedded route, whose module finds no device
        // (127.0.0.2: the fixed qet-tcp port on 127.0.0.1 belongs to other tests).
        {"qarel-prp:/nobody", DEVICE_ROUTE_LEGACY, QAREL_ERROR_CONNECTION_FAILED},
        {"qarel-qtp://nobody", DEVICE_ROUTE_LEGACY, QAREL_ERROR_CONNECTION_FAILED},
        {"qet-tcp://127.0.0.2", DEVICE_ROUTE_LEGACY, QAREL_ERROR_CONNECTION_FAILED},
        {"QAREL-PRP://nobody", DEVICE_ROUTE_LEGACY, QAREL_ERROR_CONNECTION_FAILED},
    };
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        // `device_route_of_url` is checked apart from creation, so a route can be confirmed even
        // though every create below fails.
        EXPECT_EQ(device_route_of_url(r.url), r.route);
        qarel_device_t* device = nullptr;
        EXPECT_EQ(qarel_device_create(counted.api, r.url, QAREL_FIELD_OF_USE_ANALYTICAL, &device), r.created);
        EXPECT_EQ(device, nullptr);
    }
    EXPECT_EQ(counted.live, 1);
}

// Fills every part of the connect response that a device record keeps, then checks that each one
// reaches `device->connect_response` unchanged and drives the property and command support
// queries.
TEST(DeviceCreate, CopiesTheConnectResponseAndLogsItsBuild) {
    prp_command_device_connect_response_t connected = offering({PRP_COMMAND_ENUM_CALIBRATION_START});
    connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    connected.property_set[connected.property_set_count++] = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    connected.property_enumerate[connected.property_enumerate_count++] = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    // Notification support is a table indexed by the property's own value, with a count that
    // bounds the table. Get, set and enumerate support are lists appended through their counts
    // instead.
    connected.property_notify_count = 25;
    connected.property_notify[PRP_PROPERTY_ENUM_DEVICE_PAUSED] = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    // Raw enumeration values are cast in directly. The copy is checked by value, so only their
    // round trip through the record matters.
    connected.streams[connected.stream_count++] = static_cast<prp_stream_enum_t>(6);
    connected.compound_count = 1;
    connected.compound_streams[0].stream = static_cast<prp_compound_stream_enum_t>(1);
    connected.compound_streams[0].components[connected.compound_streams[0].component_count++] =
        static_cast<prp_stream_enum_t>(16);
    std::strcpy(connected.device_info.text_1, "SERIAL-1");
    std::strcpy(connected.device_info.text_9, "nine");
    connected.platform_values[8] = 0xABCD;
    service_fixture peer;
    ASSERT_TRUE(peer.start(connected));
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(device_create(counted.api, &device, peer.url().c_str(), QAREL_FIELD_OF_USE_ANALYTICAL),
              DEVICE_ERROR_NO_ERROR);
    const auto& copy = device->connect_response;
    EXPECT_STREQ(copy.build_version, "fake build 7.1");
    EXPECT_STREQ(copy.device_info.text_1, "SERIAL-1");
    EXPECT_STREQ(copy.device_info.text_9, "nine");
    EXPECT_EQ(copy.platform_values[8], 0xABCDu);
    EXPECT_EQ(copy.compound_streams[0].components[0], 16u);
    EXPECT_EQ(std::string(device->url), peer.url());
    // The PRP client is built inside the record's own `client_memory`, so the record's client
    // pointer points into the record itself.
    EXPECT_EQ(device->client, reinterpret_cast<prp_client_t*>(device->client_memory));

    EXPECT_TRUE(property_get_supported(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED));
    // Each support query reads only its own list: DISPLAY_AREA appears only in the set list, so
    // get and notify report it as unsupported.
    EXPECT_FALSE(property_get_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_TRUE(property_set_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_TRUE(property_enumerate_supported(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));
    EXPECT_TRUE(property_notification_supported(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED));
    EXPECT_FALSE(property_notification_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_TRUE(command_supported(device, PRP_COMMAND_ENUM_CALIBRATION_START));
    EXPECT_FALSE(command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET));

    // `find` returns the first sink line that contains the text. The full text and the level are
    // then compared exactly.
    const sink_line info = counted.find("Connected to platform module");
    EXPECT_EQ(info.text, "Connected to platform module with build version \"fake build 7.1\"");
    EXPECT_EQ(info.level, QAREL_LOG_LEVEL_INFO);
    // The connect request carried the library's version and the field of use.
    const auto requests = peer.service->requests();
    ASSERT_FALSE(requests.empty());
    // The first request the fake recorded is the connect. Its version fields and field of use are
    // compared with the values this build sends for an analytical connection.
    EXPECT_EQ(requests[0].client_version[0], 4u);
    EXPECT_EQ(requests[0].client_version[1], 19u);
    EXPECT_EQ(requests[0].client_version[3], 3u);
    EXPECT_EQ(requests[0].field_of_use, 2u);
    device_destroy(device);
    EXPECT_EQ(counted.live, 1);
}

// Four clock exchanges run inside a connect only when the service offers TIMESTAMP_GET, and each
// `qarel_update_timesync` adds exactly one more. Without the command the update returns
// NOT_SUPPORTED and sends nothing.
TEST(DeviceCreate, TimeSyncsOnlyWhenTheServiceOffersTheTimestamp) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        service_fixture peer;
        ASSERT_TRUE(peer.start(offered ? offering({PRP_COMMAND_ENUM_TIMESTAMP_GET}) : offering({})));
        qarel_device_t* device = nullptr;
        ASSERT_EQ(qarel_device_create(counted.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(peer.timesync_requests(), offered ? 4u : 0u);
        EXPECT_EQ(qarel_update_timesync(device), offered ? QAREL_ERROR_NO_ERROR : QAREL_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(peer.timesync_requests(), offered ? 5u : 0u);
        EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    }
    EXPECT_EQ(counted.live, 1);
}

// A connect response whose `flag` is set makes creation fail as a firmware upgrade in progress.
// Both the internal code and the public code are logged at INFO rather than ERROR, with the public
// code printed in hex as 00000014.
TEST(DeviceCreate, FirmwareUpgradeInProgressGives20AtInfo) {
    prp_command_device_connect_response_t connected = offering({PRP_COMMAND_ENUM_TIMESTAMP_GET});
    connected.flag = true;
    service_fixture peer;
    ASSERT_TRUE(peer.start(connected));
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    EXPECT_EQ(device_create(counted.api, &device, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS);
    EXPECT_EQ(qarel_device_create(counted.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS);
    // The failed public create leaves the output pointer null.
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(counted.find("\"DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS\" (0000000b)").level, QAREL_LOG_LEVEL_INFO);
    EXPECT_EQ(counted.find("\"QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS\" (00000014) in function "
                           "\"qarel_device_create\"")
                  .level,
              QAREL_LOG_LEVEL_INFO);
    EXPECT_EQ(counted.live, 1);
}

// The service refuses the connect as unauthorized. Creation reports a connection failure, leaves
// the device null, and sends no clock exchange, since exchanges only follow an accepted connect.
TEST(DeviceCreate, RefusedConnectGives5AndLeaksNothing) {
    service_fixture peer;
    ASSERT_TRUE(peer.start(offering({PRP_COMMAND_ENUM_TIMESTAMP_GET})));
    peer.service->set_connect_status(PRP_ERROR_ENUM_UNAUTHORIZED);
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    EXPECT_EQ(qarel_device_create(counted.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(peer.timesync_requests(), 0u);
    EXPECT_EQ(counted.find("\"DEVICE_ERROR_CONNECTION_FAILED\" (00000004) in function \"device_create\"").level,
              QAREL_LOG_LEVEL_ERROR);
    // The PRP client's own entry reaches the sink in the formatted form.
    const sink_line entry = counted.find("PRP_ERROR_ENUM_UNAUTHORIZED (00000013)");
    // The PRP client's own log entry reaches the sink formatted with its level, its source tag,
    // the quoted error and a FileName field, and ends with "]}".
    EXPECT_EQ(entry.text.rfind("ERROR [prp-client] \"PRP_ERROR_ENUM_UNAUTHORIZED (00000013)\" {FileName:\"", 0), 0u)
        << entry.text;
    EXPECT_EQ(entry.text.substr(entry.text.size() - 2), "]}") << entry.text;
    EXPECT_EQ(counted.live, 1);
}

// (local before, local after, device time) made from a round trip and an offset.
struct sample {
    // Local time at which the answer arrived.
    int64_t response_us;
    // Time between request and answer. The request time is derived from it.
    int64_t round_trip_us;
    // Local minus device clock that the exchange should yield.
    int64_t offset_us;
};

// The device time is placed at the midpoint of the round trip, shifted by the offset. For example,
// response 1,000,000, round trip 400 and offset 111 give request 999,600, midpoint 999,800 and
// device time 999,689. With an odd sum the midpoint is truncated: request 1,000,000 and response
// 1,000,001 give a midpoint of 1,000,000.
prp_client_timesync_data_t exchange(const sample& s) {
    const int64_t request = s.response_us - s.round_trip_us;
    return {request, s.response_us, static_cast<uint64_t>((request + s.response_us) / 2 - s.offset_us)};
}

// Checks which offset the ring chooses. An older sample with a shorter round trip can beat a newer
// one up to a point, as the weights in the row names show. Samples older than 30 s are never
// chosen, and an exchange whose round trip exceeds 6,000 us is neither chosen nor stored.
TEST(DeviceTimesync, BestOfOverTheRing) {
    struct row {
        const char* name;
        std::vector<sample> samples;
        int64_t offset;
        uint32_t kept;
    } rows[] = {
        {"400 at 45 ms weighs 800 and beats a new 900", {{1'000'000, 400, 111}, {1'045'000, 900, 222}}, 111, 2},
        {"400 at 60 ms weighs 1,200 and loses to 900", {{1'000'000, 400, 111}, {1'060'000, 900, 222}}, 222, 2},
        {"30 s old still counts", {{1'000'000, 1, 111}, {31'000'000, 6000, 222}}, 111, 2},
        {"30,000,001 us old never does", {{1'000'000, 1, 111}, {31'000'001, 6000, 222}}, 222, 2},
        {"nor anything older", {{500'000, 1, 99}, {1'000'000, 2, 111}, {31'000'001, 6000, 222}}, 222, 3},
        {"6,000 us is used", {{1'000'000, 6000, 333}}, 333, 1},
        {"6,001 us is discarded", {{1'000'000, 6001, 333}}, 0, 0},
        {"negative offsets truncate toward zero", {{1'000'001, 1, -7}}, -7, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        device_timesync_ring_t ring{};
        for (const auto& s : r.samples) device_timesync_take(&ring, exchange(s));
        EXPECT_EQ(ring.clock_offset_us, r.offset);
        // The count of stored samples is the distance from `oldest` to `next`, wrapped at the
        // ring's size. `next` equal to `oldest` means an empty ring, as the reset below shows.
        EXPECT_EQ((ring.next + DEVICE_TIMESYNC_RING - ring.oldest) % DEVICE_TIMESYNC_RING, r.kept);
    }
}

TEST(DeviceTimesync, ElevenSamplesKeepTheTenNewest) {
    device_timesync_ring_t ring{};
    // Sample i carries offset i and arrives 1 ms after the one before. Once the eleventh is taken,
    // the sample with offset 0 has been dropped, so the oldest slot holds offset 1.
    for (int i = 0; i < 11; ++i) device_timesync_take(&ring, exchange({1'000'000 + i * 1000, 100, i}));
    EXPECT_EQ((ring.next + DEVICE_TIMESYNC_RING - ring.oldest) % DEVICE_TIMESYNC_RING, 10u);
    EXPECT_EQ(ring.samples[ring.oldest].offset_us, 1);
    // A device without the clock: its stamps are the host's.
    device_timesync_reset(&ring, false);
    EXPECT_EQ(ring.next, ring.oldest);
    EXPECT_EQ(ring.clock_offset_us, 0);
    EXPECT_FALSE(ring.estimating);
}

// A device record of its own, connected to nothing, whose clock has not
// answered on its connection.
struct estimating_device {
    // The device is a plain record built here instead of through `device_create`. Only the fields
    // the arrival estimate reads are set: the context for its warning, the URL, and a ring reset
    // to estimating.
    counting_api counted;
    std::unique_ptr<qarel_device_t> device = std::make_unique<qarel_device_t>();

    estimating_device() {
        EXPECT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        device->api = counted.api;
        std::strcpy(device->url, "qarel-qtp://estimated");
        device_timesync_reset(&device->timesync, true);
    }
    // A row stamped at device_us by the device arrived at receipt_us.
    int64_t arrives(int64_t receipt_us, int64_t device_us) {
        // The gap passed in is receipt minus device stamp. The return value is the offset in force
        // after this row.
        device_arrival_note(device.get(), receipt_us, receipt_us - device_us);
        return device_clock_offset(device.get());
    }
    // Counts WARN lines saying the clock has not answered in time, so a test can check that an
    // estimating connection warns exactly once.
    size_t told() {
        size_t n = 0;
        for (const sink_line& line : counted.snapshot()) {
            n += line.level == QAREL_LOG_LEVEL_WARN && line.text.find("has not answered in time") != std::string::npos;
        }
        return n;
    }
};

// The offset estimated from arrival is the least gap (receipt less device
// stamp) of the current window and the one before: a first row delivered
// late rules only until a prompt one comes, a device clock running slow is
// followed within two windows, and a row early by a fluke rules two windows
// at most.
TEST(DeviceArrival, TheLeastGapOfTwoWindowsIsTheOffset) {
    // One second in microseconds. Every arrival time below is built from it.
    constexpr int64_t S = 1'000'000;
    struct arrival {
        int64_t receipt_us;
        int64_t gap_us;
        int64_t offset_us;  // in use after it
    };
    // Each arrival gives its receipt time, its gap, and the offset expected in force right after
    // it.
    const struct {
        const char* name;
        std::vector<arrival> arrivals;
    } rows[] = {
        {"first rows 300 ms late",
         {{10 * S, 300'000, 300'000}, {10 * S + 100'000, 1'000, 1'000}, {10 * S + 200'000, 2'000, 1'000}}},
        {"a slow clock",
         {{0, 1'000, 1'000}, {5 * S, 6'000, 1'000}, {10 * S, 11'000, 6'000}, {15 * S, 16'000, 11'000}}},
        {"an early row",
         {{S, -50'000, -50'000}, {4 * S, 1'000, -50'000}, {6 * S, 1'000, -50'000}, {11 * S, 1'000, 1'000}}},
        {"a long quiet", {{0, 1'000, 1'000}, {12 * S, 5'000, 5'000}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        estimating_device d;
        for (const arrival& a : row.arrivals) EXPECT_EQ(d.arrives(a.receipt_us, a.receipt_us - a.gap_us), a.offset_us);
        // However many rows a case has, its connection warns exactly once.
        EXPECT_EQ(d.told(), 1u);
    }
}

// Only a taken exchange ends the estimate: one answered too slowly to be
// taken gives no offset. Each connection estimates afresh and says so once.
TEST(DeviceArrival, ATakenExchangeEndsItAndEachConnectionStartsOver) {
    // With START 7,000 s, the gaps 2,000 and then 1,500 make the offset 1,500. An exchange one
    // microsecond over the round-trip limit returns false and changes nothing. One with a 100 us
    // round trip is taken, and its offset of 1,234 then holds even against a later row with a gap
    // of only 100.
    estimating_device d;
    device_timesync_ring_t& ring = d.device->timesync;
    constexpr int64_t START = 7'000'000'000;
    EXPECT_EQ(d.arrives(START + 2'000, START), 2'000);
    EXPECT_EQ(d.arrives(START + 6'500, START + 5'000), 1'500);
    EXPECT_FALSE(device_timesync_take(&ring, exchange({START + 10'000, DEVICE_TIMESYNC_MAX_ROUND_TRIP_US + 1, 999})));
    EXPECT_TRUE(device_estimating(d.device.get()));
    EXPECT_EQ(device_clock_offset(d.device.get()), 1'500);
    EXPECT_TRUE(device_timesync_take(&ring, exchange({START + 20'000, 100, 1'234})));
    EXPECT_FALSE(device_estimating(d.device.get()));
    EXPECT_EQ(d.arrives(START + 30'000, START + 29'900), 1'234) << "an answered clock rules";

    // A reconnect: nothing arrived yet, so the last answered offset stands
    // for a module row; then the new connection's rows rule.
    device_timesync_reset(&ring, true);
    EXPECT_EQ(device_clock_offset(d.device.get()), 1'234);
    EXPECT_EQ(d.arrives(START + 40'000, START + 37'000), 3'000);
    EXPECT_EQ(d.told(), 2u);

    // A device without the clock keeps the host's stamps.
    device_timesync_reset(&ring, false);
    EXPECT_FALSE(device_estimating(d.device.get()));
    EXPECT_EQ(device_clock_offset(d.device.get()), 0);
}

// A service clock one second ahead gives an offset of minus one second.
TEST(DeviceTimesync, OffsetIsLocalMinusDevice) {
    // The fake service's clock runs 1,000,000 us ahead of the host, so local minus device is about
    // -1,000,000. The result may be off by at most the round-trip limit, since the device reading
    // may fall anywhere inside the round trip.
    service_fixture peer;
    ASSERT_TRUE(peer.start(offering({PRP_COMMAND_ENUM_TIMESTAMP_GET})));
    peer.service->set_clock_follows_host(1'000'000);
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    // Under load every exchange may take longer than the round-trip limit.
    for (int i = 0; i < 500 && device->timesync.next == device->timesync.oldest; ++i) {
        ASSERT_EQ(qarel_update_timesync(device), QAREL_ERROR_NO_ERROR);
    }
    ASSERT_NE(device->timesync.next, device->timesync.oldest);
    EXPECT_GE(device->timesync.clock_offset_us, -1'000'000 - DEVICE_TIMESYNC_MAX_ROUND_TRIP_US);
    EXPECT_LE(device->timesync.clock_offset_us, -1'000'000 + DEVICE_TIMESYNC_MAX_ROUND_TRIP_US);
    qarel_device_destroy(device);
}

// `device` has the timestamp command and `without` does not. The test checks the order of the
// argument checks, the values of a good exchange, and how a failed exchange is reported once the
// service is gone.
TEST(Timesync, ChecksValuesAndALostLink) {
    service_fixture peer;
    ASSERT_TRUE(peer.start(offering({PRP_COMMAND_ENUM_TIMESTAMP_GET})));
    peer.service->set_clock_follows_host(1'000'000);
    service_fixture bare;
    ASSERT_TRUE(bare.start(offering({})));
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    qarel_device_t* without = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_device_create(counted.api, bare.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &without),
              QAREL_ERROR_NO_ERROR);
    counted.clear();
    qarel_timesync_data_t data{};
    // A null device is rejected without any log line, since there is no record whose context could
    // log it.
    EXPECT_EQ(qarel_timesync(nullptr, &data), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(counted.snapshot().empty());
    // The record is checked before the command is.
    EXPECT_EQ(qarel_timesync(without, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_NE(counted.find("\"QAREL_ERROR_INVALID_PARAMETER\" (00000008) in function \"qarel_timesync\"").text, "");
    EXPECT_EQ(qarel_timesync(without, &data), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(bare.timesync_requests(), 0u);

    const size_t before = peer.timesync_requests();
    qarel_timesync_data_t first{};
    qarel_timesync_data_t second{};
    ASSERT_EQ(qarel_timesync(device, &first), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_timesync(device, &second), QAREL_ERROR_NO_ERROR);
    // Each `qarel_timesync` call is exactly one exchange on the wire.
    EXPECT_EQ(peer.timesync_requests(), before + 2);
    for (const auto& d : {first, second}) {
        EXPECT_LE(d.system_request_time_us, d.system_response_time_us);
        // The device clock runs one second ahead and is read between the two.
        EXPECT_GE(d.device_time_us, d.system_request_time_us + 1'000'000);
        EXPECT_LE(d.device_time_us, d.system_response_time_us + 1'000'000);
    }
    EXPECT_LT(first.system_request_time_us, second.system_request_time_us);

    // Destroying the service cuts the link. The next exchange fails and is logged both inside
    // `device_timesync` and in the public function.
    peer.service.reset();
    counted.clear();
    const qarel_timesync_data_t kept = second;
    // The PRP client reports a lost channel of its clock exchange as a failed
    // operation, which reaches the caller as an internal error.
    EXPECT_NE(qarel_timesync(device, &second), QAREL_ERROR_NO_ERROR);
    // A failed exchange does not write the output record, so the values kept from the earlier
    // exchange survive.
    EXPECT_EQ(second.system_request_time_us, kept.system_request_time_us) << "a failure leaves the record alone";
    EXPECT_EQ(second.device_time_us, kept.device_time_us);
    EXPECT_NE(counted.find("in function \"device_timesync\"").text, "");
    EXPECT_NE(counted.find("in function \"qarel_timesync\"").text, "");
    qarel_device_destroy(device);
    qarel_device_destroy(without);
    EXPECT_EQ(counted.live, 1);
}

// The SDK's clock model calls qarel_timesync on its own thread while another
// thread pumps: the exchanges move the device's clock offset that every
// delivered sample reads. Clean under ThreadSanitizer.
TEST(Timesync, ExchangesWhileAnotherThreadPumps) {
    // The clock thread makes 50 exchanges while the pump thread delivers 200 pushed gaze samples.
    // The test checks that every sample arrives, that no call fails, and that a call made from
    // inside a callback is refused.
    service_fixture peer;
    prp_command_device_connect_response_t connected = offering({PRP_COMMAND_ENUM_TIMESTAMP_GET});
    connected.streams[connected.stream_count++] = PRP_STREAM_ENUM_GAZE_POINT;
    counting_api counted;
    qarel_device_t* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(peer.open(connected, counted, &device));
    struct seen_t {
        std::atomic<size_t> samples{0};
        // Starts at -1 so that a callback that never ran cannot pass as any real return code.
        std::atomic<int> inside{-1};  // qarel_timesync from inside the callback
    } seen;
    struct pumped_t {
        qarel_device_t* device;
        seen_t* seen;
    } pumped{device, &seen};
    // The unary plus turns the capture-free lambda into a plain function pointer, as the subscribe
    // call needs. Only the first sample calls `qarel_timesync`, and it records what comes back.
    auto on_sample = +[](const void*, void* self) {
        auto* p = static_cast<pumped_t*>(self);
        qarel_timesync_data_t data{};
        if (p->seen->samples == 0) p->seen->inside = qarel_timesync(p->device, &data);
        ++p->seen->samples;
    };
    ASSERT_EQ(qarel_stream_subscribe(device, QAREL_STREAM_GAZE_POINT, on_sample, &pumped), QAREL_ERROR_NO_ERROR);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread pump([&] {
        while (!stop) {
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
            // A one-device wait that times out is normal between pushes. Only other wait results,
            // and failed callback processing, count as failures.
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) ++failures;
            if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) ++failures;
        }
    });
    std::thread clock([&] {
        for (int i = 0; i < 50; ++i) {
            qarel_timesync_data_t data{};
            if (qarel_timesync(device, &data) != QAREL_ERROR_NO_ERROR) ++failures;
        }
    });
    constexpr size_t PUSHED = 200;
    fake_prp_push push;
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1);
    push.messages.push_back(m);
    push.repeat = PUSHED;
    peer.service->push(push);
    EXPECT_TRUE(peer.service->wait_for_pushes());
    clock.join();
    // The pushes may all be sent before the pump has delivered them. The test waits up to ten
    // seconds for all 200 callbacks before stopping the pump.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.samples < PUSHED && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    pump.join();
    EXPECT_EQ(seen.samples.load(), PUSHED);
    // Inside a callback `qarel_timesync` returns CALLBACK_IN_PROGRESS instead of running an
    // exchange.
    EXPECT_EQ(seen.inside.load(), static_cast<int>(QAREL_ERROR_CALLBACK_IN_PROGRESS));
    EXPECT_EQ(failures.load(), 0);
    qarel_device_destroy(device);
    EXPECT_EQ(counted.live, 1);
}

// With the service gone, both the internal and the public reconnect report a connection failure,
// and the public one logs it. Once a service with a new build is back on the same name, the
// reconnect succeeds, replaces the stored connect response, clears `calibration_started`, and runs
// four clock exchanges again.
TEST(DeviceReconnect, AfterThePeerRestartsAndNotWithout) {
    service_fixture peer;
    counting_api counted;
    qarel_device_t* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(peer.open(offering({PRP_COMMAND_ENUM_TIMESTAMP_GET}), counted, &device));
    peer.service.reset();
    EXPECT_EQ(device_reconnect(device), DEVICE_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_NE(counted.find("\"QAREL_ERROR_CONNECTION_FAILED\" (00000005) in function \"qarel_device_reconnect\"").text,
              "");

    prp_command_device_connect_response_t again = offering({PRP_COMMAND_ENUM_TIMESTAMP_GET});
    std::strcpy(again.build_version, "restarted");
    ASSERT_TRUE(peer.start(again));
    device->calibration_started = true;
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    EXPECT_STREQ(device->connect_response.build_version, "restarted");
    EXPECT_FALSE(device->calibration_started);
    // The new service counts only its own requests, so four means exactly the exchanges of this
    // reconnect.
    EXPECT_EQ(peer.timesync_requests(), 4u);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(counted.live, 1);
}

// A do-nothing callback. Only its presence in a record matters to the tests that use it.
void any_callback() {}

// Lists the selectors of requests on channel 0 other than the connect, in the order the service
// received them. The list covers every reconnect to the same service, so expectations grow from
// one call to the next.
std::vector<uint32_t> commands_after_connect(fake_prp_service& service) {
    std::vector<uint32_t> out;
    for (const auto& r : service.requests()) {
        if (r.channel == 0 && r.selector != PRP_COMMAND_ENUM_DEVICE_CONNECT) out.push_back(r.selector);
    }
    return out;
}

// What was recorded is started again, in the order notifications, streams,
// compound streams, custom streams; "already subscribed" counts as started.
TEST(DeviceReconnect, RestartsWhatIsRecordedInOrder) {
    service_fixture peer;
    ASSERT_TRUE(peer.start(offering({})));
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(device_create(counted.api, &device, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_NO_ERROR);
    device->subscriber_started[PRP_PROPERTY_ENUM_DEVICE_PAUSED] = true;
    device->streams[6] = {any_callback, nullptr, 6};
    device->streams[DEVICE_STREAM_SLOTS + 1] = {any_callback, nullptr, 1};
    device->custom_streams[0] = {42, any_callback, nullptr};
    device->custom_stream_count = 1;

    fake_prp_script already;
    // The notification start is answered "already subscribed", and the restart still goes on to
    // the stream, compound and custom starts.
    already.status = PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
    peer.service->push_script({});  // the connect
    peer.service->push_script(already);
    EXPECT_EQ(device_reconnect(device), DEVICE_ERROR_NO_ERROR);
    EXPECT_EQ(commands_after_connect(*peer.service),
              (std::vector<uint32_t>{PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3, 23, 7}));

    // A refused start ends the restart there.
    fake_prp_script refused;
    refused.status = PRP_ERROR_ENUM_OPERATION_FAILED;
    peer.service->push_script({});
    peer.service->push_script({});
    peer.service->push_script(refused);
    // The stream start is refused, so the compound and custom starts are never sent and the whole
    // reconnect fails. Subscriptions in the test below that were recorded while the service was
    // gone do not fail the reconnect this way.
    EXPECT_EQ(device_reconnect(device), DEVICE_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(commands_after_connect(*peer.service),
              (std::vector<uint32_t>{PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3, 23, 7,
                                     PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3}));

    // "Not available" makes a notification start without a value; a stream
    // start answered so was not made, and ends the restart as a refusal does.
    fake_prp_script not_available;
    not_available.status = PRP_ERROR_ENUM_NOT_AVAILABLE;
    peer.service->push_script({});
    peer.service->push_script(not_available);
    peer.service->push_script(not_available);
    // "Not available" lets the notification start through without a value, but the stream start
    // answered the same way fails the reconnect.
    EXPECT_EQ(device_reconnect(device), DEVICE_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(commands_after_connect(*peer.service),
              (std::vector<uint32_t>{PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3, 23, 7,
                                     PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3,
                                     PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3}));
    device_destroy(device);
    EXPECT_EQ(counted.live, 1);
}

// One kind of subscription made while the service was gone, and what the
// service answers its start at the reconnection.
enum class recorded_kind { property, stream, compound_stream, custom_stream };

// One case: which kind of subscription is recorded while the service is gone, and the status its
// start receives at the reconnect.
struct recorded_kind_row {
    recorded_kind kind;
    prp_error_enum_t answer;
};

std::string recorded_kind_row_name(const recorded_kind_row& r) {
    // Indexed by the enumeration's value, so its order must match `recorded_kind`. Any answer
    // other than NOT_AVAILABLE is named operation_failed.
    static const char* const KINDS[] = {"property", "stream", "compound_stream", "custom_stream"};
    return std::string(KINDS[static_cast<int>(r.kind)]) +
           (r.answer == PRP_ERROR_ENUM_NOT_AVAILABLE ? "_not_available" : "_operation_failed");
}

void PrintTo(const recorded_kind_row& r, std::ostream* out) { *out << recorded_kind_row_name(r); }

// Parameterised fixture for the recorded-while-gone cases.
struct recorded_while_gone : ::testing::TestWithParam<recorded_kind_row> {};

void any_stream_callback(const void*, void*) {}

// A start recorded while the service was gone, and so never made, is at the
// reconnection what its subscribe would have been with the service there:
// refused, that subscription alone ends. The reconnection goes on to what
// was made before the loss (a custom stream, restarted last), returns 0 and
// says once what ended; the ended subscription is gone as if never made, so
// its stop is "not subscribed" and a new subscribe is made afresh. "Not
// available" makes a property's start (without a value) but no stream's.
// Two custom streams recorded side by side: the one behind the refused one
// takes its place and is still started.
TEST_P(recorded_while_gone, ARefusedStartEndsOnlyItsOwnSubscription) {
    // The connect response offers just what each kind needs. The notify count is DEVICE_PAUSED
    // plus one, so that entry falls inside the table. A custom stream with id 7 is made while the
    // service is up, so that every case also checks a subscription made before the loss.
    const recorded_kind_row& row = GetParam();
    prp_command_device_connect_response_t response = offering({});
    response.property_notify[PRP_PROPERTY_ENUM_DEVICE_PAUSED] = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    response.property_notify_count = PRP_PROPERTY_ENUM_DEVICE_PAUSED + 1;
    response.streams[response.stream_count++] = PRP_STREAM_ENUM_CUSTOM;
    response.streams[response.stream_count++] = PRP_STREAM_ENUM_ADVANCED_GAZE;
    response.compound_streams[response.compound_count++].stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    service_fixture peer;
    counting_api counted;
    qarel_device_t* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(peer.open(response, counted, &device));
    constexpr int32_t MADE_BEFORE = 7;
    constexpr int32_t RECORDED = 42;
    constexpr int32_t RECORDED_BEHIND = 43;
    ASSERT_EQ(qarel_custom_stream_subscribe(device, any_stream_callback, MADE_BEFORE, nullptr), QAREL_ERROR_NO_ERROR);

    auto subscribe = [&] {
        switch (row.kind) {
        case recorded_kind::property:
            return qarel_property_subscribe(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, any_callback, nullptr);
        case recorded_kind::stream:
            return qarel_stream_subscribe(device, QAREL_STREAM_GAZE_DATA, any_stream_callback, nullptr);
        case recorded_kind::compound_stream:
            return qarel_compound_stream_subscribe(device, QAREL_STREAM_USER_POSITION_GUIDE, any_stream_callback,
                                                   nullptr);
        case recorded_kind::custom_stream:
            return qarel_custom_stream_subscribe(device, any_stream_callback, RECORDED, nullptr);
        }
        return QAREL_ERROR_INTERNAL;
    };
    auto unsubscribe = [&] {
        switch (row.kind) {
        case recorded_kind::property: return qarel_property_unsubscribe(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED);
        case recorded_kind::stream: return qarel_stream_unsubscribe(device, QAREL_STREAM_GAZE_DATA);
        case recorded_kind::compound_stream:
            return qarel_compound_stream_unsubscribe(device, QAREL_STREAM_USER_POSITION_GUIDE);
        case recorded_kind::custom_stream: return qarel_custom_stream_unsubscribe(device, RECORDED);
        }
        return QAREL_ERROR_INTERNAL;
    };
    // Indexed by `recorded_kind`: the notification start, then the selectors this file expects for
    // stream, compound and custom starts.
    static const uint32_t STARTS[] = {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 3, 23, 7};
    const uint32_t start = STARTS[static_cast<int>(row.kind)];

    // Every subscribe made after this point goes to a dead link, yet succeeds because it is only
    // recorded.
    peer.service.reset();
    ASSERT_EQ(subscribe(), QAREL_ERROR_NO_ERROR);
    if (row.kind == recorded_kind::custom_stream) {
        ASSERT_EQ(qarel_custom_stream_subscribe(device, any_stream_callback, RECORDED_BEHIND, nullptr),
                  QAREL_ERROR_NO_ERROR);
    }
    ASSERT_TRUE(peer.start(response));
    fake_prp_script answer;
    answer.status = row.answer;
    // Scripts answer requests in order: the connect, then, for the custom case only, the start of
    // the custom stream made before, then the recorded start. Starts after that get no script.
    peer.service->push_script({});  // the connect
    if (row.kind == recorded_kind::custom_stream) peer.service->push_script({});  // the custom stream made before
    peer.service->push_script(answer);
    counted.clear();
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    // The recorded start comes first, then the custom stream made before. In the custom case all
    // three starts are custom: the one made before, the refused one, and the one behind it, which
    // is still started.
    std::vector<uint32_t> restarted{start, 7};
    if (row.kind == recorded_kind::custom_stream) restarted = {7, 7, 7};
    EXPECT_EQ(commands_after_connect(*peer.service), restarted);

    // Only a property answered "not available" is actually made, since its notification starts
    // without a value. Every other case ends exactly its own subscription and logs one "has ended"
    // line.
    const bool made = row.kind == recorded_kind::property && row.answer == PRP_ERROR_ENUM_NOT_AVAILABLE;
    size_t ended = 0;
    for (const auto& line : counted.snapshot()) ended += line.text.find("has ended") != std::string::npos;
    EXPECT_EQ(ended, made ? 0u : 1u);
    if (made) {
        EXPECT_EQ(unsubscribe(), QAREL_ERROR_NO_ERROR);
    } else {
        // The ended line must name the kind and its number as listed here, in `recorded_kind`
        // order.
        static const char* const NAMED[] = {"property 4", "stream 6", "compound stream 2", "custom stream 42"};
        EXPECT_NE(counted.find(NAMED[static_cast<int>(row.kind)]).text, "") << "the line does not name what ended";
        // An ended subscription is gone: its stop is NOT_SUBSCRIBED, and a new subscribe succeeds
        // as a fresh one.
        EXPECT_EQ(unsubscribe(), QAREL_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(subscribe(), QAREL_ERROR_NO_ERROR) << "a new subscribe after the end";
        EXPECT_EQ(unsubscribe(), QAREL_ERROR_NO_ERROR);
    }
    // The custom stream made before the loss was restarted and is still live, so its stop
    // succeeds.
    EXPECT_EQ(qarel_custom_stream_unsubscribe(device, MADE_BEFORE), QAREL_ERROR_NO_ERROR);
    if (row.kind == recorded_kind::custom_stream) {
        EXPECT_EQ(qarel_custom_stream_unsubscribe(device, RECORDED_BEHIND), QAREL_ERROR_NO_ERROR);
    }
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(counted.live, 1);
}

// Every kind with both answers: eight cases.
std::vector<recorded_kind_row> recorded_kind_rows() {
    std::vector<recorded_kind_row> rows;
    for (const recorded_kind kind : {recorded_kind::property, recorded_kind::stream, recorded_kind::compound_stream,
                                     recorded_kind::custom_stream})
        for (const prp_error_enum_t answer : {PRP_ERROR_ENUM_OPERATION_FAILED, PRP_ERROR_ENUM_NOT_AVAILABLE})
            rows.push_back({kind, answer});
    return rows;
}

// Each case is named from its kind and answer through the same function that PrintTo uses.
INSTANTIATE_TEST_SUITE_P(client_device, recorded_while_gone, ::testing::ValuesIn(recorded_kind_rows()),
                         [](const ::testing::TestParamInfo<recorded_kind_row>& info) {
                             return recorded_kind_row_name(info.param);
                         });

// Every entry that makes or stops a subscription, beside the one that ends
// it: each entry must meet a slot a reconnect ended as free, whichever call
// comes first after the reconnect. The subscription is recorded by `record`
// while the service is gone and refused at the reconnect.
struct ended_entry_row {
    // The test name suffix for this entry.
    const char* name;
    // The subscribe made while the service is gone, which the reconnect then ends.
    qarel_error_t (*record)(qarel_device_t* device);
    // The subscribe checked after the end. It differs from `record` only for the keeping
    // subscriber.
    qarel_error_t (*subscribe)(qarel_device_t* device);
    // The stop checked after the end.
    qarel_error_t (*stop)(qarel_device_t* device);
    bool wearable_fallback = false;  // the device offers only the basic wearable stream
};

void any_notification(const qarel_notification_t*, void*) {}
void any_wearable(const qarel_wearable_consumer_data_t*, void*) {}

qarel_error_t subscribe_stream(qarel_device_t* device) {
    return qarel_stream_subscribe(device, QAREL_STREAM_GAZE_DATA, any_stream_callback, nullptr);
}
qarel_error_t subscribe_internal_stream(qarel_device_t* device) {
    return qarel_internal_stream_subscribe(device, QAREL_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION,
                                           any_stream_callback, nullptr);
}
qarel_error_t subscribe_compound(qarel_device_t* device) {
    return qarel_compound_stream_subscribe(device, QAREL_STREAM_USER_POSITION_GUIDE, any_stream_callback, nullptr);
}
qarel_error_t subscribe_wearable(qarel_device_t* device) {
    return qarel_wearable_consumer_data_subscribe(device, any_wearable, nullptr);
}
qarel_error_t subscribe_custom(qarel_device_t* device) {
    return qarel_custom_stream_subscribe(device, any_stream_callback, 42, nullptr);
}
qarel_error_t subscribe_property(qarel_device_t* device) {
    return qarel_property_subscribe(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, any_callback, nullptr);
}
qarel_error_t subscribe_notifications(qarel_device_t* device) {
    return qarel_notifications_subscribe(device, any_notification, nullptr);
}
// A success that still reports `waiting` is turned into INTERNAL, so the row passes only when the
// keeping subscribe completes at once. `waiting` starts true so that a call which never writes it
// counts as waiting.
qarel_error_t subscribe_notifications_keeping(qarel_device_t* device) {
    bool waiting = true;
    const qarel_error_t result = qarel_notifications_subscribe_keeping(device, any_notification, nullptr, &waiting);
    return result == QAREL_ERROR_NO_ERROR && waiting ? QAREL_ERROR_INTERNAL : result;
}

// Each entry both records the subscription that a reconnect ends and checks what the first
// subscribe or stop does afterwards.
const ended_entry_row kEndedEntries[] = {
    {"stream", subscribe_stream, subscribe_stream,
     [](qarel_device_t* d) { return qarel_stream_unsubscribe(d, QAREL_STREAM_GAZE_DATA); }},
    {"internal_stream", subscribe_internal_stream, subscribe_internal_stream,
     [](qarel_device_t* d) {
         return qarel_internal_stream_unsubscribe(d, QAREL_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION);
     }},
    {"compound_stream", subscribe_compound, subscribe_compound,
     [](qarel_device_t* d) { return qarel_compound_stream_unsubscribe(d, QAREL_STREAM_USER_POSITION_GUIDE); }},
    {"wearable", subscribe_wearable, subscribe_wearable, qarel_wearable_consumer_data_unsubscribe},
    {"wearable_on_the_basic_stream", subscribe_wearable, subscribe_wearable, qarel_wearable_consumer_data_unsubscribe,
     true},
    {"custom_stream", subscribe_custom, subscribe_custom,
     [](qarel_device_t* d) { return qarel_custom_stream_unsubscribe(d, 42); }},
    {"property", subscribe_property, subscribe_property,
     [](qarel_device_t* d) { return qarel_property_unsubscribe(d, PRP_PROPERTY_ENUM_DEVICE_PAUSED); }},
    {"notification_subscriber", subscribe_notifications, subscribe_notifications, qarel_notifications_unsubscribe},
    // The keeping subscriber is not ended by a refusal (what it was refused
    // waits): it takes the slot of a plain one that was.
    {"keeping_notification_subscriber", subscribe_notifications, subscribe_notifications_keeping,
     qarel_notifications_unsubscribe},
};

void PrintTo(const ended_entry_row& r, std::ostream* out) { *out << r.name; }

struct subscription_after_an_end : ::testing::TestWithParam<ended_entry_row> {};

// After a reconnect ended a subscription, its subscribe is a fresh one (0,
// never "already subscribed") and its stop is "not subscribed", each as the
// first call after the reconnect.
TEST_P(subscription_after_an_end, IsFreshToTheSubscribeAndNotSubscribedToTheStop) {
    // The response offers every capability that some row needs. The wearable-consumer compound
    // stream is left out only for the fallback row, so that its wearable subscription runs on the
    // basic wearable stream.
    const ended_entry_row& row = GetParam();
    prp_command_device_connect_response_t response = offering({});
    response.property_notify[PRP_PROPERTY_ENUM_DEVICE_PAUSED] = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    response.property_notify_count = PRP_PROPERTY_ENUM_DEVICE_PAUSED + 1;
    for (const prp_stream_enum_t stream :
         {PRP_STREAM_ENUM_CUSTOM, PRP_STREAM_ENUM_ADVANCED_GAZE, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION}) {
        response.streams[response.stream_count++] = stream;
    }
    response.compound_streams[response.compound_count++].stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    response.compound_streams[response.compound_count++].stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
    if (!row.wearable_fallback) {
        response.compound_streams[response.compound_count++].stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER;
    }
    service_fixture peer;
    counting_api counted;
    qarel_device_t* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(peer.open(response, counted, &device));
    // Drops the service, records the subscription on the lost link, brings the service back, has
    // the recorded start refused, and requires the reconnect to return 0 and log an end. Any
    // failure stops the whole test through the fatal-failure wrappers.
    auto end_by_a_reconnect = [&] {
        peer.service.reset();
        ASSERT_EQ(row.record(device), QAREL_ERROR_NO_ERROR) << "recorded on the lost link";
        ASSERT_TRUE(peer.start(response));
        fake_prp_script refused;
        refused.status = PRP_ERROR_ENUM_OPERATION_FAILED;
        peer.service->push_script({});  // the connect
        peer.service->push_script(refused);
        counted.clear();
        ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        ASSERT_NE(counted.find("has ended").text, "") << "the reconnect ended nothing";
    };

    // First round: the subscribe is the first call after the end, and the stop that follows cleans
    // up so the second round records from nothing.
    ASSERT_NO_FATAL_FAILURE(end_by_a_reconnect());
    EXPECT_EQ(row.subscribe(device), QAREL_ERROR_NO_ERROR) << "the subscribe first after the end";
    EXPECT_EQ(row.stop(device), QAREL_ERROR_NO_ERROR);

    // Second round: the stop comes first and finds nothing. Then a subscribe and a stop check that
    // the slot still works.
    ASSERT_NO_FATAL_FAILURE(end_by_a_reconnect());
    EXPECT_EQ(row.stop(device), QAREL_ERROR_NOT_SUBSCRIBED) << "the stop first after the end";
    EXPECT_EQ(row.subscribe(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(row.stop(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(counted.live, 1);
}

INSTANTIATE_TEST_SUITE_P(client_device, subscription_after_an_end, ::testing::ValuesIn(kEndedEntries),
                         [](const ::testing::TestParamInfo<ended_entry_row>& info) { return info.param.name; });

// Copies the delivered property value into the union that `user` points to.
void keep_value(const prp_property_union_t* value, void* user) { *static_cast<prp_property_union_t*>(user) = *value; }

// The fake service answers a notification start with the property's value.
TEST(FakePrpService, NotificationStartCarriesTheCurrentValue) {
    service_fixture peer;
    ASSERT_TRUE(peer.start(offering({})));
    prp_property_union_t paused{};
    paused.device_paused.value = true;
    peer.service->set_property(PRP_PROPERTY_ENUM_DEVICE_PAUSED, paused);
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(device_create(counted.api, &device, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE),
              DEVICE_ERROR_NO_ERROR);
    prp_property_union_t got{};
    EXPECT_EQ(prp_client_property_notification_start(device->client, PRP_PROPERTY_ENUM_DEVICE_PAUSED, keep_value, &got),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(got.device_paused.value);
    device_destroy(device);
}

}  // namespace
