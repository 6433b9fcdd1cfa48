// Internal and custom streams, the internal capability queries, the
// maintenance properties and the device commands against the fake
// platform-runtime service on a thread of its own; the converters and
// adapters fed directly with records the codec never lets through.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "fake_prp_service.h"
#include "qarel_internal.h"

using namespace qarel_core;

namespace {

// The five lists are, in order, commands, streams, notifiable properties, gettable properties and
// settable properties. Aggregate initialisation fills them by position, so offer{{}, {33}} offers
// stream 33 alone.
struct offer {
    std::vector<uint32_t> commands, streams, notify, gettable, settable;
};

// Builds the connect response the fake service answers with. Each list is appended to its array,
// and the matching count is bumped once per element.
prp_command_device_connect_response_t offering(const offer& o) {
    prp_command_device_connect_response_t r{};
    std::strcpy(r.build_version, "fake build 7.1");
    for (uint32_t c : o.commands) r.commands[r.command_count++] = static_cast<prp_command_enum_t>(c);
    for (uint32_t s : o.streams) r.streams[r.stream_count++] = static_cast<prp_stream_enum_t>(s);
    for (uint32_t p : o.notify) r.property_notify[r.property_notify_count++] = static_cast<prp_property_enum_t>(p);
    for (uint32_t p : o.gettable) r.property_get[r.property_get_count++] = static_cast<prp_property_enum_t>(p);
    for (uint32_t p : o.settable) r.property_set[r.property_set_count++] = static_cast<prp_property_enum_t>(p);
    return r;
}

// Holds everything one test needs: the report counter, the fake service under a unique URL, and
// the client device. The destructor tears down the device before the service.
struct live_device {
    counting_api counted;
    std::string name = fake_prp_unique_name("int");
    std::unique_ptr<fake_prp_service> service;
    qarel_device_t* device = nullptr;

    std::string url() const { return "qarel-prp://" + name; }
    // Kept apart from open so that a test can stop the service and start a new one at the same
    // URL, then reconnect.
    bool start_service(const prp_command_device_connect_response_t& offered) {
        service = std::make_unique<fake_prp_service>(fake_prp_service_options{url()});
        service->set_connect_response(offered);
        return service->start();
    }
    void open(const offer& o) { open(offering(o)); }
    // The api comes first, then the service, then the device, which connects during creation. The
    // report lines produced while connecting are cleared, so later line counts only see what the
    // test itself does.
    void open(const prp_command_device_connect_response_t& offered) {
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(start_service(offered));
        ASSERT_EQ(qarel_device_create(counted.api, url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
                  QAREL_ERROR_NO_ERROR);
        counted.clear();
    }
    // The device is destroyed while the service still runs. A test that has already reset the
    // service leaves only the device to destroy.
    ~live_device() {
        if (device != nullptr) qarel_device_destroy(device);
        if (service) service->stop();
    }
    // Counts command requests on channel 0 whose selector matches. Each comparison adds 1 when
    // true and 0 when false.
    size_t commands(uint32_t command) {
        size_t n = 0;
        for (const auto& r : service->requests()) {
            n += r.channel == 0 && r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == command;
        }
        return n;
    }
    // Counts property set requests on every channel, whatever property they name.
    size_t sets() {
        size_t n = 0;
        for (const auto& r : service->requests()) n += r.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
        return n;
    }
    // Returns the most recent request, so it must only be called after at least one request was
    // made.
    fake_prp_request last() { return service->requests().back(); }
    template <typename Done>
    bool pump_until(Done done) {
        // Gives up after ten seconds, so a callback that never arrives fails the test instead of
        // hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // A timeout from the wait is normal and the loop goes on. Any other error ends the
            // loop with false.
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) return false;
            // Callbacks run here on the test thread, after which done is checked again.
            if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) return false;
        }
        return true;
    }
    void push(const prp_message_t& m) {
        fake_prp_push p;
        p.messages.push_back(m);
        // wait_for_pushes makes sure the message has gone out before the test starts pumping for
        // its callback.
        service->push(p);
        ASSERT_TRUE(service->wait_for_pushes());
    }
    // Report lines naming the function.
    size_t lines(const std::string& function) {
        size_t n = 0;
        // Each report line that contains in function "name" adds one.
        for (const auto& l : counted.snapshot()) n += l.text.find("in function \"" + function + "\"") != std::string::npos;
        return n;
    }
};

// Keeps the first 16 bytes of each record it receives. The tests only use how many records
// arrived, not their content.
struct counter {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> records;
    static void on(const void* record, void* self) {
        auto* c = static_cast<counter*>(self);
        std::lock_guard<std::mutex> hold(c->lock);
        // The record arrives as an untyped pointer, so 16 bytes are copied whatever the stream's
        // record type.
        const auto* bytes = static_cast<const uint8_t*>(record);
        c->records.emplace_back(bytes, bytes + 16);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return records.size();
    }
};

using subscribe_fn = qarel_error_t (*)(qarel_device_t*, qarel_stream_callback_t, void*);
using unsubscribe_fn = qarel_error_t (*)(qarel_device_t*);

struct pair_row {
    const char* name;
    subscribe_fn subscribe;
    unsubscribe_fn unsubscribe;
    uint32_t prp_stream;
};

// Token pasting builds the name string and both function pointers from one stem. PAIR(device_log,
// 32) gives "qarel_device_log_subscribe", qarel_device_log_subscribe, qarel_device_log_unsubscribe
// and 32.
#define PAIR(name, stream) {"qarel_" #name "_subscribe", qarel_##name##_subscribe, qarel_##name##_unsubscribe, stream}
const pair_row PAIRS[] = {
    PAIR(low_frequency_head_rotation, 9),
    PAIR(low_frequency_head_position, 8),
    PAIR(multiple_faces, 10),
    PAIR(image_collection, 7),
    PAIR(wearable_limited_image, 11),
    PAIR(proximity_data_collection, 26),
    PAIR(wearable_entrance_pupil_position, 27),
    PAIR(wearable_diagnostics_image, 30),
    PAIR(wearable_image, 31),
    PAIR(device_log, 32),
    PAIR(absolute_eye_openness, 33),
    PAIR(diagnostics_image, 22),
};

