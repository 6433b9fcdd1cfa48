// Named settings, extensions and device modes against the fake device: the
// request bytes written out by hand, names cut at 63 characters, lists of up
// to 10 names, low-blink mode behind extension 1, answers of the wrong shape
// and verdicts of the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qtp_wire.h"
#include "tracker_receivers.h"

namespace {

// Every call refused with this code below comes back as TRACKER_ERROR_NOT_SUPPORTED.
constexpr uint32_t kRefused = 0x20000500;  // a device error that maps to 2

// Each test connects first. last_request looks past the connect's version request to the most
// recent operation request.
struct settings : ::testing::Test {
    connected_tracker t;
    void SetUp() override { ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR); }

    fake_qtp_request last_request() { return operation_requests(t.device).back(); }
};

// The three named settings as data: read, write and (for two) list.
struct named_setting {
    const char* name;
    // Op codes in the order get, set, list. list_op is 0 and list is null for the device name,
    // which has no list operation.
    uint32_t get_op, set_op, list_op;
    tracker_error_t (*get)(tracker_t*, char (*)[64]);
    tracker_error_t (*set)(tracker_t*, const char*);
    tracker_error_t (*list)(tracker_t*, tracker_name_receiver_t, void*);
    // Pointers to members of the fake's settings model, so one loop can seed or read the device's
    // value for whichever setting it is testing. names is null where there is no list.
    std::string fake_qtp_device::settings_model::*value;
    std::vector<std::string> fake_qtp_device::settings_model::*names;
};

// Each test below checks the requests the device saw against these op codes.
const named_setting kSettings[] = {
    {"device name", 1700, 1710, 0, tracker_get_device_name, tracker_set_device_name, nullptr,
     &fake_qtp_device::settings_model::device_name, nullptr},
    {"illumination mode", 2010, 2020, 2030, tracker_get_illumination_mode,
     tracker_set_illumination_mode, tracker_enumerate_illumination_modes,
     &fake_qtp_device::settings_model::illumination_mode,
     &fake_qtp_device::settings_model::illumination_modes},
    {"face type", 3300, 3310, 3320, tracker_get_face_type, tracker_set_face_type,
     tracker_enumerate_face_types, &fake_qtp_device::settings_model::face_type,
     &fake_qtp_device::settings_model::face_types},
};

// A 64-byte buffer holds at most 63 characters plus its terminator, so 64 and 70 characters both
// read back as 63. Every byte after the text must be zero, read requests carry no payload, and
// nothing is logged.
TEST_F(settings, NamesAreReadWholeUpTo63CharactersAndCutBeyond) {
    const struct {
        std::string device_has;
        std::string read_as;
    } cases[] = {
        {"", ""},
        {"Lab tracker 1", "Lab tracker 1"},
        {std::string(63, 'a'), std::string(63, 'a')},
        {std::string(64, 'b'), std::string(63, 'b')},
        {std::string(70, 'c'), std::string(63, 'c')},
    };
    for (const named_setting& s : kSettings) {
        for (const auto& c : cases) {
            // Copy the model, change one field through the member pointer and hand the whole model
            // back, leaving the other settings as they were.
            auto model = t.device.settings();
            model.*s.value = c.device_has;
            t.device.set_settings(model);
            char name[64];
            std::memset(name, 0x5A, sizeof name);
            ASSERT_EQ(s.get(t.tracker, &name), TRACKER_ERROR_NO_ERROR) << s.name;
            EXPECT_EQ(std::string(name), c.read_as) << s.name;
            for (size_t i = c.read_as.size(); i < sizeof name; ++i)
                ASSERT_EQ(name[i], '\0') << s.name << " byte " << i;
            EXPECT_EQ(last_request().op_code, s.get_op);
            EXPECT_EQ(payload_hex(last_request()), "") << s.name;
        }
    }
    EXPECT_TRUE(t.log.snapshot().empty());
}

