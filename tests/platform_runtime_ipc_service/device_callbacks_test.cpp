// Device callbacks: platform-module records in, queued protocol messages out,
// with the cache's first-value rule, payload ownership and pool pressure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "device_callbacks.h"
#include "device_fixtures.h"

namespace {

// Fixture helpers on top of the device fixture: they fire a platform-module callback with the
// device as user data, then check both the message it queued and the loss counter it bumps when
// the pool has no fill message to give.
struct pris_callbacks : device_fixture_t {
    // Property notifications queue only once their property has a value.
    void prime_cache() {
        // Starts at 1, so enumerator 0 is skipped and every value from 1 up to PRP_PROPERTYCOUNT -
        // 1 is marked initialized. Without this, the first notification for each property would be
        // cached and not queued, and expect_one would see zero messages.
        for (uint32_t p = 1; p < PRP_PROPERTYCOUNT; ++p) {
            property_cache_set_initialized(&device->property_cache, static_cast<prp_property_enum_t>(p), true);
        }
    }

    // Runs fire, expects exactly one queued message and hands it to check.
    // Then fires again with no fill message left: the drop is counted once,
    // against what the message was for.
    void expect_one(const std::function<void()>& fire, const std::function<void(const prp_message_t&)>& check,
                    const std::string& row) {
        // First run with a normal pool: exactly one message must come out, and it must carry no
        // client handle, since callbacks are not answers to a request.
        fire();
        ASSERT_EQ(queued(), 1) << row;
        client_message_t entry = next_queued();
        ASSERT_NE(entry.message, nullptr);
        EXPECT_TRUE(pris_handle_is_none(entry.handle)) << row;
        check(*entry.message);
        // The loss key is taken from the message while the entry still holds it, before release
        // hands the message back.
        const int key = loss_key_of(*entry.message);
        release(&entry);

        // Takes fill messages until acquire returns false, so the second fire finds the pool empty
        // for callbacks. The messages are kept in held so they can be returned at the end.
        std::vector<client_message_t> held;
        for (client_message_t m; message_pool_acquire_fill_message(&device->pool, &m);) held.push_back(m);
        // A full snapshot, compared as a whole vector afterwards, proves that exactly one key
        // moved by exactly one and that no other counter changed.
        const std::vector<uint64_t> before = dropped_by_key();
        fire();
        std::vector<uint64_t> expected = before;
        // A negative key would index expected out of range, so the row stops here instead.
        ASSERT_GE(key, 0) << row;
        ++expected[key];
        EXPECT_EQ(dropped_by_key(), expected) << row;
        // A dropped sample must leave nothing in the queue.
        EXPECT_EQ(queued(), 0) << row;
        // Returns every held fill message so the next row starts with the pool as the fixture
        // built it.
        for (client_message_t& m : held) release(&m);
    }