// Every stream in the table is offered. For each row, a subscribe must send exactly one
// STREAM_START, refuse a second subscribe, deliver a pushed sample, and allow only one
// unsubscribe.
TEST(InternalStreams, EachPairReachesItsStreamAndItsCallback) {
    live_device d;
    offer o;
    for (const auto& row : PAIRS) o.streams.push_back(row.prp_stream);
    ASSERT_NO_FATAL_FAILURE(d.open(o));
    for (const auto& row : PAIRS) {
        SCOPED_TRACE(row.name);
        counter got;
        // The count is taken before subscribing, so the check after it proves exactly one
        // STREAM_START went out.
        const size_t starts = d.commands(PRP_COMMAND_ENUM_STREAM_START);
        ASSERT_EQ(row.subscribe(d.device, counter::on, &got), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_STREAM_START), starts + 1);
        EXPECT_EQ(d.last().selector, PRP_COMMAND_ENUM_STREAM_START);
        // A duplicate subscribe is refused, and the check on the next lines relies on it not
        // sending another STREAM_START.
        EXPECT_EQ(row.subscribe(d.device, counter::on, &got), QAREL_ERROR_ALREADY_SUBSCRIBED);
        ASSERT_NO_FATAL_FAILURE(d.push(fake_prp_sample_stream(static_cast<prp_stream_enum_t>(row.prp_stream), 3)));
        EXPECT_TRUE(d.pump_until([&] { return got.size() >= 1; }));
        EXPECT_EQ(row.unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(row.unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
    }
}

// Checks the field conversion of one openness sample. The timestamp is widened to int64, validity
// becomes 1 or 0, and the value reads 0 when its eye is not valid.
TEST(InternalStreams, AbsoluteEyeOpennessRecord) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {33}}));
    std::vector<qarel_absolute_eye_openness_t> got;
    // The unary plus turns the captureless lambda into a plain function pointer, the type the
    // subscribe call takes.
    auto on = +[](const void* r, void* self) {
        static_cast<std::vector<qarel_absolute_eye_openness_t>*>(self)->push_back(
            *static_cast<const qarel_absolute_eye_openness_t*>(r));
    };
    ASSERT_EQ(qarel_absolute_eye_openness_subscribe(d.device, on, &got), QAREL_ERROR_NO_ERROR);
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS, 5);
    ASSERT_NO_FATAL_FAILURE(d.push(m));
    ASSERT_TRUE(d.pump_until([&] { return !got.empty(); }));
    const auto& p = m.payload.stream_package.data.absolute_eye_openness;
    EXPECT_EQ(got[0].device_time_stamp, static_cast<int64_t>(p.timestamp_us));
    EXPECT_EQ(got[0].left.validity, p.left.valid ? 1u : 0u);
    EXPECT_EQ(got[0].right.value, p.right.valid ? p.right.value : 0.0f);
}

// With no streams offered, each subscribe returns NOT_SUPPORTED and leaves exactly two report
// lines: one from the shared subscribe routine and one from the named wrapper. A null device is
// refused as an invalid parameter.
TEST(InternalStreams, NotOfferedGivesThreeWithBothLines) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{}));
    for (const auto& row : PAIRS) {
        SCOPED_TRACE(row.name);
        d.counted.clear();
        counter got;
        EXPECT_EQ(row.subscribe(d.device, counter::on, &got), QAREL_ERROR_NOT_SUPPORTED);
        // Stream 22, the diagnostics image, is the only row whose inner report line comes from
        // qarel_stream_subscribe rather than qarel_internal_stream_subscribe.
        const bool internal = row.prp_stream != 22;
        EXPECT_EQ(d.lines(internal ? "qarel_internal_stream_subscribe" : "qarel_stream_subscribe"), 1u);
        EXPECT_EQ(d.lines(row.name), 1u);
        EXPECT_EQ(row.subscribe(nullptr, counter::on, &got), QAREL_ERROR_INVALID_PARAMETER);
    }
    // No refused subscribe ever sends a STREAM_START.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_STREAM_START), 0u);
}

// Only streams 33 and 1 are offered. Of the values queried, 2 and 16 are reported supported, and
// the rest return NO_ERROR with NOT_SUPPORTED.
TEST(InternalStreams, SupportedQuery) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {33, 1}}));
    struct row {
        int32_t stream;
        qarel_error_t result;
        qarel_supported_t supported;
    } rows[] = {
        {0, QAREL_ERROR_NO_ERROR, QAREL_NOT_SUPPORTED},  {1, QAREL_ERROR_NO_ERROR, QAREL_NOT_SUPPORTED},
        {2, QAREL_ERROR_NO_ERROR, QAREL_SUPPORTED},      {16, QAREL_ERROR_NO_ERROR, QAREL_SUPPORTED},
        {5, QAREL_ERROR_NO_ERROR, QAREL_NOT_SUPPORTED},  {12, QAREL_ERROR_NO_ERROR, QAREL_NOT_SUPPORTED},
        {17, QAREL_ERROR_NO_ERROR, QAREL_NOT_SUPPORTED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stream);
        // The sentinel 7 makes each row prove that the output was written.
        auto supported = static_cast<qarel_supported_t>(7);
        EXPECT_EQ(qarel_internal_stream_supported(d.device, static_cast<qarel_internal_stream_t>(r.stream), &supported),
                  r.result);
        EXPECT_EQ(supported, r.supported);
    }
    qarel_supported_t supported{};
    // An out-of-range value or a null output pointer is an invalid parameter rather than a
    // NOT_SUPPORTED answer.
    EXPECT_EQ(qarel_internal_stream_supported(d.device, static_cast<qarel_internal_stream_t>(-1), &supported),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_internal_stream_supported(d.device, QAREL_INTERNAL_STREAM_CUSTOM, nullptr),
              QAREL_ERROR_INVALID_PARAMETER);
    // Values 0 and 1 are legacy-only: never subscribed here.
    counter got;
    EXPECT_EQ(qarel_internal_stream_subscribe(d.device, QAREL_INTERNAL_STREAM_CAMERA_IMAGE, counter::on, &got),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qarel_internal_stream_subscribe(d.device, QAREL_INTERNAL_STREAM_CLEAN_IR_IMAGE, counter::on, &got),
              QAREL_ERROR_NOT_SUPPORTED);
}

// ---- Custom streams ----------------------------------------------------------

struct custom_sink {
    // Collects, for each delivered package, the index of the subscription it reached and the
    // package's id.
    std::mutex lock;
    std::vector<std::pair<int, uint32_t>> got;  // (entry, package id)
    int entry = 0;
};
// Passed as user data, so each subscription reports its own index into the shared sink.
struct custom_entry {
    custom_sink* sink;
    int index;
};
void on_custom(const void* record, void* user) {
    auto* e = static_cast<custom_entry*>(user);
    std::lock_guard<std::mutex> hold(e->sink->lock);
    e->sink->got.emplace_back(e->index, static_cast<const qarel_custom_stream_data_t*>(record)->custom_stream_id);
}

// Reuses the seed-1 custom sample and replaces only its id, so one package can be aimed at any
// subscription.
prp_message_t custom_package(uint32_t id) {
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_CUSTOM, 1);
    m.payload.stream_package.data.custom.custom_stream_id = id;
    return m;
}

