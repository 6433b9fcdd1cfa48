// The legacy-only operations over the fakes of the tracker and services
// clients: result tables and error lines, model groups, stream-id maps,
// the subscriptions and what the pump hands them.
#include "platmod_internal.h"
#include "platmod_qtp.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_stand_in.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

tracker_stream_type_t stream_type(uint32_t id) {
    tracker_stream_type_t t{};
    t.stream_id = static_cast<tracker_stream_id_t>(id);
    std::snprintf(t.name, sizeof t.name, "stream %u", id);
    return t;
}

struct fake_qtp : ::testing::Test {
    qarel_api_t api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    tracker_t* tracker = nullptr;

    // The device the set-up finds, on every connection.
    void device(const char* serial, std::vector<uint32_t> streams, const char* generation = "KR5") {
        tracker_device_info_t info{};
        std::strcpy(info.serial_number, serial);
        std::strcpy(info.generation, generation);
        fake_tracker::script_always(tracker_get_device_info, fake_tracker::output(info));
        std::vector<fake_tracker::bytes_t> types;
        for (uint32_t id : streams) types.push_back(fake_tracker::bytes(stream_type(id)));
        fake_tracker::script_always(tracker_enumerate_stream_types, fake_tracker::items(types));
    }
    void start(const char* serial = "MK520-1", std::vector<uint32_t> streams = {1, 2, 3}) {
        fake_tracker::reset();
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        device(serial, streams);
        const platmod_create_config_t config{&api, nullptr, nullptr, nullptr, "qarel-qtp://fake", "device-24", memory,
                                             PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(platmod->services_connected);
        tracker = platmod->tracker;
    }
    void SetUp() override { start(); }
    void TearDown() override {
        if (platmod != nullptr) {
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
    }
    void restart(const char* serial, std::vector<uint32_t> streams) {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        platmod = nullptr;
        start(serial, streams);
    }
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    size_t requests() {
        size_t n = 0;
        for (const auto& name : fake_tracker::call_names())
            if (name.rfind("callback:", 0) != 0) ++n;
        return n;
    }
    void run(const fake_tracker::action_t& action) { fake_tracker::run(tracker, action); }
};

template <typename F>
std::function<void(int)> tracker_fails(F* function) {
    return [function](int result) { fake_tracker::script(function, fake_tracker::fails(result)); };
}
template <typename F>
std::function<void(int)> services_fails(F* function) {
    return [function](int result) { fake_services::script(function, fake_services::fails(result)); };
}

void ignore_name(const char*, void*) {}
void ignore_extension(const qarel_extension_t*, void*) {}
void ignore_blob(const void*, size_t, void*) {}

qarel_track_box_t box;
qarel_supported_t supported;
qarel_display_info_t display;
char name_64[64];
uint8_t value_512[512];

struct operation_case {
    const char* operation;
    std::function<void(int)> script;
    std::function<qarel_error_t(platmod_t*)> run;
    std::vector<std::pair<int, qarel_error_t>> results;
    bool logged;
};

std::vector<operation_case> operation_cases() {
    using Q = qarel_error_t;
    const Q OK = QAREL_ERROR_NO_ERROR, INT = QAREL_ERROR_INTERNAL, UNS = QAREL_ERROR_NOT_SUPPORTED,
            CON = QAREL_ERROR_CONNECTION_FAILED, ALLOC = QAREL_ERROR_ALLOCATION_FAILED,
            PAR = QAREL_ERROR_INVALID_PARAMETER, FAIL = QAREL_ERROR_OPERATION_FAILED;
    const std::vector<std::pair<int, Q>> standard{{0, OK},   {1, CON},  {2, UNS}, {3, PAR},  {4, CON},  {5, INT},
                                                  {6, ALLOC}, {7, FAIL}, {8, CON}, {9, INT}, {10, INT}, {11, INT}};
    return {
        {"track box", tracker_fails(tracker_get_track_box), [](platmod_t* p) { return platmod_qtp_get_track_box(p, &box); },
         {{0, OK}, {1, INT}, {2, INT}, {3, PAR}, {4, CON}, {7, INT}, {8, CON}}, true},
        {"face type capability", tracker_fails(tracker_get_capabilities),
         [](platmod_t* p) { return platmod_qtp_capability_supported_face_type(p, &supported); },
         {{0, OK}, {1, INT}, {4, CON}, {8, CON}, {6, INT}}, true},
        {"configuration key", tracker_fails(tracker_get_configuration_key),
         [](platmod_t* p) { return platmod_qtp_get_configuration_key(p, &value_512, "key"); }, standard, true},
        {"illumination modes", tracker_fails(tracker_enumerate_illumination_modes),
         [](platmod_t* p) { return platmod_qtp_enumerate_illumination_modes(p, ignore_name, nullptr); }, standard, true},
        {"set face type", tracker_fails(tracker_set_face_type),
         [](platmod_t* p) { return platmod_qtp_set_face_type(p, "adult"); },
         {{0, OK}, {2, UNS}, {7, FAIL}, {9, FAIL}, {10, INT}}, true},
        {"get face type", tracker_fails(tracker_get_face_type),
         [](platmod_t* p) { return platmod_qtp_get_face_type(p, &name_64); }, {{1, CON}, {6, ALLOC}}, true},
        {"extensions", tracker_fails(tracker_enumerate_extensions),
         [](platmod_t* p) { return platmod_qtp_enumerate_extensions(p, ignore_extension, nullptr); },
         {{3, PAR}, {8, CON}}, true},
        {"enable extension", tracker_fails(tracker_enable_extension),
         [](platmod_t* p) { return platmod_qtp_enable_extension(p, 4); }, {{0, OK}, {7, FAIL}}, true},
        {"dump images", tracker_fails(tracker_diagnostics_dump_images),
         [](platmod_t* p) { return platmod_qtp_diagnostics_dump_images(p, 1, 2); },
         {{0, OK}, {9, QAREL_ERROR_CALIBRATION_BUSY}, {4, CON}}, true},
        {"diagnostics data", tracker_fails(tracker_diagnostics_get_data),
         [](platmod_t* p) { return platmod_qtp_diagnostics_get_data(p, 1, ignore_blob, nullptr); }, {{6, ALLOC}}, true},
        {"display info", services_fails(services_get_display_info),
         [](platmod_t* p) { return platmod_qtp_get_display_info(p, &display); },
         {{0, OK},
          {1, CON},
          {2, CON},
          {3, CON},
          {4, CON},
          {5, UNS},
          {6, CON},
          {7, CON},
          {8, QAREL_ERROR_ALREADY_SUBSCRIBED},
          {9, QAREL_ERROR_NOT_SUBSCRIBED},
          {10, FAIL},
          {11, CON},
          {12, INT}},
         false},
        {"statistics", services_fails(services_send_statistics),
         [](platmod_t* p) { return platmod_qtp_send_statistics(p, "a", "b"); },
         {{0, OK}, {1, QAREL_ERROR_NOT_AVAILABLE}, {5, UNS}, {2, INT}, {10, INT}}, true},
    };
}

TEST_F(fake_qtp, ResultTablesAndTheirErrorLines) {
    for (const operation_case& c : operation_cases()) {
        for (const auto& [client_result, expected] : c.results) {
            SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(client_result));
            c.script(client_result);
            const size_t before = error_lines().size();
            EXPECT_EQ(c.run(platmod), expected);
            const auto lines = error_lines();
            if (expected == QAREL_ERROR_NO_ERROR || !c.logged) {
                EXPECT_EQ(lines.size(), before);
                continue;
            }
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().rfind("platmod_legacy_qtp(", 0), 0u) << lines.back();
            EXPECT_NE(lines.back().find(std::string("\"") + string_from_qarel_error(expected) + "\""),
                      std::string::npos)
                << lines.back();
        }
    }
}