    // Maps a message to the loss counter its drop is charged to. The subscription type is chosen
    // from the operation and then indexed by the property or stream enumerator. Any operation
    // other than a notification or a compound package is treated as a plain stream package.
    static int loss_key_of(const prp_message_t& m) {
        switch (m.operation) {
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
            return device_loss_index(SUBSCRIPTION_TYPE_PROPERTY, m.payload.property_notification.property);
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
            return device_loss_index(SUBSCRIPTION_TYPE_COMPOUND_STREAM, m.payload.compound_stream_package.stream);
        default: return device_loss_index(SUBSCRIPTION_TYPE_STREAM, m.payload.stream_package.stream);
        }
    }
    // Copies all DEVICE_LOSS_KEYS counters out of the device so two snapshots can be compared with
    // ==.
    std::vector<uint64_t> dropped_by_key() {
        return std::vector<uint64_t>(device->dropped, device->dropped + DEVICE_LOSS_KEYS);
    }
};

// Builds a per-eye record whose x, y and z are base, base + 1 and base + 2. For example, eye(2,
// 10) gives validity 2 and 10, 11, 12. expect_vec3 checks the same pattern on the output side.
platmod_eye_xyz_t eye(int32_t validity, float base) { return platmod_eye_xyz_t{validity, base, base + 1, base + 2}; }

// Checks the validity flag and all three components against the base + 0/1/2 pattern made by eye.
void expect_vec3(const prp_valid_vec3_t& v, bool valid, float base) {
    EXPECT_EQ(v.valid, valid);
    EXPECT_EQ(v.value[0], base);
    EXPECT_EQ(v.value[1], base + 1);
    EXPECT_EQ(v.value[2], base + 2);
}

// One table row: fire receives the device as an untyped pointer, the same way the callbacks
// receive their user data, and check inspects the single queued message.
struct row_t {
    const char* name;
    std::function<void(void*)> fire;
    std::function<void(const prp_message_t&)> check;
};

// Non-fatal checks on the operation and property, so a mismatch is reported and the value union is
// still returned for the row's own checks. pkg and cpkg below do the same for stream and compound
// stream packages.
const prp_property_union_t& note(const prp_message_t& m, prp_property_enum_t p) {
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
    EXPECT_EQ(m.payload.property_notification.property, p);
    return m.payload.property_notification.value;
}
const prp_stream_union_t& pkg(const prp_message_t& m, prp_stream_enum_t s) {
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    EXPECT_EQ(m.payload.stream_package.stream, s);
    return m.payload.stream_package.data;
}
const prp_compound_stream_union_t& cpkg(const prp_message_t& m, prp_compound_stream_enum_t s) {
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    EXPECT_EQ(m.payload.compound_stream_package.stream, s);
    return m.payload.compound_stream_package.data;
}

// The cache is primed first, so every row's first call already queues a message.
TEST_F(pris_callbacks, property_notifications) {
    prime_cache();
    const row_t rows[] = {
        {"display area",
         [](void* d) {
             // Each corner gets distinct numbers, so the check can tell whether the three corners
             // were swapped.
             platmod_display_area_t a{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
             display_area_changed_callback(&a, d);
         },
         [](const prp_message_t& m) {
             // One component from each of three corners is enough to catch a corner or axis
             // mix-up: top_left[0] = 1, top_right[1] = 5, bottom_left[2] = 9.
             const auto& v = note(m, PRP_PROPERTY_ENUM_DISPLAY_AREA).display_area;
             EXPECT_EQ(v.top_left[0], 1);
             EXPECT_EQ(v.top_right[1], 5);
             EXPECT_EQ(v.bottom_left[2], 9);
         }},
        {"device paused 1", [](void* d) { device_paused_changed_callback(1, d); },
         [](const prp_message_t& m) { EXPECT_TRUE(note(m, PRP_PROPERTY_ENUM_DEVICE_PAUSED).device_paused.value); }},
        {"device paused 2", [](void* d) { device_paused_changed_callback(2, d); },
         [](const prp_message_t& m) { EXPECT_FALSE(note(m, PRP_PROPERTY_ENUM_DEVICE_PAUSED).device_paused.value); }},
        {"calibration id", [](void* d) { calibration_id_callback(1234, d); },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_CALIBRATION_ID).calibration_id.value, 1234u); }},
        {"calibration active", [](void* d) { calibration_active_callback(1, d); },
         [](const prp_message_t& m) {
             EXPECT_TRUE(note(m, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE).calibration_active.value);
         }},
        {"power save active", [](void* d) { power_save_active_callback(1, d); },
         [](const prp_message_t& m) {
             EXPECT_TRUE(note(m, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE).power_save_active.value);
         }},
        {"exclusive mode", [](void* d) { exclusive_mode_callback(0, d); },
         [](const prp_message_t& m) { EXPECT_FALSE(note(m, PRP_PROPERTY_ENUM_EXCLUSIVE_MODE).exclusive_mode.value); }},
        {"frequency", [](void* d) { advanced_gaze_output_frequency_callback(250, d); },
         [](const prp_message_t& m) {
             // The integer 250 passed to the callback comes out as the float 250.0f.
             EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY).advanced_gaze_output_frequency.value,
                       250.0f);
         }},
        {"user presence 2",
         [](void* d) {
             // The raw status 2 leaves the callback as 3, so the status is translated, not copied.
             // The timestamp 777 passes through unchanged.
             platmod_stream_user_presence_t p{777, 2};
             user_presence_callback(&p, d);
         },
         [](const prp_message_t& m) {
             const auto& v = note(m, PRP_PROPERTY_ENUM_USER_PRESENCE).user_presence;
             EXPECT_EQ(v.timestamp_us, 777u);
             // The expected value 3 comes from the raw status 2 in the record above.
             EXPECT_EQ(v.value, 3u);
         }},
        {"face id state",
         [](void* d) {
             // The parameter 55 lands in values[0], and the state 3 comes out as 4 in values[1].
             platmod_face_id_parameters_t p{55};
             face_id_state_callback(3, &p, d);
         },
         [](const prp_message_t& m) {
             const auto& v = note(m, PRP_PROPERTY_ENUM_FACE_ID_STATE).face_id_state;
             EXPECT_EQ(v.values[0], 55u);
             EXPECT_EQ(v.values[1], 4u);
         }},
        {"face id state unknown",
         [](void* d) {
             // State 9 is not one the callback knows. It still queues, with values[1] set to 0.
             // The empty log checked at the end of this test shows that this case writes no log
             // line.
             platmod_face_id_parameters_t p{1};
             face_id_state_callback(9, &p, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_FACE_ID_STATE).face_id_state.values[1], 0u); }},
        {"face id parameters",
         [](void* d) {
             platmod_face_id_parameters_t p{66};
             face_id_parameters_callback(&p, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS).face_id_parameters.value, 66u);
         }},
        {"track box",
         [](void* d) {
             // Zero-initialized, with only the last corner set. Reading corners[7][2] == 9 checks
             // that the whole corner array is copied through to the far end.
             platmod_track_box_t b{};
             b.corners[7] = {7, 8, 9};
             track_box_combined_gaze_callback(&b, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE).track_box_combined_gaze.corners[7][2], 9.0f);
         }},
        {"enabled eye 0", [](void* d) { enabled_eye_callback(PLATMOD_ENABLED_EYE_LEFT, d); },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_ENABLED_EYE).enabled_eye.value, 1u); }},
        {"enabled eye 1", [](void* d) { enabled_eye_callback(PLATMOD_ENABLED_EYE_RIGHT, d); },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_ENABLED_EYE).enabled_eye.value, 2u); }},
        {"enabled eye 2", [](void* d) { enabled_eye_callback(PLATMOD_ENABLED_EYE_BOTH, d); },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_ENABLED_EYE).enabled_eye.value, 0u); }},
        {"field of use",
         [](void* d) { field_of_use_callback(static_cast<device_t*>(d), static_cast<prp_field_of_use_t>(2)); },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_FIELD_OF_USE).field_of_use, 2u); }},
        {"display id",
         [](void* d) {
             // The doubled backslash in the literal is a single backslash character. The test
             // checks that it survives the copy as it stands.
             platmod_display_id_t id{};
             snprintf(id.text, sizeof id.text, "DISPLAY\\1");
             display_id_callback(&id, d);
         },
         [](const prp_message_t& m) {
             EXPECT_STREQ(note(m, PRP_PROPERTY_ENUM_DISPLAY_ID).display_id.value, "DISPLAY\\1");
         }},
        {"display id unterminated",
         [](void* d) {
             // Fills the whole buffer with no terminator.
             platmod_display_id_t id;
             memset(id.text, 'D', sizeof id.text);
             display_id_callback(&id, d);
         },
         [](const prp_message_t& m) {
             // The result is exactly 255 'D' characters followed by a terminator. So the copy
             // stops at 255 characters and terminates the string even when the source has no
             // terminator.
             EXPECT_EQ(std::string(note(m, PRP_PROPERTY_ENUM_DISPLAY_ID).display_id.value), std::string(255, 'D'));
         }},
        {"presence",
         [](void* d) {
             // Unlike user presence, status 2 here comes out unchanged as 2.
             platmod_presence_t p{88, 2};
             presence_callback(&p, d);
         },
         [](const prp_message_t& m) {
             const auto& v = note(m, PRP_PROPERTY_ENUM_PRESENCE).presence;
             EXPECT_EQ(v.timestamp_us, 88u);
             EXPECT_EQ(v.value, 2u);
         }},
        {"faults",
         [](void* d) {
             // Same rule as the display id: an unterminated buffer comes out as 511 characters
             // plus a terminator.
             platmod_faults_t f;
             memset(f.text, 'f', sizeof f.text);  // unterminated
             faults_callback(&f, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(std::string(note(m, PRP_PROPERTY_ENUM_FAULTS).faults.value), std::string(511, 'f'));
         }},
        {"warnings",
         [](void* d) {
             platmod_warnings_t w{};
             snprintf(w.text, sizeof w.text, "w1,w2");
             warnings_callback(&w, d);
         },
         [](const prp_message_t& m) { EXPECT_STREQ(note(m, PRP_PROPERTY_ENUM_WARNINGS).warnings.value, "w1,w2"); }},
        {"ambient light",
         [](void* d) {
             // Both the timestamp 99 and level 1 pass through unchanged.
             platmod_ambient_light_level_t a{99, 1};
             ambient_light_level_callback(&a, d);
         },
         [](const prp_message_t& m) {
             const auto& v = note(m, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL).ambient_light_level;
             EXPECT_EQ(v.timestamp_us, 99u);
             EXPECT_EQ(v.value, 1u);
         }},
    };
    // Each row runs twice inside expect_one: once with a normal pool and once with no fill message
    // left. The lambda binds the fixture's device to the row's fire.
    for (const row_t& row : rows) {
        expect_one([&] { row.fire(device.get()); }, row.check, row.name);
    }
    // Queuing the notifications signalled the sender's event.
    EXPECT_TRUE(send_event_signalled());
    // None of the rows, including the unknown face id state, wrote any log line.
    EXPECT_EQ(log.snapshot().size(), 0u);
}