// Ids 1000 to 1255 fill 256 subscriptions. A 257th distinct id is refused as too many, and a
// repeat of an id already present is refused as already subscribed. Only the 256 accepted
// subscribes send CUSTOM_STREAM_START.
TEST(CustomStreams, TwoHundredFiftySixEntriesThenSeventeenAndElevenFirst) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {1}}));
    custom_sink sink;
    std::vector<custom_entry> entries(257);
    for (int i = 0; i < 257; ++i) entries[i] = {&sink, i};
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(qarel_custom_stream_subscribe(d.device, on_custom, 1000 + i, &entries[i]), QAREL_ERROR_NO_ERROR) << i;
    }
    EXPECT_EQ(qarel_custom_stream_subscribe(d.device, on_custom, 5000, &entries[256]), QAREL_ERROR_TOO_MANY_SUBSCRIBERS);
    EXPECT_EQ(qarel_custom_stream_subscribe(d.device, on_custom, 1003, &entries[256]), QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_CUSTOM_STREAM_START), 256u);

    // Removing moves the last entry into the gap; packages still find their own entry.
    EXPECT_EQ(qarel_custom_stream_unsubscribe(d.device, 1003), QAREL_ERROR_NO_ERROR);
    // After 1003 is gone, 1255 must still reach entry 255 through its own user data. 1003 must
    // reach nobody, and 1007 must reach entry 7.
    ASSERT_NO_FATAL_FAILURE(d.push(custom_package(1255)));
    ASSERT_NO_FATAL_FAILURE(d.push(custom_package(1003)));
    ASSERT_NO_FATAL_FAILURE(d.push(custom_package(1007)));
    ASSERT_TRUE(d.pump_until([&] {
        std::lock_guard<std::mutex> hold(sink.lock);
        return sink.got.size() >= 2;
    }));
    // The 1003 package sits between the others, so both being in means it was looked at.
    std::lock_guard<std::mutex> hold(sink.lock);
    // Exactly two deliveries, in push order, show the removed id was dropped rather than delivered
    // to the entry moved into its slot.
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0], std::make_pair(255, 1255u));
    EXPECT_EQ(sink.got[1], std::make_pair(7, 1007u));
}

// Covers four cases: unsubscribing an unknown id, a failing stop command, re-entrant calls from a
// callback, and null arguments.
TEST(CustomStreams, UnsubscribeErrorsAndTheCallbackRule) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {1}}));
    EXPECT_EQ(qarel_custom_stream_unsubscribe(d.device, 42), QAREL_ERROR_NOT_SUBSCRIBED);
    custom_sink sink;
    custom_entry entry{&sink, 0};
    ASSERT_EQ(qarel_custom_stream_subscribe(d.device, on_custom, 42, &entry), QAREL_ERROR_NO_ERROR);
    fake_prp_script failing;
    failing.status = PRP_ERROR_ENUM_OPERATION_FAILED;
    d.service->push_script(failing);
    // The scripted failure comes back as OPERATION_FAILED, yet the subscription is gone
    // afterwards. The second unsubscribe finds nothing, and only one CUSTOM_STREAM_STOP was sent.
    EXPECT_EQ(qarel_custom_stream_unsubscribe(d.device, 42), QAREL_ERROR_OPERATION_FAILED);
    EXPECT_EQ(qarel_custom_stream_unsubscribe(d.device, 42), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP), 1u);

    // Inside a callback the pump holds the callback mutex: a lock taken here would never return.
    struct inside {
        qarel_device_t* device;
        qarel_error_t unsubscribe = QAREL_ERROR_NO_ERROR;
        qarel_error_t subscribe = QAREL_ERROR_NO_ERROR;
        bool called = false;
    } in{d.device};
    // The callback tries to unsubscribe itself and to subscribe another id. Both calls must return
    // CALLBACK_IN_PROGRESS instead of blocking.
    auto on = +[](const void*, void* user) {
        auto* i = static_cast<inside*>(user);
        i->unsubscribe = qarel_custom_stream_unsubscribe(i->device, 9);
        // The null user data is never used, because the subscribe is refused before any
        // registration.
        i->subscribe = qarel_custom_stream_subscribe(i->device, on_custom, 10, nullptr);
        i->called = true;
    };
    ASSERT_EQ(qarel_custom_stream_subscribe(d.device, on, 9, &in), QAREL_ERROR_NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(d.push(custom_package(9)));
    ASSERT_TRUE(d.pump_until([&] { return in.called; }));
    EXPECT_EQ(in.unsubscribe, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(in.subscribe, QAREL_ERROR_CALLBACK_IN_PROGRESS);

    // A null callback or a null device is refused before the offer is checked.
    EXPECT_EQ(qarel_custom_stream_subscribe(d.device, nullptr, 11, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_custom_stream_subscribe(nullptr, on_custom, 11, nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

// When stream 1 is not offered, subscribe and unsubscribe both give NOT_SUPPORTED, and no
// CUSTOM_STREAM_START is sent.
TEST(CustomStreams, NotOfferedGivesThree) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{}));
    EXPECT_EQ(qarel_custom_stream_subscribe(d.device, on_custom, 1, nullptr), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qarel_custom_stream_unsubscribe(d.device, 1), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_CUSTOM_STREAM_START), 0u);
}

TEST(CustomStreams, SubscribeWhileDownStartsAtReconnect) {
    live_device d;
    const auto offered = offering(offer{{}, {1}});
    ASSERT_NO_FATAL_FAILURE(d.open(offered));
    // The service is stopped and dropped, so the device has no peer while the subscription is
    // made.
    d.service->stop();
    d.service.reset();
    custom_sink sink;
    custom_entry entry{&sink, 0};
    // The subscribe succeeds while disconnected. It is recorded and started later.
    EXPECT_EQ(qarel_custom_stream_subscribe(d.device, on_custom, 77, &entry), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(d.start_service(offered));
    ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
    // The new service has seen only the requests made since the restart, so this single
    // CUSTOM_STREAM_START comes from the reconnect.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_CUSTOM_STREAM_START), 1u);
    ASSERT_NO_FATAL_FAILURE(d.push(custom_package(77)));
    EXPECT_TRUE(d.pump_until([&] {
        std::lock_guard<std::mutex> hold(sink.lock);
        return !sink.got.empty();
    }));
}

// ---- Capabilities ------------------------------------------------------------

TEST(InternalCapabilities, Table) {
    // Offers commands 21, 25, 26 and 27, notifications 20, 21, 22 and 24, gets of 13 and 14, and
    // sets of 2, 3 and 14. Under this offer, capabilities 1 to 9 report supported and 10 does not.
    const offer all{{21, 25, 26, 27}, {}, {20, 21, 22, 24}, {13, 14}, {2, 3, 14}};
    struct row {
        const char* what;
        offer offered;
        int32_t capability;
        qarel_supported_t expected;
    } rows[] = {
        {"all", all, 1, QAREL_SUPPORTED},
        {"all", all, 2, QAREL_SUPPORTED},
        {"all", all, 3, QAREL_SUPPORTED},
        {"all", all, 4, QAREL_SUPPORTED},
        {"all", all, 5, QAREL_SUPPORTED},
        {"all", all, 6, QAREL_SUPPORTED},
        {"all", all, 7, QAREL_SUPPORTED},
        {"all", all, 8, QAREL_SUPPORTED},
        {"all", all, 9, QAREL_SUPPORTED},
        {"all", all, 10, QAREL_NOT_SUPPORTED},
        {"none", offer{}, 1, QAREL_NOT_SUPPORTED},
        {"none", offer{}, 9, QAREL_NOT_SUPPORTED},
        {"no 27", offer{{26}, {}, {}, {13, 14}, {14}}, 4, QAREL_NOT_SUPPORTED},
        {"no 26", offer{{27}, {}, {}, {13, 14}, {14}}, 4, QAREL_NOT_SUPPORTED},
        {"14 not settable", offer{{26, 27}, {}, {}, {13, 14}, {}}, 4, QAREL_NOT_SUPPORTED},
        {"14 not gettable", offer{{26, 27}, {}, {}, {13}, {14}}, 4, QAREL_NOT_SUPPORTED},
        {"13 not gettable", offer{{26, 27}, {}, {}, {14}, {14}}, 4, QAREL_NOT_SUPPORTED},
        {"five", offer{{26, 27}, {}, {}, {13, 14}, {14}}, 4, QAREL_SUPPORTED},
        {"gettable only", offer{{}, {}, {}, {2, 3}, {}}, 3, QAREL_NOT_SUPPORTED},
    };
    // Each row uses a fresh device with its own offer. Capability 4 needs all five conditions in
    // the "five" row: commands 26 and 27, gets of 13 and 14, and a set of 14. Dropping any one
    // makes it unsupported.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + " " + std::to_string(r.capability));
        live_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(r.offered));
        auto supported = static_cast<qarel_supported_t>(7);
        EXPECT_EQ(qarel_internal_capability_supported(d.device, static_cast<qarel_internal_capability_t>(r.capability),
                                                      &supported),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(supported, r.expected);
    }
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(all));
    auto supported = static_cast<qarel_supported_t>(7);
    // Unlike capability 10, this one returns NOT_SUPPORTED as an error and leaves the output
    // holding the sentinel.
    EXPECT_EQ(qarel_internal_capability_supported(d.device, QAREL_INTERNAL_CAPABILITY_EYEBALL_CENTER, &supported),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(supported, static_cast<qarel_supported_t>(7));
    EXPECT_EQ(qarel_internal_capability_supported(d.device, static_cast<qarel_internal_capability_t>(-1), &supported),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_internal_capability_supported(d.device, QAREL_INTERNAL_CAPABILITY_FACE_ID, nullptr),
              QAREL_ERROR_INVALID_PARAMETER);
}

// ---- Maintenance properties --------------------------------------------------

TEST(MaintenanceProperties, SettersWriteTheirPropertyAndValue) {
    // Properties 2, 3, 4 and 14 are settable. Each setter must send a property set for its
    // property with true or false.
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {}, {}, {}, {2, 3, 4, 14}}));
    struct row {
        const char* name;
        qarel_error_t (*set)(qarel_device_t*);
        uint32_t property;
        bool value;
    } rows[] = {
        {"power save on", qarel_power_save_activate, 2, true},
        {"power save off", qarel_power_save_deactivate, 2, false},
        {"remote wake on", qarel_remote_wake_activate, 3, true},
        {"remote wake off", qarel_remote_wake_deactivate, 3, false},
        {"pause", qarel_pause_device, 4, true},
        {"resume", qarel_resume_device, 4, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.set(d.device), QAREL_ERROR_NO_ERROR);
        const fake_prp_request last = d.last();
        EXPECT_EQ(last.operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
        EXPECT_EQ(last.selector, r.property);
        // The check reads every row's value through the power_save_active member of the value
        // union.
        EXPECT_EQ(last.value.power_save_active.value, r.value);
        EXPECT_EQ(r.set(nullptr), QAREL_ERROR_INVALID_PARAMETER);
    }
    // The 32-bit parameter word is written unchanged as property 14.
    const qarel_face_id_parameters_t parameters{0xA5A5'0102};
    ASSERT_EQ(qarel_set_face_id_parameters(d.device, &parameters), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.last().selector, 14u);
    EXPECT_EQ(d.last().value.face_id_parameters.value, 0xA5A5'0102u);

    const size_t sets = d.sets();
    d.counted.clear();
    // A null parameter pointer is refused in the wrapper itself. No set request is sent, and no
    // line comes from qarel_property_set.
    EXPECT_EQ(qarel_set_face_id_parameters(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.sets(), sets);
    EXPECT_EQ(d.lines("qarel_property_set"), 0u);
    EXPECT_EQ(d.lines("qarel_set_face_id_parameters"), 1u);
}

// Property 4 is gettable but only 2 is settable, so pause is refused. It leaves two lines in
// total, one from the shared setter and one from the wrapper, and sends nothing.
TEST(MaintenanceProperties, PauseWithoutThePropertyGivesThreeWithTwoLines) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {}, {}, {4}, {2}}));
    EXPECT_EQ(qarel_pause_device(d.device), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.counted.snapshot().size(), 2u);
    EXPECT_EQ(d.lines("qarel_property_set"), 1u);
    EXPECT_EQ(d.lines("qarel_pause_device"), 1u);
    EXPECT_EQ(d.sets(), 0u);
}