TEST_F(fake_qtp, ValuesComeOutAsTheDeviceGaveThem) {
    tracker_track_box_t device_box{};
    for (int i = 0; i < 8; ++i) device_box.points[i] = {float(i), float(i) + 0.5f, float(-i)};
    fake_tracker::script(tracker_get_track_box, fake_tracker::output(device_box));
    ASSERT_EQ(platmod_qtp_get_track_box(platmod, &box), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(box.points[7].x, 7.0f);
    EXPECT_EQ(box.points[7].y, 7.5f);
    EXPECT_EQ(box.points[7].z, -7.0f);

    tracker_capabilities_t capabilities{};
    capabilities.capability_4 = 1;
    fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
    ASSERT_EQ(platmod_qtp_capability_supported_face_type(platmod, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported.supported, 1);
    // An old device: no face types, and no error.
    fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities, TRACKER_ERROR_NOT_SUPPORTED));
    ASSERT_EQ(platmod_qtp_capability_supported_face_type(platmod, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported.supported, 0);

    services_display_info_t info{};
    std::strcpy(info.name, "DELL U2415");
    info.value_1 = 1920;
    info.value_2 = 1200;
    fake_services::script(services_get_display_info, fake_services::output(info));
    ASSERT_EQ(platmod_qtp_get_display_info(platmod, &display), QAREL_ERROR_NO_ERROR);
    EXPECT_STREQ(display.name, "DELL U2415");
    EXPECT_EQ(display.value_1, 1920u);
    EXPECT_EQ(display.value_2, 1200u);

    std::vector<uint8_t> value(512);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
    fake_tracker::script(tracker_get_configuration_key, fake_tracker::reply_t{0, value, {}, {}});
    ASSERT_EQ(platmod_qtp_get_configuration_key(platmod, &value_512, "serial.key"), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(std::vector<uint8_t>(value_512, value_512 + 512), value);
    EXPECT_EQ(fake_tracker::calls_of(tracker_get_configuration_key)[0].input_text(0), "serial.key");

    tracker_extension_t extension{3, 4, "ext", 5};
    fake_tracker::script(tracker_enumerate_extensions, fake_tracker::items({fake_tracker::bytes(extension)}));
    std::vector<qarel_extension_t> extensions;
    ASSERT_EQ(platmod_qtp_enumerate_extensions(
                  platmod,
                  [](const qarel_extension_t* e, void* user) {
                      static_cast<std::vector<qarel_extension_t>*>(user)->push_back(*e);
                  },
                  &extensions),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].value_1, 3u);
    EXPECT_EQ(extensions[0].value_2, 4u);
    EXPECT_STREQ(extensions[0].name, "ext");
    EXPECT_EQ(extensions[0].value_3, 5u);

    // Gaze HID: only what the set-up read.
    platmod->device.properties_known = true;
    platmod->device.gaze_hid_present = true;
    platmod->device.gaze_hid = true;
    qarel_gaze_hid_t hid{};
    ASSERT_EQ(platmod_qtp_get_gaze_hid_enabled(platmod, &hid), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(hid.enabled, 1);
    platmod->device.gaze_hid_present = false;
    const size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_get_gaze_hid_enabled(platmod, &hid), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 1);
}

std::vector<std::string> names_seen;
void note_name(const char* name, void*) { names_seen.push_back(name); }

TEST_F(fake_qtp, ModelGroups) {
    for (const char* serial : {"MK570-1", "MK560-2", "MK580-3", "MK590-4"}) {
        SCOPED_TRACE(serial);
        std::strcpy(platmod->device.serial_number, serial);
        fake_tracker::reset();
        names_seen.clear();
        ASSERT_EQ(platmod_qtp_enumerate_illumination_modes(platmod, note_name, nullptr), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(names_seen, (std::vector<std::string>{"Default", "LOWBLINK"}));
        EXPECT_EQ(requests(), 0u);
        ASSERT_EQ(platmod_qtp_set_illumination_mode(platmod, "LOWBLINK"), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_qtp_set_illumination_mode(platmod, "Bright"), QAREL_ERROR_NO_ERROR);
        const auto sets = fake_tracker::calls_of(tracker_set_lowblinkmode);
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].input_as<uint32_t>(), 1u);
        EXPECT_EQ(sets[1].input_as<uint32_t>(), 0u);
        const unsigned int on = 1;
        fake_tracker::script(tracker_get_lowblinkmode, fake_tracker::output(on));
        ASSERT_EQ(platmod_qtp_get_illumination_mode(platmod, &name_64), QAREL_ERROR_NO_ERROR);
        EXPECT_STREQ(name_64, "LOWBLINK");
        ASSERT_EQ(platmod_qtp_get_illumination_mode(platmod, &name_64), QAREL_ERROR_NO_ERROR);
        EXPECT_STREQ(name_64, "Default");
        EXPECT_EQ(fake_tracker::count(tracker_get_illumination_mode), 0u);
    }

    // Elsewhere the names go to the device, except "LOWBLINK".
    std::strcpy(platmod->device.serial_number, "MK520-1");
    fake_tracker::reset();
    size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_set_illumination_mode(platmod, "LOWBLINK"), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 1);
    EXPECT_EQ(requests(), 0u);
    ASSERT_EQ(platmod_qtp_set_illumination_mode(platmod, "Bright"), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(fake_tracker::count(tracker_set_illumination_mode), 1u);
    EXPECT_EQ(fake_tracker::calls_of(tracker_set_illumination_mode)[0].input_text(0), "Bright");
    fake_tracker::script(tracker_enumerate_illumination_modes, fake_tracker::items({fake_tracker::text("Bright")}));
    names_seen.clear();
    ASSERT_EQ(platmod_qtp_enumerate_illumination_modes(platmod, note_name, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(names_seen, (std::vector<std::string>{"Bright"}));

    // No camera on MK510, whatever the device lists.
    std::strcpy(platmod->device.serial_number, "MK510-9");
    fake_tracker::reset();
    before = error_lines().size();
    EXPECT_EQ(platmod_qtp_image_subscribe(platmod, [](const qarel_image_t*, void*) {}, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_qtp_clean_ir_subscribe(platmod, [](const qarel_clean_ir_image_t*, void*) {}, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 2);
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_IMAGE));
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_CLEAN_IR));
    EXPECT_TRUE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_GAZE));

    // Configuration keys: refused only for a generation of exactly "KR3".
    for (const char* generation : {"KR3", "KR3-b", "KR"}) {
        SCOPED_TRACE(generation);
        std::strcpy(platmod->device.generation, generation);
        fake_tracker::reset();
        const bool refused = std::strcmp(generation, "KR3") == 0;
        EXPECT_EQ(platmod_qtp_get_configuration_key(platmod, &value_512, "key"),
                  refused ? QAREL_ERROR_NOT_SUPPORTED : QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(fake_tracker::count(tracker_get_configuration_key), refused ? 0u : 1u);
    }
}