// Each row's text is the exact warning fragment, quotes included. The first and fourth rows end
// with a space inside the quotes, and the second does not. Out-of-range inputs are replaced by a
// fixed value instead of being rejected.
TEST_F(pris_callbacks, unknown_states_substitute_and_warn) {
    prime_cache();
    const struct {
        const char* text;
        std::function<void(void*)> fire;
        std::function<void(const prp_message_t&)> check;
    } rows[] = {
        {"\"Received unknown presence status \"",
         [](void* d) {
             // User presence status 7 is replaced by 1.
             platmod_stream_user_presence_t p{1, 7};
             user_presence_callback(&p, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_USER_PRESENCE).user_presence.value, 1u); }},
        {"\"Received unknown presence status\"",
         [](void* d) {
             // Presence status 3 is replaced by 0, not by the 1 that user presence uses.
             platmod_presence_t p{1, 3};
             presence_callback(&p, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_PRESENCE).presence.value, 0u); }},
        {"\"Received unknown ambient light level status\"",
         [](void* d) {
             // Ambient light level -1 is replaced by 0.
             platmod_ambient_light_level_t a{1, -1};
             ambient_light_level_callback(&a, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL).ambient_light_level.value, 0u);
         }},
        {"\"Received unknown wearable foveated tracking state \"",
         [](void* d) {
             // Tracking state 5 becomes 0 in value_1. The separate value 9 still reaches value_2,
             // so only the unknown field is substituted.
             platmod_stream_wearable_foveated_gaze_t f{};
             f.tracking_state = 5;
             f.value = 9;
             wearable_foveated_callback(&f, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_WEARABLE_FOVEATED).wearable_foveated;
             EXPECT_EQ(v.value_1, 0u);
             EXPECT_EQ(v.value_2, 9u);
         }},
        {"\"Received unknown diagnostics image type\"",
         [](void* d) {
             // Image type 3 gives an image_trailer of 0. Compare type 2 in stream_packages, which
             // gives 3.
             platmod_stream_diagnostics_image_t i{};
             i.image_type = 3;
             diagnostics_image_callback(&i, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(pkg(m, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE).diagnostics_image.image_trailer, 0u);
         }},
    };
    for (const auto& row : rows) {
        expect_one([&] { row.fire(device.get()); }, row.check, row.text);
        // Expected once per row across both runs made by expect_one. The check runs after both, so
        // the run that found no fill message logged no second warning.
        EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_WARNING, row.text), 1u) << row.text;
    }
}

