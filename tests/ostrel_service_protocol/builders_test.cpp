// Every OXSP builder once through the parser and once through the generated
// accessors, then the builders' conversions, argument checks and allocation
// failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "oxsp_test_support.h"
#include "service_protocol_generated.h"

namespace {

using build_fn = std::function<oxsp_error_t(oxsp_context_t*, uint32_t, oxsp_data_receiver_t, void*)>;
using check_fn = std::function<void(const captured_message&, const flatbuf::message&)>;

// One builder under test: the name shown by SCOPED_TRACE, the flatbuffer operation and parsed
// message type it must produce, a call that builds it for a context, transaction id and receiver,
// and a check given both the parsed message and the verified wire view.
struct round_trip_row {
    const char* name;
    flatbuf::operation kind;
    oxsp_message_type_t type;
    build_fn build;
    check_fn check;
};

// The status of a status-only table, read from the wire through the generic
// table view (every such table keeps it in field 0).
uint32_t wire_status_of(const flatbuf::message& m) {
    // Voffset 4 is the first field of any table; GetField returns the default 0 when the builder
    // left the field out, so a status of 0 reads back as 0 without being on the wire.
    return static_cast<const flatbuffers::Table*>(m.op())->GetField<uint32_t>(4, 0);
}
// True only if the table's vtable records the field, that is, the builder wrote it; flatbuffers
// leaves out a scalar equal to its default, which several rows test by asking for fields that must
// be absent.
bool has_field(const void* table, flatbuffers::voffset_t field) {
    return static_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

using status_builder = oxsp_error_t (*)(oxsp_context_t*, uint32_t, uint32_t, oxsp_data_receiver_t, void*);
using empty_builder = oxsp_error_t (*)(oxsp_context_t*, uint32_t, oxsp_data_receiver_t, void*);

// Each status-only builder gets status 5, which must come back as 5 both from the parser and from
// the first field of the wire table.
round_trip_row status_row(const char* name, status_builder b, flatbuf::operation kind, oxsp_message_type_t type) {
    return {name, kind, type,
            [b](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) { return b(c, id, 5, r, u); },
            [](const captured_message& m, const flatbuf::message& w) {
                EXPECT_EQ(m.message.payload.status.status, 5u);
                EXPECT_EQ(wire_status_of(w), 5u);
            }};
}

// The builder already has the build_fn signature and is stored as it is; the check asks only that
// the operation table holds no first field.
round_trip_row empty_row(const char* name, empty_builder b, flatbuf::operation kind, oxsp_message_type_t type) {
    return {name, kind, type, b, [](const captured_message&, const flatbuf::message& w) {
                // An empty table: a vtable of 4 bytes, no field.
                const auto* t = static_cast<const flatbuffers::Table*>(w.op());
                ASSERT_NE(t, nullptr);
                EXPECT_FALSE(t->CheckField(4));
            }};
}

// Device 0 carries values that travel unchanged, every other device carries kind 9, flag 4 and
// readiness 12, which the builder converts, so one list checks both paths.
oxsp_device_info_t sample_device(int i) {
    oxsp_device_info_t d{};
    std::snprintf(d.url, sizeof d.url, "qarel-qtp://device-%d", i);
    std::snprintf(d.serial_number, sizeof d.serial_number, "SN%d", i);
    std::memset(d.model, 'm', sizeof d.model);  // fills its field: no NUL inside the width
    std::snprintf(d.generation, sizeof d.generation, "gen");
    std::snprintf(d.firmware_version, sizeof d.firmware_version, "1.2.%d", i);
    std::snprintf(d.name, sizeof d.name, "name %d", i);
    d.kind = i == 0 ? 2 : 9;  // 9 travels as 0
    std::snprintf(d.display.name, sizeof d.display.name, "display");
    d.display.value_1 = 1920;
    d.display.value_2 = 1080;
    d.display.flag = i == 0 ? 1 : 4;  // anything but 1 travels as 0
    d.display.area = {{1, 2, 3, 4}};
    d.readiness = i == 0 ? 6 : 12;  // 12 travels as 7
    return d;
}

// timestamp_1 holds 5 in its high half and 6 in its low half; timestamp_2 of -2 reads on the wire
// as high 0xffffffff and low 0xfffffffe; the x of point_3 is 0 so that its omission can be
// checked.
oxsp_wearable_sample_t sample_wearable() {
    oxsp_wearable_sample_t s{};
    s.timestamp_1 = 0x0000000500000006;
    s.timestamp_2 = -2;
    s.value_2 = 7;
    s.value_3 = 8;
    for (int e = 0; e < 2; ++e) {
        // Flags differ between the eyes, so a flag read from the wrong field
        // or the wrong eye shows.
        auto& eye = s.eyes[e];
        eye.flag_0 = e == 1;
        eye.point_1 = {1.0f + e, 2.0f, 3.0f};
        eye.flag_2 = e == 0;
        eye.point_3 = {0.0f, -1.5f, 0.0f};
        eye.flag_4 = e == 1;
        eye.value_5 = 4.5f + e;
        eye.flag_6 = true;
        eye.value_7 = 9.0f;
        eye.flag_8 = e == 0;
        eye.pair_9 = {0.25f, 0.75f};
    }
    s.flag_6 = true;
    s.point_7 = {7.0f, 7.5f, 8.0f};
    s.flag_8 = false;
    s.point_9 = {-9.0f, 0.0f, 9.0f};
    return s;
}

// The unused field is non-zero but must read back as 0; the second eye differs in the z of point_1
// and in its flags, so a swapped eye shows.
oxsp_advanced_gaze_t sample_advanced_gaze() {
    oxsp_advanced_gaze_t s{};
    s.timestamp_1 = 123456789012ull;
    s.timestamp_2 = 42;
    for (int e = 0; e < 2; ++e) {
        auto& eye = s.eyes[e];
        eye.flag_0 = e == 0;
        eye.point_1 = {1.0f, 2.0f, 3.0f + e};
        eye.unused = 0xdeadbeef;  // never travels
        eye.point_2 = {4.0f, 5.0f, 6.0f};
        eye.flag_3 = e == 1;
        eye.point_4 = {7.0f, 0.0f, 9.0f};
        eye.pair_5 = {0.5f, 0.125f};
        eye.flag_6 = e == 1;
        eye.point_7 = {-1.0f, -2.0f, -3.0f};
        eye.flag_8 = e == 0;
        eye.value_9 = 3.25f;
    }
    return s;
}

bool same_float3(const oxsp_float3_t& a, const oxsp_float3_t& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Row data lives in function-level statics so the capture-free lambdas can refer to it after this
// function returns; it is built on the first call and shared by later ones.
std::vector<round_trip_row> round_trip_rows() {
    static const float position[3] = {1.5f, -2.5f, 600.0f};
    static const float rotation[3] = {0.1f, 0.0f, -0.3f};
    // Rotation validities in x, y, z order; the position validity goes in as a separate argument.
    static const uint32_t validities[3] = {1, 0, 3};
    static const oxsp_device_info_t devices[2] = {sample_device(0), sample_device(1)};
    static const oxsp_profile_t profiles[2] = {{"first", 3, 1}, {"second", 2, 0}};
    static const oxsp_profile_t profile = {"current", 3, 2};
    // The third stream is out of range; the notify-stream-status check expects the three to travel
    // as 1, 13 and 0.
    static const oxsp_stream_t started[3] = {OXSP_STREAM_GAZE_POINT, OXSP_STREAM_HEAD_POSE, static_cast<oxsp_stream_t>(99)};
    // Fifteen flags in the record's order; the sixth is 0x100, non-zero but with a zero low byte,
    // and reads back as false.
    static const oxsp_initialize_capabilities_t capabilities = {1, 0, 1, 1, 0, 0x100 /* low byte 0 */, 1, 1, 0, 1, 0, 1, 1, 0, 1};
    // The wearable and advanced-gaze checks compare the parsed eyes against these same statics.
    static const oxsp_wearable_sample_t wearable = sample_wearable();
    static const oxsp_advanced_gaze_t advanced_gaze = sample_advanced_gaze();
    static const float point_1[3] = {1.0f, 2.0f, 3.0f};
    static const float point_2[3] = {-1.0f, 0.0f, 4.0f};
    static const float area[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    // Shared by the first and second head-pose builders, which take the same arguments and parse
    // to the same payload.
    auto headpose_check = [](const captured_message& m, const flatbuf::message&) {
        const auto& p = m.message.payload.subscription_headpose;
        EXPECT_EQ(p.timestamp, 0xfffffffffffffff0ull);
        EXPECT_EQ(p.position_x, 1.5f);
        EXPECT_EQ(p.position_y, -2.5f);
        EXPECT_EQ(p.position_z, 600.0f);
        EXPECT_EQ(p.rotation_x, 0.1f);
        EXPECT_EQ(p.rotation_y, 0.0f);
        EXPECT_EQ(p.rotation_z, -0.3f);
        EXPECT_EQ(p.position_validity, 0u);
        EXPECT_EQ(p.rotation_x_validity, 1u);
        EXPECT_EQ(p.rotation_y_validity, 0u);
        EXPECT_EQ(p.rotation_z_validity, 3u);
    };

    // The round-trip test asserts the number of rows, so adding a row here means changing that
    // number too.
    std::vector<round_trip_row> rows = {
        status_row("signal_invalid_operation", oxsp_signal_invalid_operation, flatbuf::operation_invalid_operation,
                   OXSP_MESSAGE_TYPE_INVALID_OPERATION),
        {"request_initialize", flatbuf::operation_request_initialize, OXSP_MESSAGE_TYPE_REQUEST_INITIALIZE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // The URL arrives in the captured text as well as on the wire.
             return oxsp_request_initialize(c, id, "qarel-qtp://tracker", 77, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.text, "qarel-qtp://tracker");
             EXPECT_EQ(m.message.payload.request_initialize.connection_id, 77u);
             EXPECT_EQ(w.op_as_request_initialize()->device_url()->str(), "qarel-qtp://tracker");
         }},
        {"response_initialize", flatbuf::operation_response_initialize, OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             return oxsp_response_initialize(c, id, 12, &capabilities, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.response_initialize;
             EXPECT_EQ(p.status, 1u);  // 12 travels as 1
             const auto* t = w.op_as_response_initialize();
             // Flag n of the record goes to fields 1, 2, 15, 4, 5, 3, 6, 7 ... 14.
             EXPECT_TRUE(t->supports_head_pose());
             EXPECT_FALSE(t->supports_display_info());
             EXPECT_TRUE(t->supports_flag_15());
             EXPECT_TRUE(t->supports_flag_4());
             EXPECT_FALSE(t->supports_flag_5());
             EXPECT_FALSE(t->supports_notify_stream_status());  // 0x100: its low byte is 0
             EXPECT_TRUE(t->supports_flag_6());
             EXPECT_TRUE(t->supports_profiles());
             EXPECT_FALSE(t->supports_list_devices());
             EXPECT_TRUE(t->supports_device_list_changes());
             EXPECT_FALSE(t->supports_set_fw_upgrade_allowed());
             EXPECT_TRUE(t->supports_flag_11());
             EXPECT_TRUE(t->supports_flag_12());
             EXPECT_FALSE(t->supports_send_statistics());
             EXPECT_TRUE(t->supports_flag_14());
             // Read back into the record, the delivered flags land in their own fields again; the
             // four that the parser never fills read 0 though they are set on the wire.
             const oxsp_initialize_capabilities_t& d = p.capabilities;
             EXPECT_EQ(d.supports_head_pose, 1u);
             EXPECT_EQ(d.supports_display_info, 0u);
             EXPECT_EQ(d.flag_15, 1u);
             EXPECT_EQ(d.flag_4 + d.flag_5 + d.flag_6 + d.flag_14, 0u);  // never delivered
             EXPECT_EQ(d.supports_notify_stream_status, 0u);
             EXPECT_EQ(d.supports_profiles, 1u);
             EXPECT_EQ(d.supports_list_devices, 0u);
             EXPECT_EQ(d.supports_device_list_changes, 1u);
             EXPECT_EQ(d.supports_set_fw_upgrade_allowed, 0u);
             EXPECT_EQ(d.flag_11, 1u);
             EXPECT_EQ(d.flag_12, 1u);
             EXPECT_EQ(d.supports_send_statistics, 0u);
         }},
        empty_row("request_headpose_start", oxsp_request_headpose_start, flatbuf::operation_request_headpose_start,
                  OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START),
        status_row("response_headpose_start", oxsp_response_headpose_start, flatbuf::operation_response_headpose_start,
                   OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START),
        empty_row("request_headpose_stop", oxsp_request_headpose_stop, flatbuf::operation_request_headpose_stop,
                  OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP),
        status_row("response_headpose_stop", oxsp_response_headpose_stop, flatbuf::operation_response_headpose_stop,
                   OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP),
        {"subscription_headpose", flatbuf::operation_subscription_headpose, OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // A timestamp of -16 becomes 0xfffffffffffffff0 as an unsigned 64-bit value, split on
             // the wire into two 32-bit halves; position validity 0 is passed alone, then the
             // three rotation validities.
             return oxsp_subscription_headpose(c, id, -16, position, rotation, 0, validities, r, u);
         },
         [headpose_check](const captured_message& m, const flatbuf::message& w) {
             headpose_check(m, w);
             const auto* t = w.op_as_subscription_headpose();
             EXPECT_EQ(t->timestamp_high(), 0xffffffffu);
             EXPECT_EQ(t->timestamp_low(), 0xfffffff0u);
             EXPECT_FALSE(has_field(t, flatbuf::subscription_headpose::VT_ROTATION_X_VALIDITY));  // 1 is omitted
             EXPECT_TRUE(has_field(t, flatbuf::subscription_headpose::VT_POSITION_VALIDITY));     // 0 is not
             EXPECT_FALSE(has_field(t, flatbuf::subscription_headpose::VT_ROTATION_Y));           // 0.0 is omitted
         }},
        empty_row("request_get_display_info", oxsp_request_get_display_info, flatbuf::operation_request_get_display_info,
                  OXSP_MESSAGE_TYPE_REQUEST_GET_DISPLAY_INFO),
        {"response_get_display_info", flatbuf::operation_response_get_display_info,
         OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Status 7, the name and both sizes travel unchanged.
             return oxsp_response_get_display_info(c, id, 7, "Screen A", 510, 290, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.response_get_display_info;
             EXPECT_EQ(p.status, 7u);
             EXPECT_EQ(m.text, "Screen A");
             EXPECT_EQ(p.value_1, 510u);
             EXPECT_EQ(p.value_2, 290u);
             EXPECT_EQ(w.op_as_response_get_display_info()->name()->str(), "Screen A");
         }},
        empty_row("request_gaze_point_start", oxsp_request_gaze_point_start, flatbuf::operation_request_gaze_point_start,
                  OXSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_START),
        status_row("response_gaze_point_start", oxsp_response_gaze_point_start,
                   flatbuf::operation_response_gaze_point_start, OXSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START),
        empty_row("request_gaze_point_stop", oxsp_request_gaze_point_stop, flatbuf::operation_request_gaze_point_stop,
                  OXSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_STOP),
        status_row("response_gaze_point_stop", oxsp_response_gaze_point_stop, flatbuf::operation_response_gaze_point_stop,
                   OXSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP),
        {"subscription_gaze_point", flatbuf::operation_subscription_gaze_point, OXSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Validity 2 is out of range and travels as 0; the timestamp 0x100000002 splits into
             // high half 1 and low half 2.
             return oxsp_subscription_gaze_point(c, id, 2, 0x100000002, 0.25f, 0.75f, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.subscription_gaze_point;
             EXPECT_EQ(p.validity, 0u);  // 2 travels as 0
             EXPECT_EQ(p.timestamp, 0x100000002u);
             EXPECT_EQ(p.x, 0.25f);
             EXPECT_EQ(p.y, 0.75f);
             EXPECT_EQ(w.op_as_subscription_gaze_point()->timestamp_high(), 1u);
         }},
        empty_row("request_list_devices", oxsp_request_list_devices, flatbuf::operation_request_list_devices,
                  OXSP_MESSAGE_TYPE_REQUEST_LIST_DEVICES),
        {"response_list_devices", flatbuf::operation_response_list_devices, OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Status 0 and two devices: device 0 with values that travel as they are, device 1
             // with values the builder converts.
             return oxsp_response_list_devices(c, id, 0, devices, 2, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             ASSERT_EQ(m.devices.size(), 2u);
             const oxsp_device_info_t& a = m.devices[0];
             EXPECT_STREQ(a.url, "qarel-qtp://device-0");
             EXPECT_STREQ(a.serial_number, "SN0");
             EXPECT_EQ(std::string(a.model), std::string(63, 'm'));  // cut to width - 1, NUL-terminated
             EXPECT_STREQ(a.generation, "gen");
             EXPECT_STREQ(a.firmware_version, "1.2.0");
             EXPECT_STREQ(a.name, "name 0");
             EXPECT_EQ(a.kind, 2u);
             EXPECT_STREQ(a.display.name, "display");
             EXPECT_EQ(a.display.value_1, 1920u);
             EXPECT_EQ(a.display.value_2, 1080u);
             EXPECT_EQ(a.display.flag, 1u);
             EXPECT_EQ(a.display.area.values[3], 4u);
             EXPECT_EQ(a.readiness, 6u);
             const oxsp_device_info_t& b = m.devices[1];
             EXPECT_STREQ(b.url, "qarel-qtp://device-1");
             // Device 1's kind 9, flag 4 and readiness 12 arrive as 0, 0 and 7.
             EXPECT_EQ(b.kind, 0u);
             EXPECT_EQ(b.display.flag, 0u);
             EXPECT_EQ(b.readiness, 7u);
             const auto* list = w.op_as_response_list_devices()->devices();
             ASSERT_EQ(list->size(), 2u);
             EXPECT_EQ(list->Get(0)->model()->size(), 64u);  // the builder reads the whole width
             // The wire's value_2 of the area holds values[2] of the record, which is 3.
             EXPECT_EQ(list->Get(1)->display()->area()->value_2(), 3u);
         }},
        {"request_launch_config_tool", flatbuf::operation_request_launch_config_tool,
         OXSP_MESSAGE_TYPE_REQUEST_LAUNCH_CONFIG_TOOL,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Tool 8 travels, and reads back, as 3.
             return oxsp_request_launch_config_tool(c, id, 8, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.request_launch_config_tool.tool, 3u);
             EXPECT_EQ(w.op_as_request_launch_config_tool()->tool(), 3u);
         }},
        status_row("response_launch_config_tool", oxsp_response_launch_config_tool,
                   flatbuf::operation_response_launch_config_tool, OXSP_MESSAGE_TYPE_RESPONSE_LAUNCH_CONFIG_TOOL),
        empty_row("request_list_profiles", oxsp_request_list_profiles, flatbuf::operation_request_list_profiles,
                  OXSP_MESSAGE_TYPE_REQUEST_LIST_PROFILES),
        {"response_list_profiles", flatbuf::operation_response_list_profiles, OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Status 2 and two profiles; the first profile's kind 3 is written as 0, the second's
             // kind 2 travels unchanged.
             return oxsp_response_list_profiles(c, id, 2, profiles, 2, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.response_list_profiles.status, 2u);
             ASSERT_EQ(m.profiles.size(), 2u);
             EXPECT_STREQ(m.profiles[0].name, "first");
             EXPECT_EQ(m.profiles[0].kind, 0u);  // the builder writes 3 as 0
             EXPECT_EQ(m.profiles[0].value_2, 1u);
             EXPECT_STREQ(m.profiles[1].name, "second");
             EXPECT_EQ(m.profiles[1].kind, 2u);
             EXPECT_EQ(w.op_as_response_list_profiles()->profiles()->size(), 2u);
         }},
        empty_row("request_get_current_profile", oxsp_request_get_current_profile,
                  flatbuf::operation_request_get_current_profile, OXSP_MESSAGE_TYPE_REQUEST_GET_CURRENT_PROFILE),
        {"response_get_current_profile", flatbuf::operation_response_get_current_profile,
         OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // The current profile's kind 3 is written as 0 here too, while value_2 of 2 stays.
             return oxsp_response_get_current_profile(c, id, 0, &profile, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_STREQ(m.profile.name, "current");
             EXPECT_EQ(m.profile.kind, 0u);
             EXPECT_EQ(m.profile.value_2, 2u);
             EXPECT_EQ(w.op_as_response_get_current_profile()->profile()->name()->str(), "current");
         }},
        {"request_set_current_profile", flatbuf::operation_request_set_current_profile,
         OXSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             return oxsp_request_set_current_profile(c, id, &profile, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_STREQ(m.profile.name, "current");
             EXPECT_EQ(m.profile.value_2, 2u);
             EXPECT_EQ(w.op_as_request_set_current_profile()->profile()->value_2(), 2u);
         }},
        {"response_set_current_profile", flatbuf::operation_response_set_current_profile,
         OXSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Not a status_row, because the parser drops this status: the wire holds 5 while the
             // delivered payload holds 0.
             return oxsp_response_set_current_profile(c, id, 5, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(wire_status_of(w), 5u);
             EXPECT_EQ(m.message.payload.status.status, 0u);  // delivered without its status
         }},
        {"request_notify_stream_status", flatbuf::operation_request_notify_stream_status,
         OXSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Three started streams and a NULL stopped list with no element; the wire still holds
             // a stopped vector, empty.
             return oxsp_request_notify_stream_status(c, id, started, 3, nullptr, 0, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.started, (std::vector<uint32_t>{1, 13, 0}));
             EXPECT_TRUE(m.stopped.empty());
             const auto* t = w.op_as_request_notify_stream_status();
             ASSERT_NE(t->stopped(), nullptr);  // present, with no element
             EXPECT_EQ(t->stopped()->size(), 0u);
             EXPECT_EQ(t->started()->Get(2), 0u);
         }},
        empty_row("response_notify_stream_status", oxsp_response_notify_stream_status,
                  flatbuf::operation_response_notify_stream_status, OXSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS),
        empty_row("request_wearable_start", oxsp_request_wearable_start, flatbuf::operation_request_wearable_start,
                  OXSP_MESSAGE_TYPE_REQUEST_WEARABLE_START),
        status_row("response_wearable_start", oxsp_response_wearable_start, flatbuf::operation_response_wearable_start,
                   OXSP_MESSAGE_TYPE_RESPONSE_WEARABLE_START),
        empty_row("request_wearable_stop", oxsp_request_wearable_stop, flatbuf::operation_request_wearable_stop,
                  OXSP_MESSAGE_TYPE_REQUEST_WEARABLE_STOP),
        status_row("response_wearable_stop", oxsp_response_wearable_stop, flatbuf::operation_response_wearable_stop,
                   OXSP_MESSAGE_TYPE_RESPONSE_WEARABLE_STOP),
        {"legacy_subscription_wearable", flatbuf::operation_subscription_wearable, OXSP_MESSAGE_TYPE_SUBSCRIPTION_WEARABLE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Timestamp 99, then a validity and a point for each of two points; the second
             // validity of 5 travels as 0.
             return oxsp_legacy_subscription_wearable(c, id, 99, 1, point_1, 5, point_2, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.subscription_wearable;
             EXPECT_EQ(p.timestamp, 99u);
             EXPECT_EQ(p.validity_1, 1u);
             EXPECT_EQ(p.x_1, 1.0f);
             EXPECT_EQ(p.z_1, 3.0f);
             EXPECT_EQ(p.validity_2, 0u);  // 5 travels as 0
             EXPECT_EQ(p.x_2, -1.0f);
             EXPECT_EQ(p.z_2, 4.0f);
             EXPECT_EQ(w.op_as_subscription_wearable()->validity_2(), 0u);
         }},
        empty_row("request_device_list_changes_start", oxsp_request_device_list_changes_start,
                  flatbuf::operation_request_device_list_changes_start,
                  OXSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_START),
        status_row("response_device_list_changes_start", oxsp_response_device_list_changes_start,
                   flatbuf::operation_response_device_list_changes_start,
                   OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START),
        empty_row("request_device_list_changes_stop", oxsp_request_device_list_changes_stop,
                  flatbuf::operation_request_device_list_changes_stop, OXSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_STOP),
        status_row("response_device_list_changes_stop", oxsp_response_device_list_changes_stop,
                   flatbuf::operation_response_device_list_changes_stop,
                   OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP),
        {"subscription_device_list_change", flatbuf::operation_subscription_device_list_change,
         OXSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // The time stamp comes before the transaction id.
             return oxsp_subscription_device_list_change(c, 0x700000008, id, "qarel-qtp://x", 5, 12, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             // Change 5 and readiness 12 arrive as 1 and 7; the timestamp passes unchanged.
             const auto& p = m.message.payload.subscription_device_list_change;
             EXPECT_EQ(p.timestamp, 0x700000008u);
             EXPECT_STREQ(p.device_url, "qarel-qtp://x");
             EXPECT_EQ(p.change, 1u);  // the builder writes 5 as 1
             EXPECT_EQ(p.readiness, 7u);
             EXPECT_EQ(w.op_as_subscription_device_list_change()->change(), 1u);
         }},
        {"request_set_fw_upgrade_allowed", flatbuf::operation_request_set_fw_upgrade_allowed,
         OXSP_MESSAGE_TYPE_REQUEST_SET_FW_UPGRADE_ALLOWED,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Allowed 1 travels as true; DefaultsAreOmitted shows that 2 leaves the field out.
             return oxsp_request_set_fw_upgrade_allowed(c, id, 1, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.request_set_fw_upgrade_allowed.allowed, 1u);
             EXPECT_TRUE(w.op_as_request_set_fw_upgrade_allowed()->allowed());
         }},
        status_row("response_set_fw_upgrade_allowed", oxsp_response_set_fw_upgrade_allowed,
                   flatbuf::operation_response_set_fw_upgrade_allowed, OXSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED),
        empty_row("request_user_presence_start", oxsp_request_user_presence_start,
                  flatbuf::operation_request_user_presence_start, OXSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_START),
        status_row("response_user_presence_start", oxsp_response_user_presence_start,
                   flatbuf::operation_response_user_presence_start, OXSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START),
        empty_row("request_user_presence_stop", oxsp_request_user_presence_stop,
                  flatbuf::operation_request_user_presence_stop, OXSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_STOP),
        status_row("response_user_presence_stop", oxsp_response_user_presence_stop,
                   flatbuf::operation_response_user_presence_stop, OXSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP),
        {"subscription_user_presence", flatbuf::operation_subscription_user_presence,
         OXSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Presence 2 travels in the wire field named status.
             return oxsp_subscription_user_presence(c, id, 1000, 2, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.subscription_user_presence.timestamp, 1000u);
             EXPECT_EQ(m.message.payload.subscription_user_presence.presence, 2u);
             EXPECT_EQ(w.op_as_subscription_user_presence()->status(), 2u);
         }},
        empty_row("request_head_pose_v2_start", oxsp_request_head_pose_v2_start,
                  flatbuf::operation_request_head_pose_v2_start, OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START),
        status_row("response_head_pose_v2_start", oxsp_response_head_pose_v2_start,
                   flatbuf::operation_response_head_pose_v2_start, OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START),
        empty_row("request_head_pose_v2_stop", oxsp_request_head_pose_v2_stop, flatbuf::operation_request_head_pose_v2_stop,
                  OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP),
        status_row("response_head_pose_v2_stop", oxsp_response_head_pose_v2_stop,
                   flatbuf::operation_response_head_pose_v2_stop, OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP),
        {"subscription_head_pose_v2", flatbuf::operation_subscription_head_pose_v2,
         OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // The second head-pose builder parses to the same message type and payload as the
             // first, so it reuses headpose_check, which reads nothing from the wire.
             return oxsp_subscription_head_pose_v2(c, id, -16, position, rotation, 0, validities, r, u);
         },
         headpose_check},
        {"request_send_statistics", flatbuf::operation_request_send_statistics, OXSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // 300 characters: the wire keeps all of them, while the parsed text_2 holds the first
             // 255.
             static const std::string long_text(300, 's');
             return oxsp_request_send_statistics(c, id, "first", long_text.c_str(), r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.request_send_statistics;
             EXPECT_STREQ(p.text_1, "first");
             EXPECT_EQ(std::string(p.text_2), std::string(255, 's'));  // cut to the text's width
             EXPECT_EQ(w.op_as_request_send_statistics()->text_2()->size(), 300u);
         }},
        status_row("response_send_statistics", oxsp_response_send_statistics,
                   flatbuf::operation_response_send_statistics, OXSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS),
        {"subscription_wearable", flatbuf::operation_StreamPackage, OXSP_MESSAGE_TYPE_STREAM_PACKAGE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // The wearable sample travels inside a stream package, not as a message type of its
             // own, and parses to a package of wearable kind.
             return oxsp_subscription_wearable(c, id, &wearable, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.stream_package;
             ASSERT_EQ(p.stream_kind, OXSP_STREAM_KIND_WEARABLE);
             EXPECT_EQ(p.wearable.timestamp, 0x0000000500000006u);
             for (int e = 0; e < 2; ++e) {
                 SCOPED_TRACE(e);
                 const auto& in = wearable.eyes[e];
                 const auto& out = p.wearable.eyes[e];
                 EXPECT_EQ(out.flag_0, in.flag_0);
                 EXPECT_TRUE(same_float3(out.point_1, in.point_1));
                 EXPECT_EQ(out.flag_2, in.flag_2);
                 EXPECT_TRUE(same_float3(out.point_3, in.point_3));
                 EXPECT_EQ(out.flag_4, in.flag_4);
                 EXPECT_EQ(out.value_5, in.value_5);
                 EXPECT_EQ(out.flag_8, in.flag_8);
                 EXPECT_EQ(out.pair_9.x, in.pair_9.x);
                 EXPECT_EQ(out.pair_9.y, in.pair_9.y);
             }
             // flag_6 and flag_8 of the sample itself, outside the eyes.
             EXPECT_EQ(p.wearable.flag_6, true);
             EXPECT_TRUE(same_float3(p.wearable.point_7, wearable.point_7));
             EXPECT_EQ(p.wearable.flag_8, false);
             EXPECT_TRUE(same_float3(p.wearable.point_9, wearable.point_9));
             // Fields the parser does not read still travel.
             const auto* s = w.op_as_StreamPackage()->stream_as_StreamWearable();
             ASSERT_NE(s, nullptr);
             EXPECT_EQ(s->timestamp_2()->timestamp_high(), 0xffffffffu);
             EXPECT_EQ(s->timestamp_2()->timestamp_low(), 0xfffffffeu);
             EXPECT_EQ(s->value_2(), 7u);
             EXPECT_EQ(s->value_3(), 8u);
             // value_7 and flag_6 of the eyes, which the parser does not deliver, are still on the
             // wire.
             EXPECT_EQ(s->eye_1()->value_7(), 9.0f);
             EXPECT_TRUE(s->eye_2()->flag_6());
             // Zero components of a point are omitted.
             EXPECT_FALSE(has_field(s->eye_1()->point_3(), flatbuf::Float3::VT_X));
             EXPECT_TRUE(has_field(s->eye_1()->point_3(), flatbuf::Float3::VT_Y));
         }},
        {"subscription_advanced_gaze", flatbuf::operation_StreamPackage, OXSP_MESSAGE_TYPE_STREAM_PACKAGE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Also a stream package; this row checks the union type on the wire rather than its
             // fields.
             return oxsp_subscription_advanced_gaze(c, id, &advanced_gaze, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.stream_package;
             ASSERT_EQ(p.stream_kind, OXSP_STREAM_KIND_ADVANCED_GAZE);
             EXPECT_EQ(p.advanced_gaze.timestamp_1, 123456789012u);
             EXPECT_EQ(p.advanced_gaze.timestamp_2, 42u);
             for (int e = 0; e < 2; ++e) {
                 SCOPED_TRACE(e);
                 const auto& in = advanced_gaze.eyes[e];
                 const auto& out = p.advanced_gaze.eyes[e];
                 EXPECT_EQ(out.flag_0, in.flag_0);
                 EXPECT_TRUE(same_float3(out.point_1, in.point_1));
                 // The sample's 0xdeadbeef does not travel, so the field reads back as 0.
                 EXPECT_EQ(out.unused, 0u);
                 EXPECT_TRUE(same_float3(out.point_2, in.point_2));
                 EXPECT_EQ(out.flag_3, in.flag_3);
                 EXPECT_TRUE(same_float3(out.point_4, in.point_4));
                 EXPECT_EQ(out.pair_5.y, in.pair_5.y);
                 EXPECT_EQ(out.flag_6, in.flag_6);
                 EXPECT_TRUE(same_float3(out.point_7, in.point_7));
                 EXPECT_EQ(out.flag_8, in.flag_8);
                 EXPECT_EQ(out.value_9, in.value_9);
             }
             EXPECT_EQ(w.op_as_StreamPackage()->stream_type(), flatbuf::StreamUnion_StreamAdvancedGaze);
         }},
        {"request_property_set display info", flatbuf::operation_PropertySetRequest,
         OXSP_MESSAGE_TYPE_PROPERTY_SET_REQUEST,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Display info through the generic property setter: the name, value_1 of 3 and
             // value_2 of 4 go in the display-info member of the property union.
             oxsp_property_payload_t value{};
             std::snprintf(value.display_info.name, sizeof value.display_info.name, "Screen B");
             value.display_info.value_1 = 3;
             value.display_info.value_2 = 4;
             return oxsp_request_property_set(c, id, OXSP_PROPERTY_DISPLAY_INFO, &value, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.property_set_request;
             ASSERT_EQ(p.kind, OXSP_PROPERTY_DISPLAY_INFO);
             EXPECT_STREQ(p.value.display_info.name, "Screen B");
             EXPECT_EQ(p.value.display_info.value_2, 4u);
             EXPECT_EQ(w.op_as_PropertySetRequest()->value_type(), flatbuf::PropertyUnion_PropertyDisplayInfo);
         }},
        {"response_property_set", flatbuf::operation_PropertySetResponse, OXSP_MESSAGE_TYPE_PROPERTY_SET_RESPONSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Status 3 and the display-area property, which the wire holds as 1 and the parser
             // maps back to OXSP_PROPERTY_DISPLAY_AREA.
             return oxsp_response_property_set(c, id, 3, OXSP_PROPERTY_DISPLAY_AREA, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.property_set_response.status, 3u);
             EXPECT_EQ(m.message.payload.property_set_response.property, OXSP_PROPERTY_DISPLAY_AREA);
             EXPECT_EQ(w.op_as_PropertySetResponse()->property(), 1u);  // property numbers count from 0
         }},
        {"request_property_get", flatbuf::operation_PropertyGetRequest, OXSP_MESSAGE_TYPE_PROPERTY_GET_REQUEST,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Property 7 is out of range: the wire holds 0xffffffff and the parser delivers 0.
             return oxsp_request_property_get(c, id, 7, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(w.op_as_PropertyGetRequest()->property(), 0xffffffffu);  // anything else: -1
             EXPECT_EQ(m.message.payload.property_get_request.property, 0u);
         }},
        {"response_property_get display area", flatbuf::operation_PropertyGetResponse,
         OXSP_MESSAGE_TYPE_PROPERTY_GET_RESPONSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Corners on the wire are numbered from 1: corner_2 holds corners[1], whose x is 4.
             oxsp_property_payload_t value{};
             value.display_area = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
             return oxsp_response_property_get(c, id, 0, OXSP_PROPERTY_DISPLAY_AREA, &value, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             const auto& p = m.message.payload.property_get_response;
             ASSERT_EQ(p.value.kind, OXSP_PROPERTY_DISPLAY_AREA);
             EXPECT_EQ(p.value.value.display_area.corners[2].z, 9.0f);
             EXPECT_EQ(w.op_as_PropertyGetResponse()->value_as_PropertyDisplayArea()->corner_2()->x(), 4.0f);
         }},
        {"response_property_get_display_area", flatbuf::operation_PropertyGetResponse,
         OXSP_MESSAGE_TYPE_PROPERTY_GET_RESPONSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Nine floats read as three corners of x, y, z: area[0] is corners[0].x, area[4] is
             // corners[1].y, area[8] is corners[2].z.
             return oxsp_response_property_get_display_area(c, id, 6, area, r, u);
         },
         [](const captured_message& m, const flatbuf::message&) {
             const auto& p = m.message.payload.property_get_response;
             EXPECT_EQ(p.status, 6u);
             ASSERT_EQ(p.value.kind, OXSP_PROPERTY_DISPLAY_AREA);
             EXPECT_EQ(p.value.value.display_area.corners[0].x, 1.0f);
             EXPECT_EQ(p.value.value.display_area.corners[1].y, 5.0f);
             EXPECT_EQ(p.value.value.display_area.corners[2].z, 9.0f);
         }},
        {"request_command_stream_start", flatbuf::operation_CommandRequest, OXSP_MESSAGE_TYPE_COMMAND_REQUEST,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Stream 1 is written as 0 and so left out, yet parses back as 1; the wire holds the
             // stream minus 1, here and in the response below.
             return oxsp_request_command_stream_start(c, id, 1, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.command_request.kind, OXSP_COMMAND_STREAM_START);
             EXPECT_EQ(m.message.payload.command_request.stream, 1u);
             const auto* t = w.op_as_CommandRequest()->command_as_CommandStreamStartRequest();
             ASSERT_NE(t, nullptr);
             EXPECT_FALSE(has_field(t, flatbuf::CommandStreamStartRequest::VT_STREAM));  // stream 0 is omitted
         }},
        {"response_command_stream_start", flatbuf::operation_CommandResponse, OXSP_MESSAGE_TYPE_COMMAND_RESPONSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Status 4 and stream 8, which the wire holds as 7.
             return oxsp_response_command_stream_start(c, id, 4, 8, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.command_response.status, 4u);
             EXPECT_EQ(m.message.payload.command_response.command.kind, OXSP_COMMAND_STREAM_START);
             EXPECT_EQ(m.message.payload.command_response.command.stream, 8u);
             EXPECT_EQ(w.op_as_CommandResponse()->command_as_CommandStreamStartResponse()->stream(), 7u);
         }},
        {"request_command_stream_stop", flatbuf::operation_CommandRequest, OXSP_MESSAGE_TYPE_COMMAND_REQUEST,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Stream 9 travels as 0xffffffff and reads back as 0.
             return oxsp_request_command_stream_stop(c, id, 9, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.command_request.kind, OXSP_COMMAND_STREAM_STOP);
             EXPECT_EQ(m.message.payload.command_request.stream, 0u);
             EXPECT_EQ(w.op_as_CommandRequest()->command_as_CommandStreamStopRequest()->stream(), 0xffffffffu);
         }},
        {"response_command_stream_stop", flatbuf::operation_CommandResponse, OXSP_MESSAGE_TYPE_COMMAND_RESPONSE,
         [](oxsp_context_t* c, uint32_t id, oxsp_data_receiver_t r, void* u) {
             // Status 0 leaves the error field out of the command response.
             return oxsp_response_command_stream_stop(c, id, 0, 3, r, u);
         },
         [](const captured_message& m, const flatbuf::message& w) {
             EXPECT_EQ(m.message.payload.command_response.command.kind, OXSP_COMMAND_STREAM_STOP);
             EXPECT_EQ(m.message.payload.command_response.command.stream, 3u);
             EXPECT_FALSE(has_field(w.op_as_CommandResponse(), flatbuf::CommandResponse::VT_ERROR));
         }},
    };
    return rows;
}