TEST_F(fake_qtp, StreamIdMapsBothWays) {
    const uint32_t to_tracker[][2] = {{0, 0}, {1, 1}, {2, 2},  {3, 3},  {4, 4},  {5, 5},   {6, 6},  {7, 7}, {8, 8},
                                      {9, 9}, {10, 0}, {11, 11}, {12, 7}, {13, 0}, {14, 0}, {15, 13}, {16, 0}, {~0u, 0}};
    for (const auto& row : to_tracker) EXPECT_EQ(platmod_tracker_stream_from_client(row[0]), row[1]) << row[0];
    const uint32_t to_client[][2] = {{0, 0}, {1, 1}, {9, 9}, {10, 10}, {11, 11}, {12, 14}, {13, 15}, {14, 0}, {~0u, 0}};
    for (const auto& row : to_client) EXPECT_EQ(platmod_client_stream_from_tracker(row[0]), row[1]) << row[0];

    // Column enumeration refuses ids without a tracker stream, unasked.
    for (uint32_t id : {10u, 13u, 14u, 0u, 16u}) {
        SCOPED_TRACE(id);
        fake_tracker::reset();
        const size_t before = error_lines().size();
        EXPECT_EQ(platmod_qtp_enumerate_stream_type_columns(platmod, static_cast<qarel_stream_id_t>(id),
                                                            [](const qarel_stream_type_column_t*, void*) {}, nullptr),
                  QAREL_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(requests(), 0u);
        EXPECT_EQ(error_lines().size(), before + 1);
    }
    tracker_stream_type_column_t column{23, 1, 2, "eyeball", "centre"};
    fake_tracker::script(tracker_enumerate_stream_type_columns, fake_tracker::items({fake_tracker::bytes(column)}));
    std::vector<qarel_stream_type_column_t> columns;
    ASSERT_EQ(platmod_qtp_enumerate_stream_type_columns(
                  platmod, static_cast<qarel_stream_id_t>(12),
                  [](const qarel_stream_type_column_t* c, void* user) {
                      static_cast<std::vector<qarel_stream_type_column_t>*>(user)->push_back(*c);
                  },
                  &columns),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::calls_of(tracker_enumerate_stream_type_columns)[0].input_as<uint32_t>(), 7u);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].column_id, 23u);
    EXPECT_STREQ(columns[0].description, "centre");

    // Stream types come out with the client's ids.
    fake_tracker::script(tracker_enumerate_stream_types,
                         fake_tracker::items({fake_tracker::bytes(stream_type(12)), fake_tracker::bytes(stream_type(13)),
                                              fake_tracker::bytes(stream_type(3))}));
    std::vector<qarel_stream_type_t> types;
    ASSERT_EQ(platmod_qtp_enumerate_stream_types(
                  platmod,
                  [](const qarel_stream_type_t* t, void* user) {
                      static_cast<std::vector<qarel_stream_type_t>*>(user)->push_back(*t);
                  },
                  &types),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0].stream_id, 14u);
    EXPECT_EQ(types[1].stream_id, 15u);
    EXPECT_EQ(types[2].stream_id, 3u);
    EXPECT_STREQ(types[2].name, "stream 3");
}