// Streams are not gated by the property cache, so this test does not prime it.
TEST_F(pris_callbacks, stream_packages) {
    const row_t rows[] = {
        {"gaze point validity 2",
         [](void* d) {
             // Validity 2 means invalid for gaze points. The position is still copied.
             platmod_stream_gaze_point_t g{10, 2, 0.25f, 0.75f};
             gaze_point_callback(&g, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_GAZE_POINT).gaze_point;
             EXPECT_EQ(v.timestamp_us, 10u);
             EXPECT_FALSE(v.valid);
             EXPECT_EQ(v.position[0], 0.25f);
             EXPECT_EQ(v.position[1], 0.75f);
         }},
        {"responsive gaze point",
         [](void* d) {
             // Validity 1 means valid.
             platmod_stream_gaze_point_t g{11, 1, 0.5f, 0.5f};
             responsive_gaze_point_callback(&g, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT).gaze_point;
             EXPECT_EQ(v.timestamp_us, 11u);
             EXPECT_TRUE(v.valid);
         }},
        {"gaze origin",
         [](void* d) {
             // Gaze origin uses the same rule per eye: 1 is valid and 2 is invalid.
             platmod_stream_gaze_origin_t g{12, eye(1, 1), eye(2, 10)};
             gaze_origin_callback(&g, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_GAZE_ORIGIN).eye_positions;
             EXPECT_EQ(v.timestamp_us, 12u);
             expect_vec3(v.left, true, 1);
             expect_vec3(v.right, false, 10);
         }},
        {"eye position normalized",
         [](void* d) {
             // Validity 0 is invalid and 1 is valid.
             platmod_stream_eye_position_normalized_t g{13, eye(0, 3), eye(1, 4)};
             eye_position_normalized_callback(&g, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED).eye_positions;
             expect_vec3(v.left, false, 3);
             expect_vec3(v.right, true, 4);
         }},
        {"entrance pupil validity 2",
         [](void* d) {
             // For the entrance pupil, validity 2 counts as valid and 0 as invalid, unlike gaze
             // origin, where 2 is invalid.
             platmod_stream_wearable_entrance_pupil_position_t g{14, eye(2, 5), eye(0, 6)};
             wearable_entrance_pupil_position_callback(&g, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION).eye_positions;
             expect_vec3(v.left, true, 5);
             expect_vec3(v.right, false, 6);
         }},
        {"advanced gaze",
         [](void* d) {
             // Left uses validity 1 in most places and right uses 2, so the checks can see the
             // per-eye validity rule inside one record.
             platmod_stream_advanced_gaze_t a{};
             a.timestamp_us = 15;
             // The sixth field, eye(1, 20), feeds scalar_1 with 20. Its other two components, 21
             // and 22, land in extra. The pupil validity 1 with 3.5 feeds pupil_diameter.
             a.left = {eye(1, 1), eye(2, 4), eye(1, 7), 0.1f, 0.2f, eye(1, 20), 1, 3.5f};
             a.right = {eye(2, 30), eye(1, 33), eye(0, 36), 0.3f, 0.4f, eye(2, 40), 2, 4.5f};
             advanced_gaze_callback(&a, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_ADVANCED_GAZE).advanced_gaze;
             EXPECT_EQ(v.timestamp_us, 15u);
             expect_vec3(v.left.gaze_origin_user, true, 1);
             expect_vec3(v.left.gaze_origin_trackbox, false, 4);
             expect_vec3(v.left.gaze_point_user, true, 7);
             EXPECT_EQ(v.left.gaze_point_display[1], 0.2f);
             EXPECT_TRUE(v.left.scalar_1.valid);
             EXPECT_EQ(v.left.scalar_1.value, 20.0f);
             float y, z;
             // extra holds the raw bits of the floats, so they are read back with memcpy rather
             // than converted.
             memcpy(&y, &v.left.extra[0], sizeof y);
             memcpy(&z, &v.left.extra[1], sizeof z);
             EXPECT_EQ(y, 21.0f);
             EXPECT_EQ(z, 22.0f);
             EXPECT_TRUE(v.left.pupil_diameter.valid);
             EXPECT_EQ(v.left.pupil_diameter.value, 3.5f);
             expect_vec3(v.right.gaze_origin_user, false, 30);
             // Validity 2 on the right eye clears both scalar_1 and pupil_diameter.
             EXPECT_FALSE(v.right.scalar_1.valid);
             EXPECT_FALSE(v.right.pupil_diameter.valid);
         }},
        {"head pose position invalid",
         [](void* d) {
             // Position validity 0: the position comes out as zeros even though 5, 6, 7 were
             // supplied. The rotation validities {1, 2, 0} give only the first axis as valid, and
             // the rotation values are copied regardless.
             platmod_stream_head_pose_t h{16, 0, {5, 6, 7}, {1, 2, 0}, {0.1f, 0.2f, 0.3f}};
             head_pose_callback(&h, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_HEADPOSE).head_pose;
             EXPECT_EQ(v.timestamp_us, 16u);
             EXPECT_FALSE(v.position_valid);
             EXPECT_EQ(v.position[0], 0.0f);
             EXPECT_EQ(v.position[1], 0.0f);
             EXPECT_EQ(v.position[2], 0.0f);
             EXPECT_TRUE(v.rotation_valid[0]);
             EXPECT_FALSE(v.rotation_valid[1]);
             EXPECT_FALSE(v.rotation_valid[2]);
             EXPECT_EQ(v.rotation[2], 0.3f);
         }},
        {"head pose position valid",
         [](void* d) {
             // Position validity 1: the supplied position is copied as is.
             platmod_stream_head_pose_t h{17, 1, {5, 6, 7}, {1, 1, 1}, {0.1f, 0.2f, 0.3f}};
             head_pose_callback(&h, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_HEADPOSE).head_pose;
             EXPECT_TRUE(v.position_valid);
             EXPECT_EQ(v.position[2], 7.0f);
         }},
        {"low frequency head position",
         [](void* d) {
             // Validity 1 is valid for the low-frequency head position.
             platmod_stream_head_position_t h{18, 1, {1, 2, 3}};
             low_frequency_head_position_callback(&h, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION).low_frequency_head;
             EXPECT_EQ(v.timestamp_us, 18u);
             expect_vec3(v.sample, true, 1);
         }},
        {"low frequency head rotation",
         [](void* d) {
             // Validity 2 is invalid for the low-frequency head rotation. The sample is still
             // copied.
             platmod_stream_head_rotation_t h{19, 2, {4, 5, 6}};
             low_frequency_head_rotation_callback(&h, d);
         },
         [](const prp_message_t& m) {
             expect_vec3(pkg(m, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION).low_frequency_head.sample, false, 4);
         }},
        {"absolute eye openness",
         [](void* d) {
             // Left validity 1 is valid and right validity 2 is invalid. Both openness values are
             // copied either way.
             platmod_stream_absolute_eye_openness_t a{20, 1, 0.5f, 2, 0.25f};
             absolute_eye_openness_callback(&a, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS).absolute_eye_openness;
             EXPECT_TRUE(v.left.valid);
             EXPECT_EQ(v.left.value, 0.5f);
             EXPECT_FALSE(v.right.valid);
             EXPECT_EQ(v.right.value, 0.25f);
         }},
        {"proximity",
         [](void* d) {
             platmod_stream_proximity_data_collection_t p{21, {1, 2, 3}};
             proximity_data_collection_callback(&p, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION).proximity_data_collection;
             EXPECT_EQ(v.timestamp_us, 21u);
             EXPECT_EQ(v.values[2], 3u);
         }},
        {"multiple faces above capacity",
         [](void* d) {
             // Allocated on the heap with make_unique, which value-initializes the record, so only
             // the faces set below are non-zero.
             auto f = std::make_unique<platmod_stream_multiple_faces_t>();
             f->timestamp_us = 22;
             f->validity = 1;
             // A face count of 1000 is capped at 64 in the message.
             f->face_count = 1000;
             f->faces[0] = {{1, 2, 3, 4}, 5, 2};
             // The last face kept, index 63, has box {6, 7, 8, 9}, value 10 and state 7. The check
             // shows that state 7 becomes 0 while face 0's state 2 passes through.
             f->faces[63] = {{6, 7, 8, 9}, 10, 7};
             multiple_faces_callback(f.get(), d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_MULTIPLE_FACES).multiple_faces;
             EXPECT_TRUE(v.valid);
             EXPECT_EQ(v.face_count, 64);
             float box;
             // The face row stores the float's bits, so the box component is read back with
             // memcpy.
             memcpy(&box, &v.faces[63][3], sizeof box);
             EXPECT_EQ(box, 9.0f);
             EXPECT_EQ(v.faces[63][4], 10u);
             EXPECT_EQ(v.faces[63][5], 0u);
             EXPECT_EQ(v.faces[0][5], 2u);
         }},
        {"wearable foveated",
         [](void* d) {
             // Tracking state 2 is a known state and passes through unchanged as value_1.
             platmod_stream_wearable_foveated_gaze_t f{23, 2, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 10};
             wearable_foveated_callback(&f, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_WEARABLE_FOVEATED).wearable_foveated;
             EXPECT_EQ(v.value_1, 2u);
             EXPECT_EQ(v.vector_3[2], 9.0f);
             EXPECT_EQ(v.value_2, 10u);
         }},
        {"diagnostics image type 2 without pixels",
         [](void* d) {
             // Value-initialized, with no pixels pointer, so image_data must stay null.
             platmod_stream_diagnostics_image_t i{};
             i.timestamp_us = 24;
             i.bits_per_pixel = 8;
             i.spare_bits_per_pixel = 4;
             // A region count of 9 is cut to 4 in the message. Region 3's value 77 is still inside
             // the kept range.
             i.region_count = 9;
             i.regions[3].values[6] = 77;
             // Image type 2 becomes an image_trailer of 3.
             i.image_type = 2;
             diagnostics_image_callback(&i, d);
         },
         [](const prp_message_t& m) {
             const auto& v = pkg(m, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE).diagnostics_image;
             EXPECT_EQ(v.image_info, 8u);
             EXPECT_EQ(v.image_extra, 4u);
             EXPECT_EQ(v.region_count, 4);
             EXPECT_EQ(v.regions[3][6], 77u);
             EXPECT_EQ(v.image_trailer, 3u);
             EXPECT_EQ(v.image_data, nullptr);
         }},
    };
    // Same double-run check as for the properties, without priming the cache.
    for (const row_t& row : rows) {
        expect_one([&] { row.fire(device.get()); }, row.check, row.name);
    }
}