TEST(MaintenanceProperties, GettersConvert) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {}, {}, {12, 13, 14, 15, 17, 21, 22}}));
    prp_property_union_t v{};
    struct face_row {
        uint32_t prp;
        int32_t state;
    } face_rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 0}};
    // Protocol states 2 to 5 become 1 to 4, and any other word becomes 0. The second word passes
    // through unchanged as the value.
    for (const auto& r : face_rows) {
        v = {};
        v.face_id_state.values[0] = r.prp;
        v.face_id_state.values[1] = 0xFEED;
        d.service->set_property(PRP_PROPERTY_ENUM_FACE_ID_STATE, v);
        // Starting at -1 makes a getter that does not write state fail the check.
        qarel_face_id_state_t state{-1, 0};
        ASSERT_EQ(qarel_get_face_id_state(d.device, &state), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(state.state, r.state) << r.prp;
        EXPECT_EQ(state.value, 0xFEEDu);
    }

    v = {};
    v.face_id_parameters.value = 31337;
    d.service->set_property(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, v);
    qarel_face_id_parameters_t parameters{};
    ASSERT_EQ(qarel_get_face_id_parameters(d.device, &parameters), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(parameters.value, 31337u);

    // Only protocol value 2 reads as analytical; 0 and 1 both read as interactive.
    for (uint32_t prp : {0u, 1u, 2u}) {
        v = {};
        v.field_of_use = static_cast<prp_field_of_use_t>(prp);
        d.service->set_property(PRP_PROPERTY_ENUM_FIELD_OF_USE, v);
        qarel_field_of_use_t field{};
        ASSERT_EQ(qarel_get_field_of_use(d.device, &field), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(field, prp == 2 ? QAREL_FIELD_OF_USE_ANALYTICAL : QAREL_FIELD_OF_USE_INTERACTIVE) << prp;
    }

    v = {};
    std::strcpy(v.faults.value, "fan stalled; lens dirty");
    d.service->set_property(PRP_PROPERTY_ENUM_FAULTS, v);
    std::strcpy(v.warnings.value, "warm");
    d.service->set_property(PRP_PROPERTY_ENUM_WARNINGS, v);
    char text[QAREL_FAULTS_SIZE];
    ASSERT_EQ(qarel_get_faults(d.device, text), QAREL_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "fan stalled; lens dirty");
    ASSERT_EQ(qarel_get_warnings(d.device, text), QAREL_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "warm");
    char state_text[QAREL_STATE_STRING_SIZE];
    // The state-string query for QAREL_STATE_FAULTS returns the same fault text as
    // qarel_get_faults.
    ASSERT_EQ(qarel_get_state_string(d.device, QAREL_STATE_FAULTS, state_text), QAREL_ERROR_NO_ERROR);
    EXPECT_STREQ(state_text, "fan stalled; lens dirty");

    v = {};
    for (int c = 0; c < 8; ++c) {
        // Corner c, axis k holds c*10+k, so corner 7 axis 2 is 72 and corner 0 axis 1 is 1.
        for (int k = 0; k < 3; ++k) v.track_box_combined_gaze.corners[c][k] = static_cast<float>(c * 10 + k);
    }
    d.service->set_property(PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, v);
    qarel_track_box_t box{};
    ASSERT_EQ(qarel_get_combined_gaze_hid_track_box(d.device, &box), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(box.corners[7][2], 72.0f);
    EXPECT_EQ(box.corners[0][1], 1.0f);

    // Null records are the dispatch's to refuse.
    EXPECT_EQ(qarel_get_face_id_state(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    // A null device is refused as well.
    EXPECT_EQ(qarel_get_faults(nullptr, text), QAREL_ERROR_INVALID_PARAMETER);
}

// Checks that the hardware-configuration getter copies only the counted units, list entries and
// items and leaves every other byte of the output as it was.
TEST(MaintenanceProperties, HardwareConfigurationWithinItsCounts) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {}, {}, {12}}));
    prp_property_union_t v{};
    auto& h = v.hardware_configuration;
    // Four units are filled but only two are counted. Each lists three of its 64 entries.
    h.unit_count = 2;
    for (int u = 0; u < 4; ++u) {
        h.units[u].ids[0] = 10 + u;
        h.units[u].values_e[6] = 0.5 + u;
        h.units[u].list_count = 3;
        for (int i = 0; i < 64; ++i) h.units[u].list[i] = u * 100 + i;
    }
    // Only the first item is counted, so the value placed in items[1] must not come through.
    h.item_count = 1;
    h.items[0][2] = 9.25;
    h.items[1][0] = 4.0;
    h.value = 3;
    d.service->set_property(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, v);

    qarel_hardware_configuration_t out;
    // Filling the output with 0x7F lets memcmp against the copy show exactly which bytes the
    // getter left alone.
    std::memset(&out, 0x7F, sizeof out);
    const qarel_hardware_configuration_t before = out;
    ASSERT_EQ(qarel_hardware_configuration_get(d.device, &out), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(out.unit_count, 2);
    EXPECT_EQ(out.units[0].ids.id, 10);
    EXPECT_EQ(out.units[1].ids.id, 11);
    // For unit 1, values_e[6] is 0.5+1 = 1.5 and list[2] is 100+2 = 102.
    EXPECT_EQ(out.units[1].values_e[6], 1.5);
    EXPECT_EQ(out.units[1].list_count, 3);
    EXPECT_EQ(out.units[1].list[2], 102.0);
    // Entries 3 to 63 of unit 1's list, 61 doubles, must be untouched.
    EXPECT_EQ(std::memcmp(&out.units[1].list[3], &before.units[1].list[3], sizeof(double) * 61), 0);
    // Units 2 and 3 lie past unit_count and must be untouched.
    EXPECT_EQ(std::memcmp(&out.units[2], &before.units[2], sizeof out.units[2] * 2), 0);
    EXPECT_EQ(out.item_count, 1);
    EXPECT_EQ(out.items[0][2], 9.25);
    EXPECT_EQ(std::memcmp(out.items[1], before.items[1], sizeof out.items[1]), 0);
    // The value 3 set on the service reads back as 2.
    EXPECT_EQ(out.value, 2u);
}

// The internal get fails with NOT_SUPPORTED, as the only report line shows. The wrapper still
// returns NO_ERROR and writes the fixed default box below.
TEST(MaintenanceProperties, TrackBoxDefaultOnlyForNotSupported) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{2}, {}, {}, {21}}));
    qarel_track_box_t box{};
    ASSERT_EQ(qarel_get_combined_gaze_hid_track_box(d.device, &box), QAREL_ERROR_NO_ERROR);
    const float expected[8][3] = {{150, 100, 450},  {-150, 100, 450},  {-150, -100, 450}, {150, -100, 450},
                                  {275, 200, 900},  {-275, 200, 900},  {-275, -200, 900}, {275, -200, 900}};
    EXPECT_EQ(std::memcmp(box.corners, expected, sizeof expected), 0);
    const auto lines = d.counted.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("\"QAREL_ERROR_NOT_SUPPORTED\""), std::string::npos);
    EXPECT_EQ(d.lines("qarel_property_get"), 1u);
    EXPECT_EQ(qarel_get_combined_gaze_hid_track_box(nullptr, &box), QAREL_ERROR_INVALID_PARAMETER);

    // Inside a receiver: 16, and the box stays as it was.
    struct inside {
        qarel_device_t* device;
        qarel_track_box_t box;
        qarel_error_t result;
    } in{d.device, {}, QAREL_ERROR_NO_ERROR};
    // The sentinel in corner 0 shows whether a refused call wrote the box.
    in.box.corners[0][0] = -1;
    const uint8_t byte = 1;
    // The receiver of a custom command runs during the call. The getter invoked from it must
    // return CALLBACK_IN_PROGRESS.
    ASSERT_EQ(qarel_send_custom_command(
                  d.device, 5, &byte, 1,
                  [](const void*, uint64_t, void* user) {
                      auto* i = static_cast<inside*>(user);
                      i->result = qarel_get_combined_gaze_hid_track_box(i->device, &i->box);
                  },
                  &in),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(in.result, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(in.box.corners[0][0], -1.0f);
}

// Like seen, but holds 64-bit values, so string lengths and converted enums fit without casts.
struct values_seen {
    std::mutex lock;
    std::vector<uint64_t> values;
    void add(uint64_t v) {
        std::lock_guard<std::mutex> hold(lock);
        values.push_back(v);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return values.size();
    }
};

// Each row adapts a typed property callback to values_seen. It writes a raw number x into the
// union and maps x to the value expected at the callback. For example, face id state 2 gives 1 and
// 3 gives 2, and field of use 3 gives 1.
TEST(MaintenanceProperties, SubscriptionsGetTheCurrentValueThenChanges) {
    struct row {
        const char* name;
        prp_property_enum_t property;
        qarel_error_t (*subscribe)(qarel_device_t*, values_seen*);
        qarel_error_t (*unsubscribe)(qarel_device_t*);
        void (*set)(prp_property_union_t*, uint32_t);
        uint64_t (*expect)(uint32_t);
    } rows[] = {
        {"face id state", PRP_PROPERTY_ENUM_FACE_ID_STATE,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_face_id_state_subscribe(
                 d, [](const qarel_face_id_state_t* v, void* u) { static_cast<values_seen*>(u)->add(v->state); }, s);
         },
         qarel_face_id_state_unsubscribe, [](prp_property_union_t* v, uint32_t x) { v->face_id_state.values[0] = x; },
         [](uint32_t x) -> uint64_t { return x >= 2 && x <= 5 ? x - 1 : 0; }},
        {"face id parameters", PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_face_id_parameters_subscribe(
                 d, [](const qarel_face_id_parameters_t* v, void* u) { static_cast<values_seen*>(u)->add(v->value); },
                 s);
         },
         qarel_face_id_parameters_unsubscribe,
         [](prp_property_union_t* v, uint32_t x) { v->face_id_parameters.value = x; },
         [](uint32_t x) -> uint64_t { return x; }},
        {"field of use", PRP_PROPERTY_ENUM_FIELD_OF_USE,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_field_of_use_subscribe(
                 d, [](qarel_field_of_use_t v, void* u) { static_cast<values_seen*>(u)->add(v); }, s);
         },
         qarel_field_of_use_unsubscribe,
         [](prp_property_union_t* v, uint32_t x) { v->field_of_use = static_cast<prp_field_of_use_t>(x); },
         [](uint32_t x) -> uint64_t { return x == 2 ? 2 : 1; }},
        {"presence", PRP_PROPERTY_ENUM_PRESENCE,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_presence_subscribe(
                 d, [](const qarel_presence_t* v, void* u) { static_cast<values_seen*>(u)->add(v->presence); }, s);
         },
         qarel_presence_unsubscribe, [](prp_property_union_t* v, uint32_t x) { v->presence = {1000, x}; },
         [](uint32_t x) -> uint64_t { return x == 1 || x == 2 ? x : 0; }},
        {"ambient light", PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_ambient_light_level_subscribe(
                 d, [](const qarel_ambient_light_level_t* v, void* u) { static_cast<values_seen*>(u)->add(v->level); },
                 s);
         },
         qarel_ambient_light_level_unsubscribe,
         [](prp_property_union_t* v, uint32_t x) { v->ambient_light_level = {1000, x}; },
         [](uint32_t x) -> uint64_t { return x == 1 || x == 2 ? x : 0; }},
        {"faults", PRP_PROPERTY_ENUM_FAULTS,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_faults_subscribe(
                 d, [](const char* t, void* u) { static_cast<values_seen*>(u)->add(std::strlen(t)); }, s);
         },
         qarel_faults_unsubscribe,
         [](prp_property_union_t* v, uint32_t x) { std::memset(v->faults.value, 'f', x); },
         [](uint32_t x) -> uint64_t { return x; }},
        {"warnings", PRP_PROPERTY_ENUM_WARNINGS,
         [](qarel_device_t* d, values_seen* s) {
             return qarel_warnings_subscribe(
                 d, [](const char* t, void* u) { static_cast<values_seen*>(u)->add(std::strlen(t)); }, s);
         },
         qarel_warnings_unsubscribe,
         [](prp_property_union_t* v, uint32_t x) { std::memset(v->warnings.value, 'w', x); },
         [](uint32_t x) -> uint64_t { return x; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        live_device d;
        // The property is only offered as notifiable, with the raw value 2 preset on the service.
        ASSERT_NO_FATAL_FAILURE(d.open(offer{{}, {}, {r.property}}));
        prp_property_union_t v{};
        r.set(&v, 2);
        d.service->set_property(r.property, v);
        values_seen seen;
        ASSERT_EQ(r.subscribe(d.device, &seen), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(r.subscribe(d.device, &seen), QAREL_ERROR_ALREADY_SUBSCRIBED);
        // The first callback must carry the preset value before any change is pushed.
        ASSERT_TRUE(d.pump_until([&] { return seen.size() >= 1; }));
        prp_message_t change = fake_prp_sample_notification(r.property, 1);
        // The seed's value is cleared before 3 is written, so leftover bytes cannot lengthen the
        // text rows.
        change.payload.property_notification.value = {};
        r.set(&change.payload.property_notification.value, 3);
        ASSERT_NO_FATAL_FAILURE(d.push(change));
        ASSERT_TRUE(d.pump_until([&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen.values[0], r.expect(2));
        EXPECT_EQ(seen.values[1], r.expect(3));
        EXPECT_EQ(r.unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(r.unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(r.unsubscribe(nullptr), QAREL_ERROR_INVALID_PARAMETER);
    }
}

TEST(MaintenanceConverters, BoundsWhatTheCodecNeverLetsThrough) {
    prp_property_text_512_t text;
    // With no terminator in the 512 bytes, the converted text is cut to 511 characters and
    // terminated.
    std::memset(text.value, 'x', sizeof text.value);  // no terminator at all
    char out[QAREL_FAULTS_SIZE];
    qarel_fault_text_from_prp(out, &text);
    EXPECT_EQ(std::strlen(out), 511u);

    auto* source = new prp_property_hardware_configuration_t{};
    // The counts of 9 units, 1000 items and lists of 500 are clamped to 4, 40 and 64.
    source->unit_count = 9;
    source->item_count = 1000;
    for (auto& u : source->units) u.list_count = 500;
    auto* target = new qarel_hardware_configuration_t{};
    get_qarel_hardware_configuration_from_prp_hardware_configuration(target, source);
    EXPECT_EQ(target->unit_count, 4);
    EXPECT_EQ(target->item_count, 40);
    EXPECT_EQ(target->units[3].list_count, 64);
    // Negative counts become zero. No unit is copied then, so the list_count of 17 placed in the
    // target survives.
    source->unit_count = -2;
    source->item_count = -1;
    target->units[0].list_count = 17;
    get_qarel_hardware_configuration_from_prp_hardware_configuration(target, source);
    EXPECT_EQ(target->unit_count, 0);
    EXPECT_EQ(target->item_count, 0);
    EXPECT_EQ(target->units[0].list_count, 17);
    delete source;
    delete target;

    // Protocol words 1 to 4 map to RESULT_0 to RESULT_3. Zero and anything above 4 map to UNKNOWN.
    EXPECT_EQ(qarel_face_id_enroll_result_from_prp(0), QAREL_FACE_ID_ENROLL_RESULT_UNKNOWN);
    EXPECT_EQ(qarel_face_id_enroll_result_from_prp(1), QAREL_FACE_ID_ENROLL_RESULT_0);
    EXPECT_EQ(qarel_face_id_enroll_result_from_prp(4), QAREL_FACE_ID_ENROLL_RESULT_3);
    EXPECT_EQ(qarel_face_id_enroll_result_from_prp(5), QAREL_FACE_ID_ENROLL_RESULT_UNKNOWN);
}

TEST(MaintenanceConverters, CommandAdaptersClampCountsAndCutNames) {
    auto* response = new prp_command_response_union_t{};
    auto& images = response->diagnostic_images_retrieve;
    // A count of 40 is clamped to 32. A ten-character name with no terminator comes out cut to
    // nine characters, and the image size passes through.
    images.count = 40;
    std::memcpy(images.images[0].name, "abcdefghij", 10);  // fills its field
    images.images[0].data_size = 12;
    struct image_seen {
        int calls = 0;
        int32_t count = -1;
        std::string first;
        uint64_t size = 0;
    } seen;
    qarel_diagnostic_images_target target{[](int32_t count, const qarel_diagnostic_image_entry_t* e, void* u) {
                                              auto* s = static_cast<image_seen*>(u);
                                              ++s->calls;
                                              s->count = count;
                                              s->first = e[0].name;
                                              s->size = e[0].size;
                                          },
                                          &seen};
    qarel_diagnostic_images_adapter(response, &target);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.count, 32);
    EXPECT_EQ(seen.first, "abcdefghi");
    EXPECT_EQ(seen.size, 12u);
    // A negative count still calls the receiver once, with a count of zero.
    images.count = -5;
    qarel_diagnostic_images_adapter(response, &target);
    EXPECT_EQ(seen.count, 0);

    *response = {};
    auto& logs = response->logs_retrieve;
    // A count of 99 is clamped to 16 calls. The last name fills its field with no terminator and
    // comes out as 255 characters.
    logs.count = 99;
    std::memset(logs.logs[15].name, 'n', sizeof logs.logs[15].name);
    std::vector<std::string> names;
    qarel_log_files_target log_target{
        [](const qarel_log_file_t* f, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(f->name); },
        &names};
    qarel_log_files_adapter(response, &log_target);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[15].size(), 255u);
    names.clear();
    // For logs, a negative count means no calls at all, unlike the image adapter.
    logs.count = -1;
    qarel_log_files_adapter(response, &log_target);
    EXPECT_TRUE(names.empty());
    delete response;
}

// ---- Commands ----------------------------------------------------------------

TEST(MaintenanceCommands, CustomCommand) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{2}}));
    // Ten-thousand-byte patterns on both sides show that the full request goes out and the full
    // answer comes back unchanged.
    std::vector<uint8_t> request(10'000), answer(10'000);
    for (size_t i = 0; i < request.size(); ++i) {
        request[i] = static_cast<uint8_t>(i * 7);
        answer[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    prp_command_response_union_t response{};
    // Field order is status, data pointer and size; the status here is zero.
    response.custom = {0, answer.data(), answer.size()};
    d.service->set_command_response(PRP_COMMAND_ENUM_CUSTOM, response);
    struct got {
        int calls = 0;
        std::vector<uint8_t> data;
    } g;
    auto receiver = [](const void* data, uint64_t size, void* u) {
        auto* s = static_cast<got*>(u);
        ++s->calls;
        const auto* b = static_cast<const uint8_t*>(data);
        s->data.assign(b, b + size);
    };
    ASSERT_EQ(qarel_send_custom_command(d.device, 77, request.data(), request.size(), receiver, &g),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(g.data, answer);
    EXPECT_EQ(d.last().blob, request);
    EXPECT_EQ(d.last().command.custom.custom_id, 77u);

    response.custom = {0, nullptr, 0};
    d.service->set_command_response(PRP_COMMAND_ENUM_CUSTOM, response);
    // The byte placed in data before the call proves the receiver cleared it for an empty answer.
    g = {};
    g.data.push_back(1);
    ASSERT_EQ(qarel_send_custom_command(d.device, 77, request.data(), 1, receiver, &g), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(g.calls, 1);
    EXPECT_TRUE(g.data.empty());

    const size_t sent = d.commands(PRP_COMMAND_ENUM_CUSTOM);
    d.counted.clear();
    // A zero size, null data or a null receiver is each refused with one wrapper line, and no
    // command is sent.
    EXPECT_EQ(qarel_send_custom_command(d.device, 77, request.data(), 0, receiver, &g), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_send_custom_command(d.device, 77, nullptr, 4, receiver, &g), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_send_custom_command(d.device, 77, request.data(), 4, nullptr, &g), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.lines("qarel_send_custom_command"), 3u);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_CUSTOM), sent);

    fake_prp_script failing;
    failing.status = PRP_ERROR_ENUM_OPERATION_FAILED;
    d.service->push_script(failing);
    g = {};
    // When the command fails, the error is returned and the receiver is not called.
    EXPECT_EQ(qarel_send_custom_command(d.device, 77, request.data(), 4, receiver, &g), QAREL_ERROR_OPERATION_FAILED);
    EXPECT_EQ(g.calls, 0);
}

TEST(MaintenanceCommands, DiagnosticImages) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{21}}));
    struct got {
        int calls = 0;
        std::vector<std::string> names;
        std::vector<std::vector<uint8_t>> data;
    } g;
    auto receiver = [](int32_t count, const qarel_diagnostic_image_entry_t* images, void* u) {
        auto* s = static_cast<got*>(u);
        ++s->calls;
        for (int32_t i = 0; i < count; ++i) {
            s->names.push_back(images[i].name);
            const auto* b = static_cast<const uint8_t*>(images[i].data);
            s->data.emplace_back(b, b + images[i].size);
        }
    };
    // With no response set, the receiver is still called once and lists nothing.
    ASSERT_EQ(qarel_diagnostic_images_retrieve(d.device, receiver, &g), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(g.calls, 1);
    EXPECT_TRUE(g.names.empty());

    static const uint8_t first[3] = {1, 2, 3};
    static const uint8_t second[700] = {9};
    prp_command_response_union_t response{};
    auto& r = response.diagnostic_images_retrieve;
    r.count = 2;
    r.images[0] = {first, sizeof first, "eye_l"};
    r.images[1].data = second;
    r.images[1].data_size = sizeof second;
    // A nine-character name plus its terminator fills all ten bytes and comes through whole.
    std::memcpy(r.images[1].name, "123456789", 10);
    d.service->set_command_response(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, response);
    g = {};
    ASSERT_EQ(qarel_diagnostic_images_retrieve(d.device, receiver, &g), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(g.calls, 1);
    ASSERT_EQ(g.names.size(), 2u);
    EXPECT_EQ(g.names[0], "eye_l");
    EXPECT_EQ(g.names[1], "123456789");
    EXPECT_EQ(g.data[0], std::vector<uint8_t>(first, first + 3));
    EXPECT_EQ(g.data[1].size(), 700u);
    EXPECT_EQ(qarel_diagnostic_images_retrieve(d.device, nullptr, &g), QAREL_ERROR_INVALID_PARAMETER);
}

TEST(MaintenanceCommands, LogFiles) {
    {
        // Only command 21 is offered. Log retrieval is refused with one line from qarel_command
        // and one from the wrapper, and no request is sent.
        live_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(offer{{21}}));
        int calls = 0;
        EXPECT_EQ(qarel_logs_retrieve(
                      d.device, [](const qarel_log_file_t*, void* u) { ++*static_cast<int*>(u); }, &calls),
                  QAREL_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(d.lines("qarel_command"), 1u);
        EXPECT_EQ(d.lines("qarel_logs_retrieve"), 1u);
        EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 0u);
    }
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{25}, {}, {}, {21}}));
    static const char a[] = "first log";
    static const char b[] = "second";
    prp_command_response_union_t response{};
    auto& r = response.logs_retrieve;
    r.count = 2;
    std::strcpy(r.logs[0].name, "system.log");
    r.logs[0].data = a;
    // The sizes exclude the terminator, so each data string compares equal to the text alone.
    r.logs[0].data_size = sizeof a - 1;
    std::strcpy(r.logs[1].name, "tracker.log");
    r.logs[1].data = b;
    r.logs[1].data_size = sizeof b - 1;
    d.service->set_command_response(PRP_COMMAND_ENUM_LOGS_RETRIEVE, response);
    struct got {
        qarel_device_t* device;
        std::vector<std::string> names, data;
        qarel_error_t faults = QAREL_ERROR_NO_ERROR;
    } g{d.device};
    ASSERT_EQ(qarel_logs_retrieve(
                  d.device,
                  [](const qarel_log_file_t* f, void* u) {
                      auto* s = static_cast<got*>(u);
                      s->names.push_back(f->name);
                      s->data.emplace_back(static_cast<const char*>(f->data), f->size);
                      char text[QAREL_FAULTS_SIZE];
                      // Property 21 is gettable on this device, so the CALLBACK_IN_PROGRESS seen
                      // here comes from calling inside the receiver.
                      s->faults = qarel_get_faults(s->device, text);
                  },
                  &g),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(g.names, (std::vector<std::string>{"system.log", "tracker.log"}));
    EXPECT_EQ(g.data, (std::vector<std::string>{"first log", "second"}));
    EXPECT_EQ(g.faults, QAREL_ERROR_CALLBACK_IN_PROGRESS);
}

