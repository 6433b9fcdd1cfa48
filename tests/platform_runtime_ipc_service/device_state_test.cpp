// Device state: the capability tables a device report turns into, the
// device information, handle and pending shutdown, and the enumeration names.
// Reports come from the fake platform module's profiles, through its start.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device_state.h"
#include "fake_platmod.h"

namespace {

// All-ones value that the reset test passes and expects back as the device handle.
constexpr uint64_t INVALID = ~uint64_t{0};

// Turns the first count entries of a fixed array into a vector. The count is cut to N, so a count
// above the array size never reads past it, and a count of zero or below gives an empty vector.
template <typename T, size_t N>
std::vector<uint32_t> list(const T (&items)[N], int32_t count) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(N); ++i) {
        out.push_back(static_cast<uint32_t>(items[i]));
    }
    return out;
}

struct state_fixture : testing::Test {
    sif_ctx* ctx = nullptr;
    std::unique_ptr<device_state_t> state = std::make_unique<device_state_t>();
    std::unique_ptr<device_list_change_data_t> entry = std::make_unique<device_list_change_data_t>();

    void SetUp() override {
        ctx = sif_context_create(1, 0, 0, nullptr, 0);
        ASSERT_NE(ctx, nullptr);
        // The state is created on the sif context, and TearDown destroys them in the reverse
        // order.
        ASSERT_TRUE(device_state_create(ctx, state.get()));
        fake_platmod_reset();
    }
    void TearDown() override {
        device_state_destroy(state.get());
        sif_context_destroy(ctx);
    }

    // The device list callback handed to platmod_start. It stores the handle and a full copy of
    // the report in entry, which is how the tests obtain a report.
    static void on_report(platmod_t*, platmod_device_handle_t handle, const platmod_device_list_changed_data_t* data,
                          void* user) {
        auto* self = static_cast<state_fixture*>(user);
        self->entry->handle = handle;
        self->entry->data = *data;
    }

    // The report the fake module's start hands over for a profile.
    void start_with(fake_platmod_profile_t profile) {
        // The profile is chosen before start, because the report arrives during the start call and
        // entry is read as soon as it returns.
        fake_platmod_set_profile(profile);
        std::vector<uint8_t> memory(4096);
        platmod_create_config_t config{};
        config.memory = memory.data();
        config.memory_size = memory.size();
        platmod_t* platmod = nullptr;
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_start(platmod, on_report, this, 6, platmod_logging_t{}), PLATMOD_ERROR_NO_ERROR);
    }

    void connect(fake_platmod_profile_t profile) {
        start_with(profile);
        device_state_connect(state.get(), entry.get());
    }

    prp_command_device_connect_response_t response() {
        // The response is filled by copy_state on the heap and then returned by value.
        auto r = std::make_unique<prp_command_device_connect_response_t>();
        device_state_copy_state(state.get(), r.get());
        return *r;
    }
};

// Even an empty report offers the service's own commands (1, 3 to 8, 23 and 24) and makes property
// 17 both readable and notifiable.
TEST_F(state_fixture, an_empty_report_offers_the_service_commands_and_field_of_use) {
    connect(FAKE_PLATMOD_PROFILE_EMPTY);
    const auto r = response();
    EXPECT_EQ(list(r.commands, r.command_count), (std::vector<uint32_t>{1, 3, 4, 5, 6, 7, 8, 23, 24}));
    EXPECT_EQ(list(r.property_get, r.property_get_count), (std::vector<uint32_t>{17}));
    EXPECT_EQ(r.property_set_count, 0);
    EXPECT_EQ(r.stream_count, 0);
    EXPECT_EQ(r.compound_count, 0);
    // The notify table has one slot for each property id from 0 to 24. A slot holds its own id
    // when the property is notifiable, and 0 otherwise.
    EXPECT_EQ(r.property_notify_count, 25);
    for (uint32_t p = 0; p < 25; ++p) {
        EXPECT_EQ(r.property_notify[p], p == 17 ? 17u : 0u) << p;
    }
    EXPECT_EQ(device_state_get_device_handle(state.get()), 0u);
}