// The wearable record as the platform module lays out its 256 bytes.
struct wearable_bytes_t {
    int64_t timestamp_us;
    uint32_t header[2];
    // The per-eye block, laid out once for left and once for right, in the order the module writes
    // it.
    struct {
        platmod_eye_xyz_t origin, direction;
        platmod_valid_value_t pupil, openness;
        platmod_valid_xy_t position, spare;
    } left, right;
    platmod_eye_xyz_t combined_origin, combined_direction;
    platmod_valid_value_t extra;
    // Ten slots. count is checked against this size, and the test shows that 11 is rejected.
    uint32_t improvements[10];
    int32_t count;
    int32_t validity_1, validity_2;
};

TEST_F(pris_callbacks, compound_packages) {
    wearable_bytes_t w{};
    w.timestamp_us = 30;
    w.header[0] = 7;
    w.header[1] = 8;
    w.left.origin = eye(1, 1);
    // Validity 2 makes scalar_2 invalid but keeps its value 0.5.
    w.left.openness = {2, 0.5f};
    w.right.position = {1, 0.25f, 0.75f};
    w.combined_direction = eye(1, 50);
    w.extra = {1, 9.5f};
    // The three improvements 0, 4 and 7 come out as 1, 5 and 0, so each entry is translated and 7
    // falls to 0.
    w.improvements[0] = 0;
    w.improvements[1] = 4;
    w.improvements[2] = 7;
    w.count = 3;
    // validity_1 = 1 sets flag_1, and validity_2 = 2 leaves flag_2 false.
    w.validity_1 = 1;
    w.validity_2 = 2;
    platmod_compound_stream_wearable_t record{};
    // The callback reads the module's raw byte record, so the struct is copied into it byte for
    // byte.
    memcpy(record.bytes, &w, sizeof w);
    expect_one([&] { wearable_callback(&record, device.get()); },
               [](const prp_message_t& m) {
                   const auto& v = cpkg(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE).wearable;
                   EXPECT_EQ(v.timestamp_us, 30u);
                   EXPECT_EQ(v.header[1], 8u);
                   expect_vec3(v.left.vector_1, true, 1);
                   EXPECT_FALSE(v.left.scalar_2.valid);
                   EXPECT_EQ(v.left.scalar_2.value, 0.5f);
                   EXPECT_TRUE(v.right.point_1.valid);
                   EXPECT_EQ(v.right.point_1.value[1], 0.75f);
                   expect_vec3(v.combined_2, true, 50);
                   EXPECT_EQ(v.extra_count, 3);
                   EXPECT_EQ(v.extra_values[0], 1u);
                   EXPECT_EQ(v.extra_values[1], 5u);
                   EXPECT_EQ(v.extra_values[2], 0u);
                   EXPECT_TRUE(v.extra_scalar.valid);
                   EXPECT_EQ(v.extra_scalar.value, 9.5f);
                   EXPECT_TRUE(v.flag_1);
                   EXPECT_FALSE(v.flag_2);
               },
               "wearable");

    // A count above the 10 improvement slots rejects the whole record.
    w.count = 11;
    memcpy(record.bytes, &w, sizeof w);
    // An unchanged free count shows the rejected record leaves the pool as it was, with nothing
    // held and nothing queued.
    const int32_t free_before = message_pool_free_count(&device->pool);
    wearable_callback(&record, device.get());
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(message_pool_free_count(&device->pool), free_before);
    EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_WARNING, "No of tracking improvements are bigger than the array size"), 1u);

    // eye(1, 1) is valid and eye(2, 2) is invalid, the same rule as gaze origin.
    platmod_compound_stream_user_position_guide_t guide{31, eye(1, 1), eye(2, 2)};
    expect_one([&] { user_position_guide_callback(&guide, device.get()); },
               [](const prp_message_t& m) {
                   const auto& v = cpkg(m, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ).user_position_guide;
                   expect_vec3(v.left, true, 1);
                   expect_vec3(v.right, false, 2);
               },
               "user position guide");

    platmod_compound_stream_wearable_consumer_t consumer{};
    consumer.timestamp_us = 32;
    // The two vectors per eye feed section_1 and section_2 (validity 1 is valid, 0 and 2 are
    // invalid). The two trailing integers feed flags_1 and flags_2, where 5 and 2 are true and 0
    // is false.
    consumer.left = {{1, 1, 2}, {2, 3, 4}, 5, 0};
    consumer.right = {{0, 5, 6}, {1, 7, 8}, 0, 2};
    consumer.combined_1 = eye(1, 10);
    consumer.combined_scalar = {1, 4.0f};
    // validity_1 = 2 clears flags_3[0], and validity_2 = 1 sets flags_3[1].
    consumer.validity_1 = 2;
    consumer.validity_2 = 1;
    expect_one([&] { wearable_consumer_callback(&consumer, device.get()); },
               [](const prp_message_t& m) {
                   const auto& v = cpkg(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER).wearable_consumer;
                   EXPECT_TRUE(v.section_1_left.valid);
                   EXPECT_FALSE(v.section_1_right.valid);
                   EXPECT_FALSE(v.section_2_left.valid);
                   EXPECT_EQ(v.section_2_right.value[1], 8.0f);
                   EXPECT_TRUE(v.flags_1[0]);
                   EXPECT_FALSE(v.flags_1[1]);
                   EXPECT_FALSE(v.flags_2[0]);
                   EXPECT_TRUE(v.flags_2[1]);
                   expect_vec3(v.combined_1, true, 10);
                   EXPECT_EQ(v.combined_scalar.value, 4.0f);
                   EXPECT_FALSE(v.flags_3[0]);
                   EXPECT_TRUE(v.flags_3[1]);
               },
               "wearable consumer");

    platmod_compound_stream_wearable_advanced_t advanced{};
    advanced.timestamp_us = 33;
    // Per eye: vector_1, vector_2, scalar, point_1, point_2 and two flag sources. Left point_2 has
    // validity 2 and so is invalid. Left flags are 3 then 0, giving true and false.
    advanced.left = {eye(1, 1), eye(0, 4), {1, 2.5f}, {1, 1, 2}, {2, 3, 4}, 3, 0};
    // Right: eye(2, 10) is invalid, point_2 with validity 1 is valid, and the second flag source 1
    // sets flags[1].
    advanced.right = {eye(2, 10), eye(1, 14), {0, 3.5f}, {0, 5, 6}, {1, 7, 8}, 0, 1};
    advanced.combined_2 = eye(1, 20);
    // validity_2 stays 0 from value-initialization, so flags[1] is false.
    advanced.validity_1 = 1;
    expect_one([&] { wearable_advanced_callback(&advanced, device.get()); },
               [](const prp_message_t& m) {
                   const auto& v = cpkg(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED).wearable_advanced;
                   EXPECT_EQ(v.timestamp_us, 33u);
                   expect_vec3(v.left.vector_1, true, 1);
                   expect_vec3(v.left.vector_2, false, 4);
                   EXPECT_TRUE(v.left.scalar.valid);
                   EXPECT_FALSE(v.left.point_2.valid);
                   EXPECT_TRUE(v.left.flags[0]);
                   EXPECT_FALSE(v.left.flags[1]);
                   expect_vec3(v.right.vector_1, false, 10);
                   EXPECT_TRUE(v.right.point_2.valid);
                   EXPECT_TRUE(v.right.flags[1]);
                   expect_vec3(v.combined_2, true, 20);
                   EXPECT_TRUE(v.flags[0]);
                   EXPECT_FALSE(v.flags[1]);
               },
               "wearable advanced");
}