TEST(MaintenanceCommands, EnrolmentFrameSequenceAlgoBox) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{26, 27, 31, 32}}));
    // Word 0 reads as UNKNOWN and word 3 as RESULT_2. The enroll value 6 is forwarded in the
    // command.
    for (auto [word, expected] : {std::pair{0u, QAREL_FACE_ID_ENROLL_RESULT_UNKNOWN},
                                  std::pair{3u, QAREL_FACE_ID_ENROLL_RESULT_2}}) {
        prp_command_response_union_t response{};
        response.face_id_enroll.result = word;
        d.service->set_command_response(PRP_COMMAND_ENUM_FACE_ID_ENROLL, response);
        const int32_t value = 6;
        auto result = static_cast<qarel_face_id_enroll_result_t>(-1);
        ASSERT_EQ(qarel_face_id_enroll(d.device, &value, &result), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(result, expected) << word;
        EXPECT_EQ(d.last().command.face_id_enroll.value, 6u);
    }
    const int32_t value = 1;
    qarel_face_id_enroll_result_t result{};
    EXPECT_EQ(qarel_face_id_enroll(d.device, nullptr, &result), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_face_id_enroll(d.device, &value, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    // A null value for clear is refused before any command is sent.
    EXPECT_EQ(qarel_face_id_enroll_clear(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR), 0u);
    EXPECT_EQ(qarel_face_id_enroll_clear(d.device, &value), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR), 1u);
    EXPECT_EQ(d.last().command.face_id_enroll_clear.value, 1u);
    EXPECT_EQ(qarel_force_frame_sequence(d.device, 4, -2), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE), 1u);
    EXPECT_EQ(d.last().command.force_frame_sequence.values[0], 4u);
    // The signed -2 is sent as its 32-bit two's-complement word, 0xFFFFFFFE.
    EXPECT_EQ(d.last().command.force_frame_sequence.values[1], 0xFFFF'FFFEu);
    EXPECT_EQ(qarel_set_algo_box_mode(d.device, 3), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE), 1u);
    EXPECT_EQ(d.last().command.set_algo_box_mode.value, 3u);
    d.counted.clear();
    // A null device is refused without writing any report line.
    EXPECT_EQ(qarel_force_frame_sequence(nullptr, 1, 2), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.counted.snapshot().empty());
}