// Writes are never cut: the empty text and the 200-character text go out whole, and the fake
// stores exactly what was sent.
TEST_F(settings, WritesSendTheTextUnchanged) {
    for (const named_setting& s : kSettings) {
        for (const std::string& text : {std::string("Dark pupil"), std::string(),
                                        std::string(200, 'x')}) {
            // Each write is checked against the hand-written payload built by text_payload_hex for
            // the same text.
            ASSERT_EQ(s.set(t.tracker, text.c_str()), TRACKER_ERROR_NO_ERROR) << s.name;
            fake_qtp_request sent = last_request();
            EXPECT_EQ(sent.op_code, s.set_op);
            EXPECT_EQ(payload_hex(sent), text_payload_hex(text)) << s.name;
            EXPECT_EQ(t.device.settings().*s.value, text) << s.name;
        }
    }
    // One spelled out byte by byte.
    ASSERT_EQ(tracker_set_face_type(t.tracker, "wide"), TRACKER_ERROR_NO_ERROR);
    // For the 4-byte text the outer length is 8, the text plus its 4-byte length word, followed by
    // the length 4 and the text bytes.
    EXPECT_EQ(payload_hex(last_request()),
              hex_string(hex_bytes("0000 14 00000008 00000004 77696465")));
}

// Up to 10 names reach the receiver in device order. With 11, the call fails with
// TRACKER_ERROR_INTERNAL and the receiver gets none of them, not even the first 10. List requests
// carry no payload.
TEST_F(settings, ListsOfUpToTenNamesReachTheReceiverInOrder) {
    const struct {
        size_t count;
        tracker_error_t expected;
    } cases[] = {{0, TRACKER_ERROR_NO_ERROR},
                 {3, TRACKER_ERROR_NO_ERROR},
                 {10, TRACKER_ERROR_NO_ERROR},
                 {11, TRACKER_ERROR_INTERNAL}};
    for (const named_setting& s : kSettings) {
        if (s.list == nullptr) continue;
        for (const auto& c : cases) {
            std::vector<std::string> names;
            for (size_t i = 0; i < c.count; ++i) names.push_back("mode " + std::to_string(i));
            auto model = t.device.settings();
            model.*s.names = names;
            t.device.set_settings(model);
            received_names got;
            EXPECT_EQ(s.list(t.tracker, received_names::take, &got), c.expected)
                << s.name << " " << c.count;
            EXPECT_EQ(last_request().op_code, s.list_op);
            EXPECT_TRUE(last_request().payload.empty());
            EXPECT_EQ(got.names, c.expected == TRACKER_ERROR_NO_ERROR ? names
                                                                      : std::vector<std::string>{})
                << s.name << " " << c.count;
        }
    }
}

TEST_F(settings, AnswersOfTheWrongShapeTouchNothing) {
    // Each read op answered with a number where a text or list belongs, and
    // each list op with a text.
    for (uint32_t op : {1700u, 2010u, 3300u, 1920u})
        t.device.set_answer(op, fake_qtp_fields{}.s32(7).bytes);
    for (uint32_t op : {2030u, 3320u, 1810u, 1820u})
        t.device.set_answer(op, fake_qtp_fields{}.str("Default").bytes);
    // Op 1920 is also given a text answer, likewise the wrong shape for the number the low-blink
    // read expects.
    t.device.set_answer(1920, fake_qtp_fields{}.str("1").bytes);
    quiet_mismatch quiet;

    // Every failure leaves the caller's 0x5A-filled buffer intact, the receivers empty and mode at
    // 77. Nothing is written before the answer's shape has been checked.
    for (const named_setting& s : kSettings) {
        char name[64];
        std::memset(name, 0x5A, sizeof name);
        EXPECT_EQ(s.get(t.tracker, &name), TRACKER_ERROR_INTERNAL) << s.name;
        for (char c : name) ASSERT_EQ(c, 0x5A) << s.name;
        if (s.list == nullptr) continue;
        received_names got;
        EXPECT_EQ(s.list(t.tracker, received_names::take, &got), TRACKER_ERROR_INTERNAL);
        EXPECT_TRUE(got.names.empty()) << s.name;
    }
    received_extensions extensions;
    EXPECT_EQ(tracker_enumerate_extensions(t.tracker, received_extensions::take, &extensions),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_enumerate_enabled_extensions(t.tracker, received_extensions::take,
                                                   &extensions),
              TRACKER_ERROR_INTERNAL);
    EXPECT_TRUE(extensions.extensions.empty());
    unsigned int mode = 77;
    EXPECT_EQ(tracker_get_lowblinkmode(t.tracker, &mode), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(mode, 77u);

    // Each operation says so once more under its own name.
    for (const char* function :
         {"tracker_get_device_name", "tracker_get_illumination_mode", "tracker_get_face_type",
          "tracker_enumerate_illumination_modes", "tracker_enumerate_face_types",
          "tracker_enumerate_extensions", "tracker_enumerate_enabled_extensions",
          "tracker_get_lowblinkmode"})
        EXPECT_EQ(t.errors_in(function).size(), 1u) << function;
}

// Seven ops are scripted but only six calls are made: the three setters plus enable, frame
// sequence and box mode. Each returns TRACKER_ERROR_NOT_SUPPORTED. Only the exchange logs, once
// per call, and the operations add nothing under their own names.
TEST_F(settings, RefusedWritesAreReportedByTheExchangeOnly) {
    fake_qtp_script refuse;
    refuse.protocol_error = kRefused;
    for (uint32_t op : {1710u, 2020u, 3310u, 1800u, 1930u, 3360u, 3361u})
        t.device.set_script(op, refuse);
    for (const named_setting& s : kSettings)
        EXPECT_EQ(s.set(t.tracker, "x"), TRACKER_ERROR_NOT_SUPPORTED) << s.name;
    EXPECT_EQ(tracker_enable_extension(t.tracker, 2), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_force_frame_sequence(t.tracker, 1, 2), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_set_algo_box_mode(t.tracker, 1), TRACKER_ERROR_NOT_SUPPORTED);
    for (const char* function :
         {"tracker_set_device_name", "tracker_set_illumination_mode", "tracker_set_face_type",
          "tracker_enable_extension", "tracker_force_frame_sequence", "tracker_set_algo_box_mode"})
        EXPECT_TRUE(t.errors_in(function).empty()) << function;
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 6u);

    // The tracker stays usable.
    char name[64];
    EXPECT_EQ(tracker_get_device_name(t.tracker, &name), TRACKER_ERROR_NO_ERROR);
}