// Without prime_cache, the property starts uninitialized.
TEST_F(pris_callbacks, first_value_is_cached_not_queued) {
    platmod_display_area_t first{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    // The first value only marks the property initialized in the cache: nothing is queued and the
    // pool is still full.
    display_area_changed_callback(&first, device.get());
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE);
    EXPECT_TRUE(property_cache_get_initialized(&device->property_cache, PRP_PROPERTY_ENUM_DISPLAY_AREA));

    platmod_display_area_t second{{4, 4, 4}, {5, 5, 5}, {6, 6, 6}};
    // Once initialized, the next value queues a notification carrying the new data.
    expect_one([&] { display_area_changed_callback(&second, device.get()); },
               [](const prp_message_t& m) {
                   EXPECT_EQ(note(m, PRP_PROPERTY_ENUM_DISPLAY_AREA).display_area.bottom_left[2], 6.0f);
               },
               "second display area");
}

// copies is how many allocations one message owns: the limited image has two payload pointers, and
// the device log has one text per entry, counting the null one.
TEST_F(pris_callbacks, payloads_belong_to_the_message_until_release) {
    // Only the first three bytes are non-zero. The other 297 are zero, and memcmp still checks all
    // 300.
    const uint8_t bytes[300] = {1, 2, 3};
    platmod_stream_custom_t custom{5, sizeof bytes, bytes};
    platmod_stream_image_collection_t collection{};
    // 50 regions and 70 LED entries come out as 10 and 64, so both counts are capped in the
    // message.
    collection.region_count = 50;
    collection.led_entry_count = 70;
    collection.payload_size = sizeof bytes;
    collection.payload = bytes;
    platmod_stream_camera_image_t camera{40, {1, 2, 3, 4}, sizeof bytes, bytes};
    platmod_stream_wearable_image_t wearable_image{41, 1, 2, 3, {}, sizeof bytes, bytes};
    platmod_stream_wearable_limited_image_t limited{42, 1, {2, 3}, sizeof bytes, bytes, {4, 5}, 10, bytes};
    platmod_stream_diagnostics_image_t diagnostics{};
    diagnostics.image_size = sizeof bytes;
    diagnostics.pixels = bytes;
    // Heap-allocated and value-initialized, so entries not set below stay zeroed.
    auto group = std::make_unique<platmod_stream_device_log_group_t>();
    group->entry_count = 3;
    group->entries[0] = {1, "first"};
    // A null text is still copied, as an empty string, and still costs an allocation.
    group->entries[1] = {2, nullptr};
    group->entries[2] = {3, "third"};

    const struct {
        const char* name;
        std::function<void()> fire;
        size_t copies;
    } rows[] = {
        {"custom", [&] { custom_callback(&custom, device.get()); }, 1},
        {"image collection", [&] { image_collection_callback(&collection, device.get()); }, 1},
        {"primary camera", [&] { primary_camera_image_callback(&camera, device.get()); }, 1},
        {"secondary camera", [&] { secondary_camera_image_callback(&camera, device.get()); }, 1},
        {"wearable image", [&] { wearable_image_callback(&wearable_image, device.get()); }, 1},
        {"wearable diagnostics image", [&] { wearable_diagnostics_image_callback(&wearable_image, device.get()); }, 1},
        {"wearable limited image", [&] { wearable_limited_image_callback(&limited, device.get()); }, 2},
        {"diagnostics image", [&] { diagnostics_image_callback(&diagnostics, device.get()); }, 1},
        {"device log", [&] { device_log_callback(group.get(), device.get()); }, 3},
    };
    for (const auto& row : rows) {
        // Baselines per row, so each row is judged by its own allocation and free deltas.
        const size_t live_before = allocator.live();
        const size_t frees_before = allocator.counting.frees;
        row.fire();
        ASSERT_EQ(queued(), 1) << row.name;
        // While the message sits in the queue, its copies are live, so a payload is owned by the
        // message and not borrowed from the caller's record.
        EXPECT_EQ(allocator.live(), live_before + row.copies) << row.name;
        client_message_t entry = next_queued();
        const prp_stream_union_t& data = entry.message->payload.stream_package.data;
        if (std::string(row.name) == "custom") {
            // A different pointer with equal contents shows the custom payload was copied, not
            // aliased.
            EXPECT_NE(data.custom.data, bytes);
            EXPECT_EQ(memcmp(data.custom.data, bytes, sizeof bytes), 0);
            EXPECT_EQ(data.custom.custom_stream_id, 5u);
        } else if (std::string(row.name) == "image collection") {
            EXPECT_EQ(data.image_collection.region_count, 10);
            EXPECT_EQ(data.image_collection.item_count, 64);
        } else if (std::string(row.name) == "device log") {
            EXPECT_EQ(data.device_log.entry_count, 3);
            EXPECT_STREQ(data.device_log.entries[0].text, "first");
            EXPECT_STREQ(data.device_log.entries[1].text, "");
            EXPECT_EQ(data.device_log.entries[2].stamp, 3u);
        }
        // Releasing the message frees exactly the copies it owned, bringing the live count back to
        // the baseline.
        release(&entry);
        EXPECT_EQ(allocator.live(), live_before) << row.name;
        EXPECT_EQ(allocator.counting.frees, frees_before + row.copies) << row.name;
    }
    // No row freed a pointer the allocator did not hand out.
    EXPECT_EQ(allocator.counting.bad_frees, 0u);

    // 150 entries are claimed, but the writes use i % 100, so only the first 100 slots are filled.
    // The message caps entry_count at 100.
    group->entry_count = 150;
    for (int i = 0; i < 150; ++i) group->entries[i % 100] = {static_cast<uint64_t>(i), "x"};
    device_log_callback(group.get(), device.get());
    client_message_t entry = next_queued();
    ASSERT_NE(entry.message, nullptr);
    EXPECT_EQ(entry.message->payload.stream_package.data.device_log.entry_count, 100);
    release(&entry);
}