TEST_F(state_fixture, a_legacy_report) {
    connect(FAKE_PLATMOD_PROFILE_LEGACY);
    const auto r = response();
    // Lists keep the report's order, and the service's own entries follow the platform's, as with
    // 17 at the end of the readable list.
    EXPECT_EQ(list(r.property_get, r.property_get_count),
              (std::vector<uint32_t>{9, 21, 22, 1, 4, 8, 7, 6, 3, 2, 5, 16, 17}));
    EXPECT_EQ(list(r.property_set, r.property_set_count), (std::vector<uint32_t>{9, 1, 4, 8, 3, 2, 5, 16}));
    EXPECT_EQ(list(r.property_enumerate, r.property_enumerate_count), (std::vector<uint32_t>{9}));
    // Platform stream 8 is no stream: it makes user presence (11) notifiable.
    EXPECT_EQ(list(r.streams, r.stream_count), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 33, 7, 22}));
    std::vector<uint32_t> notifiable;
    for (uint32_t p = 0; p < 25; ++p) {
        if (r.property_notify[p] != 0) {
            EXPECT_EQ(r.property_notify[p], p);
            notifiable.push_back(p);
        }
    }
    // Collected by walking all 25 slots. Here 11 comes from platform stream 8, not from a
    // property.
    EXPECT_EQ(notifiable, (std::vector<uint32_t>{1, 2, 4, 5, 6, 7, 9, 11, 16, 17, 21, 22}));
    EXPECT_EQ(list(r.commands, r.command_count),
              (std::vector<uint32_t>{1, 2, 22, 17, 18, 15, 9, 10, 11, 13, 16, 28, 29, 30, 3, 4, 5, 6, 7, 8, 23, 24}));
    ASSERT_EQ(r.compound_count, 1);
    EXPECT_EQ(r.compound_streams[0].stream, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    EXPECT_EQ(list(r.compound_streams[0].components, r.compound_streams[0].component_count),
              (std::vector<uint32_t>{12, 13, 14, 15, 16}));
    // Geometry value for value: 7, 1.5, -2.5, (1, 2, 3), (4, 5, 6).
    uint32_t expected_geometry[9];
    const float floats[] = {1.5f, -2.5f, 1, 2, 3, 4, 5, 6};
    expected_geometry[0] = 7;
    memcpy(&expected_geometry[1], floats, sizeof floats);
    // The first word is the integer 7 and the next eight hold the float bit patterns, so one
    // memcmp checks the whole block.
    EXPECT_EQ(memcmp(r.platform_values, expected_geometry, sizeof expected_geometry), 0);
}

// Each row of the maps, written out from the platform values 0 upwards.
TEST_F(state_fixture, every_map_row) {
    // This profile lists every platform value, so each row of the stream, command and property
    // maps appears below in platform order.
    connect(FAKE_PLATMOD_PROFILE_VOCABULARY);
    const auto r = response();
    // Position i holds the service id for platform property i. Property 17 is only readable and
    // comes from the service itself.
    const std::vector<uint32_t> properties = {1, 15, 4, 8, 10, 7, 6, 3, 2, 9, 12, 16, 13, 14, 5, 18, 19, 20, 21, 22, 23, 24};
    std::vector<uint32_t> readable = properties;
    readable.push_back(17);
    EXPECT_EQ(list(r.property_get, r.property_get_count), readable);
    EXPECT_EQ(list(r.property_set, r.property_set_count), properties);
    EXPECT_EQ(list(r.property_enumerate, r.property_enumerate_count), properties);
    EXPECT_EQ(list(r.streams, r.stream_count),
              (std::vector<uint32_t>{1,  2,  8,  9,  3,  4,  5,  6,  12, 13, 14, 15, 16, 7,  10, 17, 18,
                                     11, 22, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33}));
    EXPECT_EQ(list(r.commands, r.command_count),
              (std::vector<uint32_t>{1,  17, 18, 15, 9,  10, 11, 13, 12, 14, 16, 2, 22, 21, 25,
                                     26, 27, 28, 29, 30, 31, 32, 3,  4,  5,  6,  7, 8,  23, 24}));
    for (uint32_t p = 1; p < 25; ++p) {
        EXPECT_EQ(r.property_notify[p], p == 11 ? 11u : p) << p;  // 11 from platform stream 8
    }

    struct reverse_row_t {
        uint32_t prp;
        bool found;
        int32_t platform;
    };
    // The inverse property map, one row per service id from 0 to 26. Found rows give the platform
    // value; the ids 0, 11, 17, 25 and 26 have no platform property.
    const reverse_row_t reverse[] = {
        {0, false, 0},   {1, true, 0},    {2, true, 8},    {3, true, 7},    {4, true, 2},    {5, true, 14},
        {6, true, 6},    {7, true, 5},    {8, true, 3},    {9, true, 9},    {10, true, 4},   {11, false, 0},
        {12, true, 10},  {13, true, 12},  {14, true, 13},  {15, true, 1},   {16, true, 11},  {17, false, 0},
        {18, true, 16},  {19, true, 17},  {20, true, 18},  {21, true, 19},  {22, true, 20},  {23, true, 21},
        {24, true, 22},  {25, false, 0},  {26, false, 0},
    };
    for (const reverse_row_t& row : reverse) {
        // Preset to -5 so that a failed lookup can be seen to leave the output unchanged.
        platmod_property_t out = static_cast<platmod_property_t>(-5);
        EXPECT_EQ(platmod_property_from_prp_property(static_cast<prp_property_enum_t>(row.prp), &out), row.found)
            << row.prp;
        EXPECT_EQ(out, row.found ? row.platform : -5) << row.prp;
    }
    // A null output gives false even for a property that maps.
    EXPECT_FALSE(platmod_property_from_prp_property(PRP_PROPERTY_ENUM_DISPLAY_AREA, nullptr));
}