class OxspBuilders : public oxsp_fixture {};

// Each row must send exactly one frame, a 12-byte header followed by a flatbuffer, read once
// through the generated accessors and once through the parser.
TEST_F(OxspBuilders, EveryBuilderRoundTripsThroughTheParserAndTheAccessors) {
    const std::vector<round_trip_row> rows = round_trip_rows();
    ASSERT_EQ(rows.size(), 62u);
    // Ids run 101, 102 and on, so each frame's id differs from the last and from the default 0,
    // which would be left off the wire.
    uint32_t id = 100;
    for (const round_trip_row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both sinks are emptied per row so the single-frame and single-message checks see only
        // this row.
        frames.frames.clear();
        sink.messages.clear();
        ++id;
        ASSERT_EQ(r.build(ctx, id, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
        ASSERT_EQ(frames.frames.size(), 1u);
        const std::vector<uint8_t>& frame = frames.frames[0];
        ASSERT_GE(frame.size(), 12u);
        // The body length: a 60-byte frame gives n = 48.
        const uint32_t n = static_cast<uint32_t>(frame.size() - 12);
        // The first four header bytes are a fixed prefix, compared in hex.
        EXPECT_EQ(hex_string(frame.data(), 12).substr(0, 8), "6f787370");
        // Bytes 4 to 7 hold n little-endian; frame[7] is widened before the shift, since a byte
        // promoted to int and shifted by 24 overflows from 128 up.
        EXPECT_EQ(frame[4] | frame[5] << 8 | frame[6] << 16 | static_cast<uint32_t>(frame[7]) << 24, n);

        // The accessors read a verified copy of the flatbuffer.
        std::vector<uint8_t> body(frame.begin() + 12, frame.end());
        flatbuffers::Verifier verifier(body.data(), body.size());
        ASSERT_TRUE(flatbuf::VerifymessageBuffer(verifier));
        const flatbuf::message* wire = flatbuf::Getmessage(body.data());
        EXPECT_EQ(wire->id(), id);
        EXPECT_EQ(wire->op_type(), r.kind);

        // The parser takes the whole frame, header included.
        ASSERT_EQ(parse(frame), OXSP_ERROR_NO_ERROR);
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_EQ(sink.messages[0].message.transaction_id, id);
        EXPECT_EQ(sink.messages[0].message.type, r.type);
        r.check(sink.messages[0], *wire);
    }
    // None of the builders in the table logs anything on success.
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(OxspBuilders, DefaultsAreOmitted) {
    // Transaction id 0, status 0, validities of 1: nothing of them on the wire.
    ASSERT_EQ(oxsp_response_headpose_start(ctx, 0, 0, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    const float zero[3] = {0, 0, 0};
    const uint32_t ones[3] = {1, 1, 1};
    // Zero position and rotation with every validity 1: each value equals its wire default.
    ASSERT_EQ(oxsp_subscription_headpose(ctx, 0, 0, zero, zero, 1, ones, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    // Allowed 2 is left off the wire, like a 0.
    ASSERT_EQ(oxsp_request_set_fw_upgrade_allowed(ctx, 0, 2, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(frames.frames.size(), 3u);
    for (const auto& frame : frames.frames) {
        const flatbuf::message* wire = flatbuf::Getmessage(frame.data() + 12);
        EXPECT_FALSE(has_field(wire, flatbuf::message::VT_ID));
        const auto* body = static_cast<const flatbuffers::Table*>(wire->op());
        ASSERT_NE(body, nullptr);
        // Voffsets 4 to 26 cover the first twelve fields of the operation table; none may be set.
        for (flatbuffers::voffset_t field = 4; field < 4 + 2 * 12; field += 2) EXPECT_FALSE(body->CheckField(field));
    }
    // The head-pose sample reads back with its four validities at 1.
    ASSERT_EQ(parse(frames.frames[1]), OXSP_ERROR_NO_ERROR);
    // This is the test's first parse, so the sink holds only this message.
    ASSERT_EQ(sink.messages.size(), 1u);
    const auto& hp = sink.messages[0].message.payload.subscription_headpose;
    // Absent validities read back as 1 each, so the four sum to 4.
    EXPECT_EQ(hp.position_validity + hp.rotation_x_validity + hp.rotation_y_validity + hp.rotation_z_validity, 4u);
}

TEST_F(OxspBuilders, StatusConversion) {
    struct row {
        uint32_t error;
        uint32_t written;
    };
    // 0, 1 and 7 travel unchanged, while 8, 9 and 0xffffffff are written as 1; frames.at(0) throws
    // if a builder sent nothing, failing the row rather than reading past the vector.
    for (const row& r : {row{0, 0}, row{1, 1}, row{7, 7}, row{8, 1}, row{9, 1}, row{0xffffffff, 1}}) {
        frames.frames.clear();
        ASSERT_EQ(oxsp_response_headpose_start(ctx, 1, r.error, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
        const flatbuf::message* wire = flatbuf::Getmessage(frames.frames.at(0).data() + 12);
        EXPECT_EQ(wire->op_as_response_headpose_start()->error(), r.written) << r.error;
    }
}

TEST_F(OxspBuilders, MissingArgumentsSendNothingAndLogTheBuilder) {
    // Zeroed arrays fill the non-NULL arguments, so only the argument left NULL, or the property
    // number, makes a row invalid.
    const float p[3] = {};
    const uint32_t v[3] = {};
    const oxsp_stream_t s[1] = {OXSP_STREAM_GAZE_POINT};
    oxsp_property_payload_t value{};
    struct row {
        const char* function;
        std::function<oxsp_error_t()> call;
    };
    // Each row leaves one argument NULL, passes property 3, or gives property 1 a NULL value;
    // every one must fail with OXSP_ERROR_INVALID_PARAMETER and name itself in the log.
    const row rows[] = {
        {"oxsp_request_initialize", [&] { return oxsp_request_initialize(ctx, 1, nullptr, 0, frame_sink::receive, &frames); }},
        {"oxsp_request_headpose_start", [&] { return oxsp_request_headpose_start(ctx, 1, nullptr, &frames); }},
        {"oxsp_response_initialize", [&] { return oxsp_response_initialize(ctx, 1, 0, nullptr, frame_sink::receive, &frames); }},
        {"oxsp_subscription_headpose",
         [&] { return oxsp_subscription_headpose(ctx, 1, 0, p, nullptr, 1, v, frame_sink::receive, &frames); }},
        {"oxsp_response_get_display_info",
         [&] { return oxsp_response_get_display_info(ctx, 1, 0, nullptr, 0, 0, frame_sink::receive, &frames); }},
        {"oxsp_response_list_devices",
         [&] { return oxsp_response_list_devices(ctx, 1, 0, nullptr, 2, frame_sink::receive, &frames); }},
        {"oxsp_response_list_profiles",
         [&] { return oxsp_response_list_profiles(ctx, 1, 0, nullptr, 1, frame_sink::receive, &frames); }},
        {"oxsp_response_get_current_profile",
         [&] { return oxsp_response_get_current_profile(ctx, 1, 0, nullptr, frame_sink::receive, &frames); }},
        {"oxsp_request_set_current_profile",
         [&] { return oxsp_request_set_current_profile(ctx, 1, nullptr, frame_sink::receive, &frames); }},
        {"oxsp_request_notify_stream_status",
         [&] { return oxsp_request_notify_stream_status(ctx, 1, s, 1, nullptr, 1, frame_sink::receive, &frames); }},
        {"oxsp_legacy_subscription_wearable",
         [&] { return oxsp_legacy_subscription_wearable(ctx, 1, 0, 1, nullptr, 1, p, frame_sink::receive, &frames); }},
        {"oxsp_subscription_device_list_change",
         [&] { return oxsp_subscription_device_list_change(ctx, 0, 1, nullptr, 0, 0, frame_sink::receive, &frames); }},
        {"oxsp_request_send_statistics",
         [&] { return oxsp_request_send_statistics(ctx, 1, "a", nullptr, frame_sink::receive, &frames); }},
        {"oxsp_subscription_wearable", [&] { return oxsp_subscription_wearable(ctx, 1, nullptr, frame_sink::receive, &frames); }},
        {"oxsp_subscription_advanced_gaze",
         [&] { return oxsp_subscription_advanced_gaze(ctx, 1, nullptr, frame_sink::receive, &frames); }},
        {"oxsp_request_property_set",
         [&] { return oxsp_request_property_set(ctx, 1, 3, &value, frame_sink::receive, &frames); }},
        {"oxsp_response_property_get",
         [&] { return oxsp_response_property_get(ctx, 1, 0, 3, &value, frame_sink::receive, &frames); }},
        {"oxsp_response_property_get",
         [&] { return oxsp_response_property_get(ctx, 1, 0, 1, nullptr, frame_sink::receive, &frames); }},
        {"oxsp_response_property_get_display_area",
         [&] { return oxsp_response_property_get_display_area(ctx, 1, 0, nullptr, frame_sink::receive, &frames); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.function);
        log.clear();
        EXPECT_EQ(r.call(), OXSP_ERROR_INVALID_PARAMETER);
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        // The message names the error with its code in eight hex digits; rfind at position 0 below
        // is a prefix test on FileName.
        EXPECT_EQ(lines[0].message, "OXSP_ERROR_INVALID_PARAMETER (00000002)");
        EXPECT_EQ(lines[0].meta("Function"), r.function);
        EXPECT_EQ(lines[0].meta("FileName").rfind("service_protocol.cpp(", 0), 0u);
    }
    // No failing row sent a frame.
    EXPECT_TRUE(frames.frames.empty());

    log.clear();
    // A NULL context is refused without any log line.
    EXPECT_EQ(oxsp_request_initialize(nullptr, 1, "x", 0, frame_sink::receive, &frames), OXSP_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.snapshot().empty());

    // A NULL array with no element is an empty vector, not a missing argument.
    EXPECT_EQ(oxsp_request_notify_stream_status(ctx, 1, nullptr, 0, nullptr, -3, frame_sink::receive, &frames),
              OXSP_ERROR_NO_ERROR);
    // The call above passes a stopped count of -3 with its NULL array and is still accepted; a
    // NULL device list with count 0 parses to count 0.
    EXPECT_EQ(oxsp_response_list_devices(ctx, 1, 0, nullptr, 0, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(frames.frames.size(), 2u);
    const auto* status = flatbuf::Getmessage(frames.frames[0].data() + 12)->op_as_request_notify_stream_status();
    ASSERT_NE(status->started(), nullptr);
    EXPECT_EQ(status->started()->size(), 0u);
    ASSERT_NE(status->stopped(), nullptr);
    EXPECT_EQ(status->stopped()->size(), 0u);
    ASSERT_EQ(parse(frames.frames[1]), OXSP_ERROR_NO_ERROR);
    EXPECT_EQ(sink.messages.at(0).message.payload.response_list_devices.count, 0u);
}

TEST_F(OxspBuilders, AMessageAboveTheFrameCapIsRefusedAndLogged) {
    // A 5 MiB statistics text: no frame that the parser would refuse.
    const std::string text(5u << 20, 's');
    // 5u << 20 is 5,242,880 characters; the builder refuses the message and logs one line naming
    // itself.
    EXPECT_EQ(oxsp_request_send_statistics(ctx, 1, text.c_str(), "b", frame_sink::receive, &frames),
              OXSP_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(frames.frames.empty());
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "OXSP_ERROR_INVALID_PARAMETER (00000002)");
    EXPECT_EQ(lines[0].meta("Function"), "oxsp_request_send_statistics");
    // The builder is left clean for the next message.
    ASSERT_EQ(oxsp_request_send_statistics(ctx, 2, "a", "b", frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(frames.frames.size(), 1u);
    ASSERT_EQ(parse(frames.frames[0]), OXSP_ERROR_NO_ERROR);
    // Id 2 shows the parsed frame is the second message, with nothing left over from the refused
    // one.
    EXPECT_EQ(sink.messages.at(0).message.transaction_id, 2u);
}

TEST_F(OxspBuilders, AllocationFailureSendsNothingAndLeavesTheContextSound) {
    // Forty devices: a frame above 4096 bytes, so that the builder's block and
    // the send buffer both have to grow.
    std::vector<oxsp_device_info_t> devices;
    for (int i = 0; i < 40; ++i) devices.push_back(sample_device(i));
    int failed = 0;
    // Fail each allocation of a large message in turn: the builder's first
    // block, its growth, the offsets block, the send buffer's growth.
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // A fresh allocator, context and log for each k, so a failure at one position cannot carry
        // into the next.
        counting_allocator local;
        oxsp_custom_alloc_t record = local.record();
        context_memory memory;
        oxsp_context_t* c = nullptr;
        recording_log local_log;
        // Context creation allocates too; its calls are counted before fail_only is set, so they
        // never fail.
        ASSERT_EQ(oxsp_context_create(&c, memory.bytes, sizeof memory.bytes, &record, local_log.setup()), OXSP_ERROR_NO_ERROR);
        // fail_only names the single call to fail, counted on from the calls already made: k = 0
        // fails the first allocation the builder makes.
        local.fail_only = local.calls + k;
        frame_sink sent;
        const oxsp_error_t result = oxsp_response_list_devices(c, 1, 0, devices.data(), 40, frame_sink::receive, &sent);
        // When the message needs fewer than k + 1 allocations none fails, and the message goes out
        // whole.
        if (result == OXSP_ERROR_NO_ERROR) {
            EXPECT_EQ(sent.frames.size(), 1u);  // the failing call came after this message
        } else {
            EXPECT_EQ(result, OXSP_ERROR_ALLOCATION_FAILED);
            ++failed;
            EXPECT_TRUE(sent.frames.empty());
            const auto lines = local_log.snapshot();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, "OXSP_ERROR_ALLOCATION_FAILED (00000004)");
            EXPECT_EQ(lines[0].meta("Function"), "oxsp_response_list_devices");
        }
        // The next message is whole.
        local.fail_only = -1;
        // With failing turned off, this second message must build and parse with all forty devices
        // and the last one's URL intact.
        ASSERT_EQ(oxsp_response_list_devices(c, 2, 0, devices.data(), 40, frame_sink::receive, &sent), OXSP_ERROR_NO_ERROR);
        message_sink got;
        // back() is this message's frame; an earlier success for id 1 sits before it.
        ASSERT_EQ(oxsp_parse_message(c, sent.frames.back().data(), sent.frames.back().size(), message_sink::handle, &got),
                  OXSP_ERROR_NO_ERROR);
        ASSERT_EQ(got.messages.size(), 1u);
        EXPECT_EQ(got.messages[0].message.transaction_id, 2u);
        ASSERT_EQ(got.messages[0].devices.size(), 40u);
        EXPECT_STREQ(got.messages[0].devices[39].url, "qarel-qtp://device-39");
        ASSERT_EQ(oxsp_context_destroy(c), OXSP_ERROR_NO_ERROR);
        // A live count of 0 shows that destroying the context returned every allocation, including
        // those made before a failure.
        EXPECT_EQ(local.live(), 0);
    }
    // At least four of the twelve positions must fall inside the builder, so the loop cannot pass
    // without ever failing.
    EXPECT_GE(failed, 4);
}

}  // namespace