// Model entries give the first number, second number, name and third number. They must arrive in
// list order as value_1, value_2, value_3 and a name cut to 63 characters and zero-filled, with
// 0xFFFFFFFF and 0 passed through as they are.
TEST_F(settings, ExtensionsArriveInListOrderWithTheirNumbersAndCutNames) {
    auto model = t.device.settings();
    model.extensions = {{5, 6, "first", 7},
                        {1, 0xFFFFFFFF, std::string(70, 'n'), 0},
                        {9, 2, std::string(63, 'e'), 3}};
    t.device.set_settings(model);

    received_extensions got;
    ASSERT_EQ(tracker_enumerate_extensions(t.tracker, received_extensions::take, &got),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(got.extensions.size(), 3u);
    const struct {
        uint32_t v1, v2, v3;
        std::string name;
    } expected[] = {{5, 6, 7, "first"},
                    {1, 0xFFFFFFFF, 0, std::string(63, 'n')},
                    {9, 2, 3, std::string(63, 'e')}};
    for (size_t i = 0; i < 3; ++i) {
        const tracker_extension_t& e = got.extensions[i];
        EXPECT_EQ(e.value_1, expected[i].v1) << i;
        EXPECT_EQ(e.value_2, expected[i].v2) << i;
        EXPECT_EQ(e.value_3, expected[i].v3) << i;
        EXPECT_EQ(std::string(e.name), expected[i].name) << i;
        for (size_t at = expected[i].name.size(); at < sizeof e.name; ++at)
            ASSERT_EQ(e.name[at], '\0') << i;
    }
    EXPECT_EQ(last_request().op_code, 1810u);
    EXPECT_TRUE(last_request().payload.empty());

    // Enabling sends the number each time, enabled or not.
    received_extensions enabled;
    ASSERT_EQ(tracker_enumerate_enabled_extensions(t.tracker, received_extensions::take, &enabled),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(enabled.extensions.empty());
    EXPECT_EQ(last_request().op_code, 1820u);
    EXPECT_TRUE(last_request().payload.empty());
    // Both enables of 9 succeed with the same single-field payload, and the enabled list then
    // holds 9 once, not twice.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(tracker_enable_extension(t.tracker, 9), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(last_request().op_code, 1800u);
        EXPECT_EQ(payload_hex(last_request()), hex_string(hex_bytes("0000 02 00000004 00000009")));
    }
    ASSERT_EQ(tracker_enumerate_enabled_extensions(t.tracker, received_extensions::take, &enabled),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(enabled.extensions.size(), 1u);
    EXPECT_EQ(enabled.extensions[0].value_1, 9u);
}

// Each low-blink call first enables extension 1 (op 1800) and only then reads (1920) or writes
// (1930). Four requests go out with consecutive transaction ids, and 0xA5 and 0xFFFFFFFE pass
// through unchanged.
TEST_F(settings, LowBlinkModeEnablesExtensionOneFirst) {
    auto model = t.device.settings();
    model.lowblinkmode = 0xA5;
    t.device.set_settings(model);
    unsigned int mode = 0;
    ASSERT_EQ(tracker_get_lowblinkmode(t.tracker, &mode), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mode, 0xA5u);
    ASSERT_EQ(tracker_set_lowblinkmode(t.tracker, 0xFFFFFFFE), TRACKER_ERROR_NO_ERROR);

    // operation_requests drops the version request, so these are exactly the requests of the two
    // low-blink calls.
    auto sent = operation_requests(t.device);
    ASSERT_EQ(sent.size(), 4u);
    const struct {
        uint32_t op;
        const char* payload;
    } expected[] = {{1800, "0000 02 00000004 00000001"},
                    {1920, ""},
                    {1800, "0000 02 00000004 00000001"},
                    {1930, "0000 02 00000004 FFFFFFFE"}};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].op_code, expected[i].op) << i;
        EXPECT_EQ(payload_hex(sent[i]), hex_string(hex_bytes(expected[i].payload))) << i;
        if (i > 0) {
            EXPECT_EQ(sent[i].transaction_id, sent[i - 1].transaction_id + 1);
        }
    }
    EXPECT_EQ(t.device.settings().lowblinkmode, 0xFFFFFFFEu);
}