// Compound kinds map by name: wearable, user position guide, wearable
// advanced, wearable consumer.
TEST_F(state_fixture, compound_kinds_0_to_3) {
    // Compound streams appear in the report's kind order, each with its mapped member streams.
    connect(FAKE_PLATMOD_PROFILE_COMPOUND_KINDS);
    const auto r = response();
    ASSERT_EQ(r.compound_count, 4);
    const struct {
        prp_compound_stream_enum_t id;
        std::vector<uint32_t> members;
    } expected[] = {
        {PRP_COMPOUND_STREAM_ENUM_WEARABLE, {12}},
        {PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, {17, 18}},
        {PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, {13, 15}},
        {PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, {14}},
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.compound_streams[i].stream, expected[i].id) << i;
        EXPECT_EQ(list(r.compound_streams[i].components, r.compound_streams[i].component_count), expected[i].members)
            << i;
    }
}

TEST_F(state_fixture, over_long_lists_keep_their_first_entries) {
    // Each list is cut at its capacity and keeps its first entries: 34 streams, 33 commands, 25
    // properties of each kind and 5 compounds.
    connect(FAKE_PLATMOD_PROFILE_OVERLONG);
    const auto r = response();
    EXPECT_EQ(r.stream_count, 34);
    EXPECT_EQ(r.streams[0], PRP_STREAM_ENUM_CUSTOM);
    EXPECT_EQ(r.streams[32], PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS);
    // The profile repeats the stream list, so index 33 holds the start of the second pass.
    EXPECT_EQ(r.streams[33], PRP_STREAM_ENUM_CUSTOM);  // the second round begins
    EXPECT_EQ(r.command_count, 33);
    EXPECT_EQ(r.commands[0], PRP_COMMAND_ENUM_DEVICE_CONNECT);
    EXPECT_EQ(r.commands[1], PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE);
    EXPECT_EQ(r.property_get_count, 25);
    EXPECT_EQ(r.property_get[24], PRP_PROPERTY_ENUM_FIELD_OF_USE);
    EXPECT_EQ(r.property_set_count, 25);
    EXPECT_EQ(r.property_enumerate_count, 25);
    ASSERT_EQ(r.compound_count, 5);
    EXPECT_EQ(r.compound_streams[4].stream, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    // 32 members, of which platform stream 8 has no counterpart.
    EXPECT_EQ(r.compound_streams[0].component_count, 31);
}

// A report with lists_valid and device_info_valid cleared keeps the lists and device information
// of the previous connect. The handle and the upgrade flag still follow the new report.
TEST_F(state_fixture, a_report_without_capability_data_still_sets_handle_and_upgrade_flag) {
    connect(FAKE_PLATMOD_PROFILE_LEGACY);
    const auto before = response();
    // Clears what the first connect left, so the last check shows that this second connect leaves
    // pending shutdown clear.
    device_state_reset_pending_shutdown(state.get());
    fake_platmod_build_report(FAKE_PLATMOD_PROFILE_EMPTY, &entry->data);
    entry->data.lists_valid = 0;
    entry->data.device_info_valid = 0;
    entry->data.firmware_upgrading = 1;
    entry->handle = 42;
    device_state_connect(state.get(), entry.get());
    const auto after = response();
    EXPECT_EQ(device_state_get_device_handle(state.get()), 42u);
    EXPECT_TRUE(after.flag);
    EXPECT_EQ(list(after.commands, after.command_count), list(before.commands, before.command_count));
    EXPECT_EQ(list(after.streams, after.stream_count), list(before.streams, before.stream_count));
    EXPECT_STREQ(after.device_info.text_1, "MK560-0001");
    EXPECT_FALSE(device_state_get_pending_shutdown(state.get()));
}

TEST_F(state_fixture, information_texts_skip_the_fifth_and_stay_bounded) {
    // Only starts the module: the report in entry is edited before it is handed to the state.
    start_with(FAKE_PLATMOD_PROFILE_LEGACY);
    // Both keys are filled to their full size with no terminator, to show that each copy stops at
    // its destination's size.
    memset(entry->data.device_info.property_key_0, 'x', sizeof entry->data.device_info.property_key_0);
    memset(entry->data.device_info.property_key_4, 'y', sizeof entry->data.device_info.property_key_4);
    device_state_connect(state.get(), entry.get());
    prp_type_device_info_t info;
    prp_type_device_info_internal_t internal;
    device_state_get_device_info(state.get(), &info, &internal);
    EXPECT_STREQ(info.text_1, "MK560-0001");
    EXPECT_STREQ(info.text_2, "Fake Model");
    EXPECT_STREQ(info.text_3, "GEN4");
    EXPECT_STREQ(info.text_4, "1.2.3");
    // text_5 comes from property_key_0, cut to 255 characters and terminated.
    EXPECT_EQ(std::string(info.text_5), std::string(255, 'x'));
    EXPECT_STREQ(info.text_6, "text-7");
    EXPECT_STREQ(info.text_9, "text-10");
    EXPECT_STREQ(internal.text_1, "key-3");
    // The internal text_2 comes from property_key_4, cut to 127 characters.
    EXPECT_EQ(std::string(internal.text_2), std::string(127, 'y'));
    const auto r = response();
    // The connect response carries the same texts as the information getter.
    EXPECT_STREQ(r.device_info.text_4, "1.2.3");
    EXPECT_STREQ(r.device_info_internal.text_1, "key-3");
}

TEST_F(state_fixture, reset_reports_shutdown_once_and_refuses_everything) {
    connect(FAKE_PLATMOD_PROFILE_LEGACY);
    EXPECT_TRUE(device_state_command_supported(state.get(), PRP_COMMAND_ENUM_CALIBRATION_START));
    EXPECT_FALSE(device_state_command_supported(state.get(), PRP_COMMAND_ENUM_FACE_ID_ENROLL));
    EXPECT_TRUE(device_state_property_set_supported(state.get(), PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_TRUE(device_state_property_get_supported(state.get(), PRP_PROPERTY_ENUM_FIELD_OF_USE));
    EXPECT_TRUE(device_state_property_enumeration_supported(state.get(), PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));

    // listen is preset false and shutdown true, so the check must write each output.
    bool listen = false;
    bool shutdown = true;
    device_state_check_states(state.get(), INVALID, &listen, &shutdown);
    EXPECT_TRUE(listen);
    EXPECT_FALSE(shutdown);

    // Reset stores the handle it is given, here INVALID, and clears the lists and texts.
    device_state_reset(state.get(), INVALID);
    EXPECT_EQ(device_state_get_device_handle(state.get()), INVALID);
    device_state_check_states(state.get(), INVALID, &listen, &shutdown);
    EXPECT_FALSE(listen);
    // The first check after the reset reports the pending shutdown and clears it, so the second
    // check returns false.
    EXPECT_TRUE(shutdown);
    device_state_check_states(state.get(), INVALID, &listen, &shutdown);
    EXPECT_FALSE(shutdown);

    // After the reset every query is refused, even for the service's own command and property.
    EXPECT_FALSE(device_state_command_supported(state.get(), PRP_COMMAND_ENUM_DEVICE_CONNECT));
    EXPECT_FALSE(device_state_property_get_supported(state.get(), PRP_PROPERTY_ENUM_FIELD_OF_USE));
    const auto r = response();
    EXPECT_EQ(r.command_count, 0);
    EXPECT_STREQ(r.device_info.text_1, "");
}

TEST_F(state_fixture, copy_leaves_the_build_version) {
    connect(FAKE_PLATMOD_PROFILE_LEGACY);
    // build_version is set before the copy to show that copy_state leaves this field alone.
    auto r = std::make_unique<prp_command_device_connect_response_t>();
    strcpy(r->build_version, "kept");
    device_state_copy_state(state.get(), r.get());
    EXPECT_STREQ(r->build_version, "kept");
    // With the legacy report, the copied flag is false.
    EXPECT_FALSE(r->flag);
}

TEST(device_state_names, enumeration_names_and_undefined_values) {
    EXPECT_STREQ(string_from_prp_stream_enum(PRP_STREAM_ENUM_GAZE_POINT), "PRP_STREAM_ENUM_GAZE_POINT");
    EXPECT_STREQ(string_from_prp_stream_enum(PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS),
                 "PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS");
    // The count values have names of their own.
    EXPECT_STREQ(string_from_prp_stream_enum(PRP_STREAMCOUNT), "PRP_STREAMCOUNT");
    // A value outside the enumeration gives an "Undefined" text with the value in hex, so 35
    // becomes 0x23.
    EXPECT_STREQ(string_from_prp_stream_enum(static_cast<prp_stream_enum_t>(35)), "Undefined prp stream (0x23).");
    EXPECT_STREQ(string_from_prp_property_enum(PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL),
                 "PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL");
    EXPECT_STREQ(string_from_prp_property_enum(PRP_PROPERTYCOUNT), "PRP_PROPERTYCOUNT");
    EXPECT_STREQ(string_from_prp_property_enum(static_cast<prp_property_enum_t>(26)),
                 "Undefined prp property (0x1a).");
}

}  // namespace