TEST(MaintenanceCommands, DeviceInfoInternal) {
    auto offered = offering(offer{});
    std::strcpy(offered.device_info_internal.text_1, "board rev C");
    std::strcpy(offered.device_info_internal.text_2, "sensor 42");
    {
        live_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(offered));
        qarel_device_info_internal_t info;
        // The 'z' fill means both texts must be written with their terminators to pass STREQ.
        std::memset(&info, 'z', sizeof info);
        ASSERT_EQ(qarel_get_device_info_internal(d.device, &info), QAREL_ERROR_NO_ERROR);
        EXPECT_STREQ(info.text_1, "board rev C");
        EXPECT_STREQ(info.text_2, "sensor 42");
        EXPECT_EQ(qarel_get_device_info_internal(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    }
    // The device's copy, as the codec leaves a text that fills its field.
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offered));
    // Direct access to the device's stored connect response is possible because qarel_internal.h
    // is included.
    std::memset(d.device->connect_response.device_info_internal.text_2, 'q', 128);
    qarel_device_info_internal_t info{};
    // The unterminated copy is reported as INTERNAL, with one line from the getter.
    EXPECT_EQ(qarel_get_device_info_internal(d.device, &info), QAREL_ERROR_INTERNAL);
    EXPECT_EQ(d.lines("qarel_get_device_info_internal"), 1u);
}