// With extension 1 refused, both calls stop after their 1800 request, so exactly two requests go
// out. mode stays at 77, each low-blink function logs once under its own name, and
// tracker_enable_extension logs nothing.
TEST_F(settings, LowBlinkModeStopsWhenExtensionOneIsRefused) {
    fake_qtp_script refuse;
    refuse.protocol_error = kRefused;
    t.device.set_script(1800, refuse);
    unsigned int mode = 77;
    EXPECT_EQ(tracker_get_lowblinkmode(t.tracker, &mode), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mode, 77u);
    EXPECT_EQ(tracker_set_lowblinkmode(t.tracker, 3), TRACKER_ERROR_NOT_SUPPORTED);
    for (const auto& r : operation_requests(t.device)) EXPECT_EQ(r.op_code, 1800u);
    EXPECT_EQ(operation_requests(t.device).size(), 2u);
    EXPECT_EQ(t.errors_in("tracker_get_lowblinkmode").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_set_lowblinkmode").size(), 1u);
    EXPECT_TRUE(t.errors_in("tracker_enable_extension").empty());
}

// Signed values go out as 32-bit two's-complement words, -1 as FFFFFFFF and -2 as FFFFFFFE, one
// field each. The frame sequence sends its two values as two fields in order, and the fake stores
// them signed.
TEST_F(settings, ModeSwitchesSendSignedWords) {
    ASSERT_EQ(tracker_set_algo_box_mode(t.tracker, -1), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 3361u);
    EXPECT_EQ(payload_hex(last_request()), hex_string(hex_bytes("0000 01 00000004 FFFFFFFF")));
    ASSERT_EQ(tracker_force_frame_sequence(t.tracker, -2, 0x7FFFFFFF), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 3360u);
    EXPECT_EQ(payload_hex(last_request()),
              hex_string(hex_bytes("0000 01 00000004 FFFFFFFE 01 00000004 7FFFFFFF")));
    EXPECT_EQ(t.device.settings().algo_box_mode, -1);
    EXPECT_EQ(t.device.settings().frame_sequence, (std::vector<int32_t>{-2, 0x7FFFFFFF}));
}

// A name the send buffer cannot hold: the exchange refuses it, nothing goes out.
TEST_F(settings, NameLongerThanTheSendBufferIsNotSent) {
    // The call fails with TRACKER_ERROR_INTERNAL. The exchange's report is the only one, and the
    // setter adds none of its own.
    std::string long_name(2000, 'z');
    EXPECT_EQ(tracker_set_device_name(t.tracker, long_name.c_str()), TRACKER_ERROR_INTERNAL);
    EXPECT_TRUE(operation_requests(t.device).empty());
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
    EXPECT_TRUE(t.errors_in("tracker_set_device_name").empty());
}

}  // namespace