TEST_F(pris_callbacks, failing_allocation_drops_the_sample) {
    const uint8_t bytes[64] = {};
    platmod_stream_custom_t custom{5, sizeof bytes, bytes};
    platmod_stream_camera_image_t camera{40, {1, 2, 3, 4}, sizeof bytes, bytes};
    const struct {
        const char* name;
        std::function<void()> fire;
        const char* text;
    } rows[] = {
        {"custom", [&] { custom_callback(&custom, device.get()); }, "\"MEMORY ALLOCATION FAILED\""},
        {"primary camera", [&] { primary_camera_image_callback(&camera, device.get()); },
         "\"MEMORY ALLOCATION FAILED \""},
    };
    // Every allocation is refused. Each row then must drop its sample, give its pool message back
    // and log one error.
    allocator.refuse = [](size_t) { return true; };
    for (const auto& row : rows) {
        row.fire();
        EXPECT_EQ(queued(), 0) << row.name;
        EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE) << row.name;
        // The two rows expect different texts: the camera row's text has a trailing space inside
        // the quotes.
        EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_ERROR, row.text), 1u) << row.name;
        // Clearing the log keeps the next row's count from seeing this row's line.
        log.lines.clear();
    }

    // The third text fails: the two copied are freed when the message goes back.
    auto group = std::make_unique<platmod_stream_device_log_group_t>();
    group->entry_count = 5;
    for (int i = 0; i < 5; ++i) group->entries[i] = {static_cast<uint64_t>(i), "entry"};
    int allowed = 2;
    // allowed-- <= 0 is false for the first two calls (2, then 1) and true from the third call on
    // (0). So the first two texts are copied and the third is refused.
    allocator.refuse = [&allowed](size_t) { return allowed-- <= 0; };
    device_log_callback(group.get(), device.get());
    EXPECT_EQ(queued(), 0);
    // Only the two successful allocations are counted. Both are freed when the failed message is
    // released, leaving nothing live.
    EXPECT_EQ(allocator.counting.allocations, 2u);
    EXPECT_EQ(allocator.counting.frees, 2u);
    EXPECT_EQ(allocator.live(), 0u);
    // The error names the string-duplicating helper as the place of failure.
    EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_ERROR, "\"MEMORY ALLOCATION FAILED \" in function \"str_dup_pris_malloc\""), 1u);
}