TEST_F(fake_qtp, SupportsStreamFollowsTheDevice) {
    restart("MK540-1", {1, 2, 11});
    const struct {
        uint32_t id;
        bool supported;
    } rows[] = {{1, true},   {2, true},   {3, false}, {4, false}, {9, true},  {10, true}, {11, true},
                {12, false}, {13, false}, {14, false}, {15, false}, {0, false}, {16, false}};
    for (const auto& row : rows)
        EXPECT_EQ(platmod_qtp_supports_stream(platmod, static_cast<qarel_stream_id_t>(row.id)), row.supported)
            << row.id;
    // Head pose needs the link's feature; the sync port a source.
    platmod->services_connected = false;
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_HEAD_POSE));
    platmod->services_connected = true;
    qarel_supported_t sync{};
    ASSERT_EQ(platmod_qtp_stream_supported_digital_syncport(platmod, &sync), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(sync.supported, 1);
    platmod->sync_port_source = 2;
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_DIGITAL_SYNCPORT));
    ASSERT_EQ(platmod_qtp_stream_supported_digital_syncport(platmod, &sync), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(sync.supported, 0);
}

TEST_F(fake_qtp, DisplayInfoWithoutTheLinkAndStatisticsLengths) {
    platmod->services_connected = false;
    size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_get_display_info(platmod, &display), QAREL_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(error_lines().size(), before);
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, "a", "b"), QAREL_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(error_lines().size(), before + 1);
    platmod->services_connected = true;

    const std::string text_255(255, 'x');
    const std::string text_256(256, 'x');
    fake_services::reset();
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, text_255.c_str(), text_255.c_str()), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(fake_services::count(services_send_statistics), 1u);
    EXPECT_EQ(fake_services::calls_of(services_send_statistics)[0].input_text(0), text_255);
    before = error_lines().size();
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, text_256.c_str(), "b"), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, "a", text_256.c_str()), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error_lines().size(), before + 2);
    EXPECT_EQ(fake_services::count(services_send_statistics), 1u);
}

}  // namespace