TEST(MaintenanceCommands, UnsupportedSettings) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offer{{2}}));
    // A zeroed, eight-byte-aligned buffer serves as the display record. Its content does not
    // matter, since the call is refused.
    alignas(8) uint8_t record[128] = {};
    const auto* info = reinterpret_cast<const qarel_display_info_t*>(record);
    EXPECT_EQ(qarel_set_display_info(d.device, info), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_NE(d.counted.find("\"QAREL_ERROR_NOT_SUPPORTED\"").text, "");
    // Null arguments are reported as invalid parameters rather than NOT_SUPPORTED.
    EXPECT_EQ(qarel_set_display_info(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_set_display_info(nullptr, info), QAREL_ERROR_INVALID_PARAMETER);
    struct inside {
        qarel_device_t* device;
        const qarel_display_info_t* info;
        qarel_error_t result;
    } in{d.device, info, QAREL_ERROR_NO_ERROR};
    const uint8_t byte = 1;
    ASSERT_EQ(qarel_send_custom_command(
                  d.device, 5, &byte, 1,
                  [](const void*, uint64_t, void* u) {
                      auto* i = static_cast<inside*>(u);
                      // From inside a receiver the refusal is CALLBACK_IN_PROGRESS, not
                      // NOT_SUPPORTED.
                      i->result = qarel_set_display_info(i->device, i->info);
                  },
                  &in),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(in.result, QAREL_ERROR_CALLBACK_IN_PROGRESS);

    d.counted.clear();
    // This setter takes the api rather than a device. With a null api it returns NOT_SUPPORTED and
    // writes no line. With the counted api it writes one line naming the function.
    EXPECT_EQ(qarel_set_fw_upgrade_allowed(nullptr, 1), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(d.counted.snapshot().empty());
    EXPECT_EQ(qarel_set_fw_upgrade_allowed(d.counted.api, 0), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.lines("qarel_set_fw_upgrade_allowed"), 1u);
}

}  // namespace
