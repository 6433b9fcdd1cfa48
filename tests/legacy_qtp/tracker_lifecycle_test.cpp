// Creating, connecting, reconnecting and destroying a tracker against the
// fake legacy device: argument checks, version negotiation, the post-connect
// callback, and that nothing is leaked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tracker_fixtures.h"

namespace {

// The config is zero-initialised and strncpy copies at most one byte less than the field, so the
// URL always ends in a zero byte, even when it is cut short.
tracker_config_t config_for(const std::string& url) {
    tracker_config_t config{};
    std::strncpy(config.url, url.c_str(), sizeof config.url - 1);
    return config;
}

// Each bad argument must be refused before anything is written. The sentinel in out and the 0x5A
// bytes stay as they were. Exactly one line goes to the sink the caller passed, tagged with the
// caller's source tag "platmod" and naming tracker_create.
TEST(TrackerCreate, RefusesBadArgumentsThroughTheCallersSink) {
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = config_for("qarel-qtp://nobody");
    // The sentinel is only compared, never dereferenced; it shows that out was left alone.
    auto* sentinel = reinterpret_cast<tracker_t*>(0x1234);
    tracker_t* out = sentinel;
    uint8_t* bytes = static_cast<uint8_t*>(memory.data());
    // One row per refused call: the four pointer and alignment faults give INVALID_PARAMETER, and
    // a size below the block's needs gives BUFFER_TOO_SMALL.
    const struct {
        const char* name;
        tracker_t** out;
        const tracker_config_t* config;
        void* memory;
        size_t size;
        tracker_error_t expected;
    } cases[] = {
        {"null out", nullptr, &config, bytes, tracker_memory::SIZE, TRACKER_ERROR_INVALID_PARAMETER},
        {"null config", &out, nullptr, bytes, tracker_memory::SIZE, TRACKER_ERROR_INVALID_PARAMETER},
        {"null memory", &out, &config, nullptr, tracker_memory::SIZE, TRACKER_ERROR_INVALID_PARAMETER},
        {"unaligned", &out, &config, bytes + 4, tracker_memory::SIZE - 8, TRACKER_ERROR_INVALID_PARAMETER},
        {"35,919 bytes", &out, &config, bytes, 35919, TRACKER_ERROR_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        // The log and the 64 marked bytes are reset for each row, so each row's checks see only
        // its own call.
        log.clear();
        std::memset(bytes, 0x5A, 64);
        EXPECT_EQ(tracker_create(c.out, c.config, nullptr, log.setup("platmod"), c.memory, c.size,
                                 nullptr, nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(out, sentinel) << c.name;
        EXPECT_EQ(bytes[0], 0x5A) << c.name;
        auto lines = log.snapshot();
        // ASSERT rather than EXPECT, so lines[0] is read only when exactly one line exists.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].source_tag, "platmod");
        EXPECT_EQ(lines[0].meta("Function"), "tracker_create");
    }
}

// An allocator with only its allocate function set is refused as invalid. Unlike the argument rows
// above, out is expected to be reset to nullptr here. The allocator is never called, and no
// descriptor stays open.
TEST(TrackerCreate, AllocatorWithOneFunctionIsRefusedAndNothingLeaks) {
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = config_for("qarel-qtp://nobody");
    counting_alloc alloc;
    // The third member is null, so the allocator has just one function.
    tracker_custom_alloc_t only_alloc{&alloc, counting_alloc::alloc, nullptr};
    tracker_t* out = reinterpret_cast<tracker_t*>(0x1234);
    // Open descriptors are counted before the call; an equal count afterwards means the failed
    // create closed everything it opened.
    int before = open_descriptors();
    EXPECT_EQ(tracker_create(&out, &config, &only_alloc, log.setup(), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(alloc.allocations, 0);
    EXPECT_EQ(open_descriptors(), before);
}

// A URL whose unique name nobody listens on gives CONNECTION_FAILED with out null, every
// allocation freed and no descriptor left. Unlike the argument errors above, the failure is
// reported under the tracker's own source tag "tracker", from "connect", not under the caller's
// "platmod".
TEST(TrackerCreate, NobodyListeningIsAConnectionFailure) {
    recording_log log;
    tracker_memory memory;
    counting_alloc alloc;
    // record() routes allocations through the counting allocator, so live() shows what the failed
    // create left allocated.
    tracker_custom_alloc_t a = alloc.record();
    tracker_config_t config = config_for("qarel-qtp://" + fake_qtp_unique_name("absent"));
    tracker_t* out = nullptr;
    int before = open_descriptors();
    EXPECT_EQ(tracker_create(&out, &config, &a, log.setup("platmod"), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(alloc.live(), 0);
    EXPECT_EQ(open_descriptors(), before);
    bool reported_in_connect = false;
    for (const recorded_log_line& line : log.snapshot())
        if (line.meta("Function") == "connect" && line.source_tag == "tracker")
            reported_in_connect = true;
    EXPECT_TRUE(reported_in_connect);
}

// Everything past TRACKER_MEMORY_SIZE in the caller's block is filled with 0xC3. After a
// successful connect, the tracker must sit at the start of the block and not one byte past
// TRACKER_MEMORY_SIZE may have changed.
TEST(TrackerCreate, ConnectsNegotiatesAndLeavesTheRestOfTheBlock) {
    connected_tracker t;
    std::memset(static_cast<uint8_t*>(t.memory.data()) + TRACKER_MEMORY_SIZE, 0xC3,
                tracker_memory::SIZE - TRACKER_MEMORY_SIZE);
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.tracker, t.memory.data());
    EXPECT_EQ(protocol_version_of(t.tracker), 0x10008u);
    const uint8_t* rest = static_cast<const uint8_t*>(t.memory.data()) + TRACKER_MEMORY_SIZE;
    // ASSERT stops at the first changed byte instead of reporting every byte after it.
    for (size_t i = 0; i < tracker_memory::SIZE - TRACKER_MEMORY_SIZE; ++i)
        ASSERT_EQ(rest[i], 0xC3) << i;

    // The version request, byte for byte: id 1, op 1000, nine versions.
    auto requests = t.device.requests();
    // Connecting sends exactly one request, the version request, and the transaction ids start at
    // 1.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].transaction_id, 1u);
    EXPECT_EQ(requests[0].op_code, 1000u);
    // Both sides are compared as hex strings, so a mismatch prints readable bytes.
    EXPECT_EQ(hex_string(requests[0].payload),
              hex_string(hex_bytes("0000 17 00000028 00000009 00010000 00010001 00010002 00010003"
                                   " 00010004 00010005 00010006 00010007 00010008")));
    // A connect that succeeds reports nothing.
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST(TrackerCreate, VersionAnswersAreStoredUnchanged) {
    // Each answer, zero included, must be stored exactly as the device gave it, and connect
    // succeeds for each one.
    for (uint32_t version : {0x10003u, 0x20000u, 0u}) {
        // A fresh fixture for each value, so every connect negotiates anew.
        connected_tracker t;
        t.device.set_version(version);
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR) << std::hex << version;
        EXPECT_EQ(protocol_version_of(t.tracker), version);
    }
}

// A device that never answers the version request (op 1000, as above) makes connect fail with
// FIRMWARE_NO_RESPONSE. The tracker is null, the device sees its link close, allocations return to
// zero, and one error is logged in each of the two functions named.
TEST(TrackerCreate, SilentDeviceGivesNoResponseAndClosesTheLink) {
    connected_tracker t;
    fake_qtp_script never;
    never.never = true;
    t.device.set_script(1000, never);
    int before = open_descriptors();
    EXPECT_EQ(t.connect(), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_EQ(t.tracker, nullptr);
    EXPECT_TRUE(t.device.wait_for_open_main_links(0)) << "the tracker closed its end";
    EXPECT_EQ(t.alloc.live(), 0);
    EXPECT_EQ(t.errors_in("process_until_response").size(), 1u);
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
    // Counted without the device, whose links from other processes would
    // count too: nothing of the tracker's stayed open.
    t.device.stop();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(TrackerCreate, WrongShapeVersionReplyIsInternal) {
    const struct {
        const char* name;
        fake_bytes fields;
    } cases[] = {
        {"no values", {}},
        {"signed value", fake_qtp_fields{}.s32(5).bytes},
    };
    for (const auto& c : cases) {
        connected_tracker t;
        fake_qtp_script wrong;
        // The reply is answered with fields that do not have the expected shape: no values at all,
        // or a signed 32-bit value.
        wrong.wrong_fields = true;
        wrong.fields = c.fields;
        t.device.set_script(1000, wrong);
        EXPECT_EQ(t.connect(), TRACKER_ERROR_INTERNAL) << c.name;
        EXPECT_EQ(t.tracker, nullptr);
        EXPECT_EQ(t.alloc.live(), 0) << c.name;
    }
}

// An error status on the version request is converted to NOT_SUPPORTED, and its report carries the
// single tag "qtp".
TEST(TrackerCreate, DeviceErrorOnTheVersionRequestIsConverted) {
    connected_tracker t;
    fake_qtp_script refused;
    refused.protocol_error = 0x20000500;
    t.device.set_script(1000, refused);
    EXPECT_EQ(t.connect(), TRACKER_ERROR_NOT_SUPPORTED);
    auto lines = t.log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].tags, std::vector<std::string>{"qtp"});
}

// A post-connect callback that counts its calls and records the tracker it got. It checks whether
// callback_key holds a value on its thread, runs one real exchange with the device, and returns
// whatever result the test sets.
struct post_connect_probe {
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    int calls = 0;
    tracker_t* seen = nullptr;
    bool key_set = false;
    // Starts as INTERNAL, so a callback that never ran its exchange fails the check.
    tracker_error_t inner_exchange = TRACKER_ERROR_INTERNAL;

    // The callback builds its packet straight into send_buffer, so it takes the next transaction
    // id itself by incrementing the tracker's counter first.
    static tracker_error_t callback(tracker_t* tracker, void* user) {
        auto* self = static_cast<post_connect_probe*>(user);
        ++self->calls;
        self->seen = tracker;
        self->key_set = pthread_getspecific(tracker->callback_key) != nullptr;
        ++tracker->transaction_id;
        // qtp_calibration_stop returns the packet's length, written within send_buffer_size bytes.
        size_t size = qtp_calibration_stop(tracker->transaction_id, tracker->send_buffer,
                                           tracker->send_buffer_size);
        qtp_package_t response{};
        self->inner_exchange = send_and_retrieve_response(tracker, tracker->send_buffer, size,
                                                          &response, TRACKER_DEFAULT_TIMEOUT_US);
        return self->result;
    }
};

// The fixture's connect() is bypassed so that the probe can be passed. The callback runs once,
// with the new tracker and the key set, and its exchange succeeds. Once create has returned, the
// key holds nothing on this thread.
TEST(TrackerCreate, PostConnectCallbackRunsWithTheKeySetAndMayExchange) {
    connected_tracker t;
    ASSERT_TRUE(t.device.start());
    post_connect_probe probe;
    tracker_config_t config = t.callbacks.config(t.device.url());
    ASSERT_EQ(tracker_create(&t.tracker, &config, nullptr, t.log.setup(), t.memory.data(),
                             tracker_memory::SIZE, post_connect_probe::callback, &probe),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.seen, t.tracker);
    EXPECT_TRUE(probe.key_set);
    EXPECT_EQ(probe.inner_exchange, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(pthread_getspecific(t.tracker->callback_key), nullptr);
}

// A failing callback fails the whole create with the callback's own error. The tracker is null,
// every allocation is freed, and the device's link is closed.
TEST(TrackerCreate, FailingPostConnectCallbackFailsTheCreate) {
    connected_tracker t;
    ASSERT_TRUE(t.device.start());
    post_connect_probe probe;
    probe.result = TRACKER_ERROR_OPERATION_FAILED;
    tracker_config_t config = t.callbacks.config(t.device.url());
    tracker_custom_alloc_t a = t.alloc.record();
    EXPECT_EQ(tracker_create(&t.tracker, &config, &a, t.log.setup(), t.memory.data(),
                             tracker_memory::SIZE, post_connect_probe::callback, &probe),
              TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(t.tracker, nullptr);
    EXPECT_EQ(t.alloc.live(), 0);
    EXPECT_TRUE(t.device.wait_for_open_main_links(0));
}

// Once the device closes the link, an exchange fails with CONNECTION_FAILED. A reconnect opens a
// second link, and the next exchange succeeds on it.
TEST(TrackerReconnect, AfterTheDeviceClosedTheLink) {
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    t.device.close_main_links();
    qtp_package_t response{};
    EXPECT_EQ(t.exchange(build_calibration_stop, &response), TRACKER_ERROR_CONNECTION_FAILED);

    EXPECT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.device.accepted_main_links(), 2u);
    EXPECT_EQ(t.exchange(build_calibration_stop, &response), TRACKER_ERROR_NO_ERROR);
    auto requests = t.device.requests();
    // At least the version request of each link plus the last exchange.
    ASSERT_GE(requests.size(), 3u);
    // Connections are counted from 0, so 1 is the second link.
    EXPECT_EQ(requests.back().connection, 1);
    // Ids keep counting across links.
    EXPECT_GT(requests.back().transaction_id, requests.front().transaction_id);
}

// The reconnect's version request goes unanswered, so reconnect fails with NO_RESPONSE. The
// callback is not run, since it follows negotiation. The tracker is disconnected and its link
// marked lost, so exchanges fail at once. After the script is cleared, a later reconnect succeeds.
TEST(TrackerReconnect, FailedReconnectLeavesItDisconnectedThenDestroyReleasesAll) {
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    fake_qtp_script never;
    never.never = true;
    t.device.set_script(1000, never);
    post_connect_probe probe;
    EXPECT_EQ(tracker_reconnect(t.tracker, post_connect_probe::callback, &probe),
              TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_FALSE(tracker_is_connected(t.tracker));
    EXPECT_EQ(t.alloc.live(), 0);
    // The device saw both the old link and the failed new one end.
    EXPECT_TRUE(t.device.wait_for_open_main_links(0));

    EXPECT_TRUE(tracker_main_link_lost(t.tracker));
    qtp_package_t response{};
    EXPECT_EQ(t.exchange(build_calibration_stop, &response), TRACKER_ERROR_CONNECTION_FAILED);

    // A later reconnect may try again.
    t.device.clear_script(1000);
    EXPECT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(tracker_is_connected(t.tracker));
}

// A failed request tells whether the main link failed under it: a link the
// device closed, before the request, instead of its answer or under a pump
// step, is lost until a reconnect mends it; a request the device refused by
// its error status, or let go unanswered, leaves the link standing. Only the
// refusal was answered, which tells it from a device that went silent.
TEST(TrackerMainLink, IsLostOnlyWhereTheLinkFailed) {
    // Where the device cuts the link relative to the request, if it does.
    enum class closed { not_at_all, before_the_request, under_a_pump_step };
    struct row {
        const char* name;
        closed how;
        fake_qtp_script script;
        tracker_error_t result;
        bool lost;
        bool answered;
    };
    // Each script shapes the device's reply: a nonzero error status, no reply ever, or the link
    // closed instead of a reply.
    fake_qtp_script refused;
    refused.protocol_error = 1;
    fake_qtp_script unanswered;
    unanswered.never = true;
    fake_qtp_script cut;
    cut.close = true;
    const row rows[] = {
        {"refused by its status", closed::not_at_all, refused, TRACKER_ERROR_INTERNAL, false, true},
        {"unanswered", closed::not_at_all, unanswered, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, false, false},
        {"closed instead of the answer", closed::not_at_all, cut, TRACKER_ERROR_CONNECTION_FAILED, true, false},
        {"closed before the request", closed::before_the_request, {}, TRACKER_ERROR_CONNECTION_FAILED, true, false},
        {"closed under a pump step", closed::under_a_pump_step, {}, TRACKER_ERROR_CONNECTION_FAILED, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        connected_tracker t;
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
        EXPECT_FALSE(tracker_main_link_lost(t.tracker));
        // For both closing rows the link is cut before any request; the pump row then also pumps
        // until the cut is met.
        if (r.how != closed::not_at_all) t.device.close_main_links();
        if (r.how == closed::under_a_pump_step) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Pumps in 1 ms steps until a step fails, for at most 10 s. This shows that the pump
            // step alone marks the link lost.
            while (tracker_process_data(t.tracker) == TRACKER_ERROR_NO_ERROR) {
                ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the pump never met the closed link";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(tracker_main_link_lost(t.tracker));
        }
        t.device.set_script(FAKE_QTP_OP_UNIT_INFORMATION, r.script);
        qtp_package_t response{};
        // A 200 ms timeout, so the unanswered row ends quickly.
        EXPECT_EQ(t.exchange(build_unit_information, &response, 200'000), r.result);
        EXPECT_EQ(tracker_main_link_lost(t.tracker), r.lost);
        EXPECT_EQ(tracker_answered_last_request(t.tracker), r.answered);
        t.device.clear_script(FAKE_QTP_OP_UNIT_INFORMATION);
        // Clearing the script and reconnecting shows that a reconnect clears the lost mark in
        // every row.
        ASSERT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
        EXPECT_FALSE(tracker_main_link_lost(t.tracker));
    }
}

// Whether the device answered is said of the last request, to the thread
// that made it: another thread's request since leaves the first thread
// nothing to go by, and a link found lost since takes back the answer.
TEST(TrackerMainLink, AnAnswerIsTheLastRequestsAndOnlyForItsThread) {
    // One request is refused (an answer) on the main thread. Then a second thread has no answer of
    // its own at first, gets one from its own request, and that request takes the answer away from
    // the main thread. A new request restores it, and losing the link, found by the pump, takes it
    // away again.
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    fake_qtp_script refused;
    refused.protocol_error = 1;
    // times = 1: only the first request is refused and later ones are answered normally.
    refused.times = 1;
    t.device.set_script(FAKE_QTP_OP_UNIT_INFORMATION, refused);
    qtp_package_t response{};
    EXPECT_EQ(t.exchange(build_unit_information, &response), TRACKER_ERROR_INTERNAL);
    EXPECT_TRUE(tracker_answered_last_request(t.tracker));
    bool other_before = true, other_after = false;
    std::thread([&] {
        other_before = tracker_answered_last_request(t.tracker);
        qtp_package_t answered{};
        EXPECT_EQ(t.exchange(build_unit_information, &answered), TRACKER_ERROR_NO_ERROR);
        other_after = tracker_answered_last_request(t.tracker);
    }).join();
    EXPECT_FALSE(other_before) << "asked by a thread that made no request";
    EXPECT_TRUE(other_after);
    EXPECT_FALSE(tracker_answered_last_request(t.tracker)) << "another thread's request came since";

    EXPECT_EQ(t.exchange(build_unit_information, &response), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(tracker_answered_last_request(t.tracker));
    t.device.close_main_links();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tracker_process_data(t.tracker) == TRACKER_ERROR_NO_ERROR) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the pump never met the closed link";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(tracker_answered_last_request(t.tracker)) << "the link was found lost since";
}

// A send buffer grown to 5000 bytes makes the tracker hold heap memory (live > 0). Destroy frees
// it all and nulls client, sif and data_arrived_signal. A second destroy then finds nothing and
// still returns NO_ERROR.
TEST(TrackerDestroy, TwiceAndNullAndBalanced) {
    int before = open_descriptors();
    {
        connected_tracker t;
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
        // A large payload block and a grown send buffer are released too.
        ASSERT_EQ(ensure_send_buffer_size(t.tracker, 5000), TRACKER_ERROR_NO_ERROR);
        EXPECT_GT(t.alloc.live(), 0);
        EXPECT_EQ(tracker_destroy(t.tracker), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(t.alloc.live(), 0);
        EXPECT_EQ(t.tracker->client, nullptr);
        EXPECT_EQ(t.tracker->sif, nullptr);
        EXPECT_EQ(t.tracker->data_arrived_signal, nullptr);
        EXPECT_EQ(tracker_destroy(t.tracker), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(t.alloc.live(), 0);
        t.tracker = nullptr;
    }
    EXPECT_EQ(open_descriptors(), before);
    // A null tracker is refused with INTERNAL by destroy and reconnect alike.
    EXPECT_EQ(tracker_destroy(nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_reconnect(nullptr, nullptr, nullptr), TRACKER_ERROR_INTERNAL);
}

// A NULL tracker is refused before anything else, arguments and version
// gates included, and without touching memory: there is no sink to report
// to. Every other argument is NULL or 0 as well, so that a check that ran
// first would show.
#define NULL_ROW(call) {#call, [] { return call; }}
// The call's source text plus a captureless lambda, converted to a plain function pointer. The
// macro stringizes each call, so a failing row names it.
struct null_row {
    const char* call;
    tracker_error_t (*run)();
};
const null_row kNullTrackerRows[] = {
    NULL_ROW(tracker_reconnect(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_destroy(nullptr)),
    NULL_ROW(tracker_process_data(nullptr)),
    NULL_ROW(tracker_acquire_transports(nullptr, nullptr)),
    NULL_ROW(tracker_release_transports(nullptr)),
    NULL_ROW(tracker_timesync(nullptr, nullptr)),
    NULL_ROW(tracker_get_protocol_version(nullptr, nullptr)),
    NULL_ROW(tracker_get_device_info(nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_stream_types(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_stream_type_columns(nullptr, TRACKER_STREAM_ID_GAZE, nullptr, nullptr)),
    NULL_ROW(tracker_get_device_name(nullptr, nullptr)),
    NULL_ROW(tracker_set_device_name(nullptr, nullptr)),
    NULL_ROW(tracker_get_illumination_mode(nullptr, nullptr)),
    NULL_ROW(tracker_set_illumination_mode(nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_illumination_modes(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_get_face_type(nullptr, nullptr)),
    NULL_ROW(tracker_set_face_type(nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_face_types(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_extensions(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_enabled_extensions(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_enable_extension(nullptr, 1)),
    NULL_ROW(tracker_get_lowblinkmode(nullptr, nullptr)),
    NULL_ROW(tracker_set_lowblinkmode(nullptr, 1)),
    NULL_ROW(tracker_force_frame_sequence(nullptr, 0, 0)),
    NULL_ROW(tracker_set_algo_box_mode(nullptr, 0)),
    NULL_ROW(tracker_send_custom_command(nullptr, nullptr, 0, nullptr, nullptr)),
    NULL_ROW(tracker_diagnostics_dump_images(nullptr, 0, 0)),
    NULL_ROW(tracker_diagnostics_get_data(nullptr, 0, nullptr, nullptr)),
    NULL_ROW(tracker_persistent_file_read(nullptr, nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_persistent_file_write(nullptr, nullptr, nullptr, 0)),
    NULL_ROW(tracker_persistent_file_erase(nullptr, nullptr)),
    NULL_ROW(tracker_persistent_file_enumerate(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_power_save_activate(nullptr)),
    NULL_ROW(tracker_power_save_deactivate(nullptr)),
    NULL_ROW(tracker_remote_wake_activate(nullptr)),
    NULL_ROW(tracker_remote_wake_deactivate(nullptr)),
    NULL_ROW(tracker_gaze_start(nullptr)),
    NULL_ROW(tracker_gaze_stop(nullptr)),
    NULL_ROW(tracker_image_start(nullptr)),
    NULL_ROW(tracker_image_stop(nullptr)),
    NULL_ROW(tracker_clean_ir_start(nullptr)),
    NULL_ROW(tracker_clean_ir_stop(nullptr)),
    NULL_ROW(tracker_presence_start(nullptr)),
    NULL_ROW(tracker_presence_stop(nullptr)),
    NULL_ROW(tracker_wearable_start(nullptr)),
    NULL_ROW(tracker_wearable_stop(nullptr)),
    NULL_ROW(tracker_custom_stream_start(nullptr)),
    NULL_ROW(tracker_custom_stream_stop(nullptr)),
    NULL_ROW(tracker_diagnostics_image_start(nullptr)),
    NULL_ROW(tracker_diagnostics_image_stop(nullptr)),
    NULL_ROW(tracker_digital_syncport_data_start(nullptr)),
    NULL_ROW(tracker_digital_syncport_data_stop(nullptr)),
    NULL_ROW(tracker_image_collection_start(nullptr)),
    NULL_ROW(tracker_image_collection_stop(nullptr)),
    NULL_ROW(tracker_get_display_area(nullptr, nullptr)),
    NULL_ROW(tracker_set_display_area(nullptr, nullptr)),
    NULL_ROW(tracker_display_area_writable(nullptr, nullptr)),
    NULL_ROW(tracker_get_lens_configuration(nullptr, nullptr)),
    NULL_ROW(tracker_set_lens_configuration(nullptr, nullptr)),
    NULL_ROW(tracker_lens_configuration_writable(nullptr, nullptr)),
    NULL_ROW(tracker_calibration_start(nullptr)),
    NULL_ROW(tracker_calibration_start_ex(nullptr, TRACKER_ENABLED_EYE_BOTH)),
    NULL_ROW(tracker_calibration_stop(nullptr)),
    NULL_ROW(tracker_calibration_clear(nullptr)),
    NULL_ROW(tracker_calibration_add_point(nullptr, 0, 0)),
    NULL_ROW(tracker_calibration_add_point_3d(nullptr, 0, 0, 0)),
    NULL_ROW(tracker_calibration_remove_point(nullptr, 0, 0)),
    NULL_ROW(tracker_calibration_remove_point_3d(nullptr, 0, 0, 0)),
    NULL_ROW(tracker_calibration_add_point_per_eye(nullptr, 0, 0, TRACKER_ENABLED_EYE_BOTH, nullptr)),
    NULL_ROW(tracker_calibration_remove_point_per_eye(nullptr, 0, 0, TRACKER_ENABLED_EYE_BOTH)),
    NULL_ROW(tracker_calibration_compute_and_apply(nullptr)),
    NULL_ROW(tracker_calibration_compute_and_apply_per_eye(nullptr, nullptr)),
    NULL_ROW(tracker_calibration_apply(nullptr, nullptr, 0)),
    NULL_ROW(tracker_calibration_retrieve(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_enumerate_frequencies(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_get_frequencies(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_set_frequencies(nullptr, 0, 0)),
    NULL_ROW(tracker_enumerate_output_frequencies(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_get_output_frequency(nullptr, nullptr)),
    NULL_ROW(tracker_set_output_frequency(nullptr, 0)),
    NULL_ROW(tracker_get_track_box(nullptr, nullptr)),
    NULL_ROW(tracker_get_geometry_mounting(nullptr, nullptr)),
    NULL_ROW(tracker_get_properties(nullptr, nullptr)),
    NULL_ROW(tracker_get_status(nullptr, nullptr)),
    NULL_ROW(tracker_get_capabilities(nullptr, nullptr)),
    NULL_ROW(tracker_get_enabled_eye(nullptr, nullptr)),
    NULL_ROW(tracker_set_enabled_eye(nullptr, TRACKER_ENABLED_EYE_BOTH)),
    NULL_ROW(tracker_get_configuration_key(nullptr, nullptr, nullptr)),
    NULL_ROW(tracker_pause_device(nullptr)),
    NULL_ROW(tracker_resume_device(nullptr)),
};
#undef NULL_ROW

// Every entry point in the table must return INTERNAL for a null tracker.
TEST(TrackerNull, EveryEntryPointRefusesANullTrackerFirst) {
    for (const null_row& row : kNullTrackerRows) EXPECT_EQ(row.run(), TRACKER_ERROR_INTERNAL) << row.call;
}

}  // namespace