TEST_F(pris_callbacks, reserve_is_left_to_requests_and_drops_are_counted) {
    std::vector<client_message_t> held(MESSAGE_POOL_SIZE - MESSAGE_POOL_FILL_RESERVE);
    for (auto& entry : held) ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &entry));
    platmod_stream_gaze_point_t gaze{1, 1, 0, 0};
    // Custom stream id 1 with a zero-length payload, so the drop happens without any allocation
    // being involved.
    platmod_stream_custom_t custom{1, 0, nullptr};
    gaze_point_callback(&gaze, device.get());
    gaze_point_callback(&gaze, device.get());
    custom_callback(&custom, device.get());
    EXPECT_EQ(queued(), 0);
    // Counted for the sender to report, not logged one by one.
    EXPECT_EQ(device_dropped_packages(device.get(), SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), 2u);
    // Custom drops are keyed by the custom stream id, here 1, under their own subscription type.
    EXPECT_EQ(device_dropped_packages(device.get(), SUBSCRIPTION_TYPE_CUSTOM_STREAM, 1), 1u);
    // Drops under pool pressure raise counters only and write no log line.
    EXPECT_EQ(log.count_containing("Failed to allocate message"), 0u);
    client_message_t request{};
    EXPECT_TRUE(message_pool_acquire_client_message(&device->pool, &request));
    // Returns the request and every held message, so the pool is whole again when the fixture
    // tears down.
    release(&request);
    for (auto& entry : held) release(&entry);
}

// An empty payload is sent as no data, whatever the allocator makes of 0 bytes.
TEST_F(pris_callbacks, empty_payloads_copy_nothing) {
    // Zero-size requests are refused. If either callback asked for 0 bytes, it would fail and log,
    // which the last two checks rule out.
    allocator.refuse = [](size_t size) { return size == 0; };
    const uint8_t bytes[1] = {1};
    platmod_stream_custom_t custom{3, 0, bytes};
    // Value-initialized, so payload_size is 0 even though the payload pointer is not null.
    auto collection = std::make_unique<platmod_stream_image_collection_t>();
    collection->payload = bytes;
    custom_callback(&custom, device.get());
    image_collection_callback(collection.get(), device.get());
    ASSERT_EQ(queued(), 2);
    for (int i = 0; i < 2; ++i) {
        client_message_t entry = next_queued();
        // The custom message was fired first and is read first, so the queue is drained in the
        // order the callbacks ran.
        EXPECT_EQ(i == 0 ? entry.message->payload.stream_package.data.custom.data
                         : entry.message->payload.stream_package.data.image_collection.image_data,
                  nullptr);
        release(&entry);
    }
    EXPECT_EQ(allocator.counting.allocations, 0u);
    EXPECT_EQ(log.count_containing("MEMORY ALLOCATION FAILED"), 0u);
}

TEST_F(pris_callbacks, a_null_device_does_nothing) {
    platmod_stream_gaze_point_t gaze{1, 1, 0, 0};
    // A null user pointer gives no message from either a stream or a property callback, and no
    // crash.
    gaze_point_callback(&gaze, nullptr);
    enabled_eye_callback(PLATMOD_ENABLED_EYE_LEFT, nullptr);
    EXPECT_EQ(queued(), 0);
}

// Records emitted by the module's own thread while the test drains the ring.
TEST_F(pris_callbacks, emitted_from_a_pumping_thread) {
    // Registers the real callback with the fake module, using the device as user data, the same
    // way the service does.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_point_callback, device.get()),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_platmod_subscription("stream_gaze_point").user_data, device.get());
    // Incremented on each emit, so the timestamps the emitter sends strictly increase.
    std::atomic<int64_t> stamp{0};
    fake_platmod_start_emitter(
        [&stamp] {
            platmod_stream_gaze_point_t gaze{++stamp, 1, 0.5f, 0.5f};
            fake_platmod_emit<platmod_stream_gaze_point_callback_t>("stream_gaze_point", &gaze);
        },
        1000);
    int64_t last = 0;
    int received = 0;
    // The deadline bounds the loop, so a stalled emitter makes the test fail instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received < 20 && std::chrono::steady_clock::now() < deadline) {
        // Waits for the sender's event, then drains whatever is queued. Messages that arrive
        // without a signal are still drained after the wait times out.
        sif_simp_event_timedwait(pris->subscription_sender.send_event, 0, 100'000);
        client_message_t entry;
        while ((entry = next_queued()).message != nullptr) {
            const auto stamp_us = static_cast<int64_t>(entry.message->payload.stream_package.data.gaze_point.timestamp_us);
            // Strictly increasing timestamps show that samples made on the module's thread leave
            // the queue in emission order, with none repeated.
            EXPECT_GT(stamp_us, last);
            last = stamp_us;
            ++received;
            release(&entry);
        }
    }
    // Stops the emitter before the end of the test, because its lambda captures stamp by
    // reference.
    fake_platmod_stop_emitter();
    EXPECT_GE(received, 20);
}

}  // namespace
