// Every payload layout through the writer and the reader at protocol versions
// 0 to 3 and the latest, with the defaults that readers fill for older
// blocks; clamped counts; content without an encoding; references that reach
// outside the payload.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "prp.h"
#include "prp_wire.h"
#include "recording_log.h"

namespace {

// The newest protocol version. The round-trip test treats any version above 3 as 3 when it picks
// defaults and block lengths, because block_lengths and at_version only distinguish versions 0 to
// 3.
constexpr int kLatest = PRP_PROTOCOL_VERSION_LATEST;

// Out-of-line data the messages point at. After a decode, a pointer into the
// encoded bytes is put back to the original once its bytes compare equal, so
// that whole records can be compared byte for byte.
const uint8_t kBlobA[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
// Five bytes, which is not a multiple of four, so the out-of-line copy needs padding. The padding
// test expects that padding to be zeros.
const uint8_t kBlobB[] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
// Device log entries point here. restore_pointers compares all its bytes, the terminating NUL
// included.
const char kTextA[] = "first log line";
// Its size is one byte, the NUL. An entry with this text still has a pointer that must come back
// inside the encoded bytes.
const char kTextB[] = "";
// Five 32-bit code units with the terminator, so 20 bytes are checked after a decode.
const char32_t kWideName[] = U"proc";
const char kPath[] = "/usr/bin/proc";

// Address and byte size of one piece of out-of-line data that a filled message may point to.
struct known_data {
    const void* data;
    size_t size;
};
// The table restore_pointers searches. Any 8-byte word of the original message equal to one of
// these addresses is treated as a pointer to that data.
const known_data kKnown[] = {{kBlobA, sizeof kBlobA}, {kBlobB, sizeof kBlobB}, {kTextA, sizeof kTextA},
                             {kTextB, sizeof kTextB}, {kWideName, sizeof kWideName}, {kPath, sizeof kPath}};

// Sets every field it is given to a value of its own.
struct filler {
    // Shared by all overloads and advanced once per scalar, so neighbouring fields get different
    // values and a field read from the wrong word shows up.
    uint32_t next = 1;

    // Sets both a high and a low byte: next 1 gives 0x01000001 and next 3 gives 0x03000003. A
    // field cut to 16 bits or read in the wrong byte order would not come back equal.
    void operator()(uint32_t& v) { v = 0x01000000u * (next & 0x7f) + next, ++next; }
    // Negative values -1, -2, ..., so a signed field read as unsigned or clamped to zero does not
    // decode equal.
    void operator()(int32_t& v) { v = -static_cast<int32_t>(next++); }
    // Gives 1.5, 2.5, and so on. Halves are exact in float, so the byte comparison after a round
    // trip holds.
    void operator()(float& v) { v = static_cast<float>(next++) + 0.5f; }
    // Odd counter values give true and even ones give false, so flags filled in a row alternate.
    void operator()(bool& v) { v = (next++ & 1) != 0; }
    // next 1 gives 0x0102030400000001. The two 32-bit halves differ, so halves written in swapped
    // order would not decode equal; the expected blocks put the high word first.
    void operator()(uint64_t& v) { v = 0x0102030400000000ull * next + next, ++next; }
    // Gives -1, -0.5, -1/3, and so on.
    void operator()(double& v) { v = -1.0 / static_cast<double>(next++); }
    // Cycles through lowercase letters starting at 'b' for next 1. It never produces a NUL, so a
    // filled text runs to exactly the length text() is given.
    void operator()(char& v) { v = static_cast<char>('a' + next++ % 26); }
    // The validity flag first, then the value, in member order.
    void operator()(prp_valid_value_t& v) { all(v.valid, v.value); }
    void operator()(prp_valid_vec2_t& v) { all(v.valid, v.value); }
    void operator()(prp_valid_vec3_t& v) { all(v.valid, v.value); }
    // Fills elements in order. For an array of arrays, T is itself an array, so the call recurses
    // row by row.
    template <typename T, size_t N>
    void operator()(T (&a)[N]) {
        for (T& x : a) (*this)(x);
    }
    // The comma fold calls the overloads strictly left to right, so the values follow the argument
    // order.
    template <typename... T>
    void all(T&... fields) {
        ((*this)(fields), ...);
    }
    // Fills only the first length characters and leaves the rest of the array as it was. A length
    // of 0 changes nothing.
    template <size_t N>
    void text(char (&t)[N], size_t length) {
        for (size_t i = 0; i < length; ++i) (*this)(t[i]);
    }
};

// Fills the union member of each handled stream number; other numbers leave the data as it is.
// Pointers go only to entries of kKnown, so restore_pointers can put them back after a decode.
// Counts are set by hand because they are not in the filler lists.
void fill_stream(filler& f, uint32_t stream, prp_stream_union_t& d) {
    switch (stream) {
    case 1:
        f(d.custom.custom_stream_id);
        d.custom.data = kBlobA;
        d.custom.data_size = sizeof kBlobA;
        break;
    case 2: {
        auto& r = d.head_pose;
        // Head pose fields in member order. The word test for stream 2 expects exactly this order
        // on the wire.
        f.all(r.timestamp_us, r.position_valid, r.position, r.rotation_valid, r.rotation);
        break;
    }
    case 3:
    case 29:
        f.all(d.gaze_point.timestamp_us, d.gaze_point.valid, d.gaze_point.position);
        break;
    case 4:
    case 5:
    case 27:
        f.all(d.eye_positions.timestamp_us, d.eye_positions.left, d.eye_positions.right);
        break;
    case 6: {
        auto& r = d.advanced_gaze;
        f(r.timestamp_us);
        // After each eye is filled, trackbox validity is forced to the opposite of user validity.
        // A version-0 reader copies user validity into it, so the expected message then differs
        // from the sent one, and later versions must carry the flag for the comparison to pass.
        for (auto* eye : {&r.left, &r.right}) {
            f.all(eye->gaze_origin_user, eye->gaze_origin_trackbox, eye->gaze_point_user, eye->gaze_point_display,
                  eye->scalar_1, eye->extra, eye->pupil_diameter);
            // The defaults of version 0 must show.
            eye->gaze_origin_trackbox.valid = !eye->gaze_origin_user.valid;
        }
        break;
    }
    case 7: {
        auto& r = d.image_collection;
        f.all(r.timestamp_us, r.header, r.regions, r.frame, r.items);
        // Ten regions, the most a reader keeps (see the twelve-region test), so every stored
        // region travels.
        r.region_count = 10;
        r.item_count = 64;
        r.image_data = kBlobB;
        r.image_size = sizeof kBlobB;
        break;
    }
    case 8:
    case 9:
        f.all(d.low_frequency_head.timestamp_us, d.low_frequency_head.sample);
        break;
    case 10:
        f.all(d.multiple_faces.timestamp_us, d.multiple_faces.valid, d.multiple_faces.faces);
        d.multiple_faces.face_count = 64;
        break;
    case 11: {
        auto& r = d.wearable_limited_image;
        f.all(r.timestamp_us, r.info_1, r.info_2, r.info_3);
        r.image_data = kBlobA;
        r.image_size = sizeof kBlobA;
        r.second_data = kBlobB;
        r.second_size = sizeof kBlobB;
        break;
    }
    case 19: {
        auto& r = d.wearable_foveated;
        f.all(r.timestamp_us, r.value_1, r.vector_1, r.vector_2, r.vector_3, r.value_2);
        break;
    }
    case 22: {
        auto& r = d.diagnostics_image;
        f.all(r.timestamp_us, r.image_info, r.image_extra, r.regions[0], r.regions[1], r.regions[2], r.image_trailer);
        // Three regions are filled and counted; the rest of the array keeps its initial contents.
        r.region_count = 3;
        r.image_data = kBlobA;
        r.image_size = sizeof kBlobA;
        break;
    }
    case 23:
    case 28:
        f.all(d.camera_image.timestamp_us, d.camera_image.image_info);
        d.camera_image.image_data = kBlobB;
        d.camera_image.image_size = sizeof kBlobB;
        break;
    case 26:
        f.all(d.proximity_data_collection.timestamp_us, d.proximity_data_collection.values);
        break;
    case 30:
    case 31: {
        auto& r = d.wearable_image;
        f.all(r.timestamp_us, r.image_info, r.image_extra, r.regions);
        // Four regions are counted, and the filler has set the whole regions array.
        r.region_count = 4;
        r.image_data = kBlobA;
        r.image_size = sizeof kBlobA;
        break;
    }
    case 32: {
        auto& r = d.device_log;
        // Three entries, with the middle one's text being the empty kTextB, so both a non-empty
        // and an empty string go out of line. Only the stamps come from the filler.
        r.entry_count = 3;
        for (int i = 0; i < 3; ++i) f(r.entries[i].stamp);
        r.entries[0].text = kTextA;
        r.entries[1].text = kTextB;
        r.entries[2].text = kTextA;
        break;
    }
    case 33:
        f.all(d.absolute_eye_openness.timestamp_us, d.absolute_eye_openness.left, d.absolute_eye_openness.right);
        break;
    }
}

// Fills the compound union member for compound streams 1 to 4, in the same order that the word
// tests expect on the wire.
void fill_compound(filler& f, uint32_t stream, prp_compound_stream_union_t& d) {
    switch (stream) {
    case 1: {
        auto& r = d.wearable;
        f.all(r.timestamp_us, r.header);
        for (auto* eye : {&r.left, &r.right}) {
            f.all(eye->vector_1, eye->vector_2, eye->scalar_1, eye->scalar_2, eye->point_1, eye->point_2);
        }
        f.all(r.combined_1, r.combined_2, r.extra_values, r.extra_scalar);
        // Ten extra values and both flags set. Readers below versions 2 and 3 clear these, so
        // at_version must reproduce that for the comparison to pass.
        r.extra_count = 10;
        r.flag_1 = true;
        r.flag_2 = true;
        break;
    }
    case 2:
        f.all(d.user_position_guide.timestamp_us, d.user_position_guide.left, d.user_position_guide.right);
        break;
    case 3: {
        auto& r = d.wearable_consumer;
        f.all(r.timestamp_us, r.section_1_left, r.section_1_right, r.flags_1, r.section_2_left, r.section_2_right,
              r.flags_2, r.combined_1, r.combined_2, r.combined_scalar, r.flags_3);
        break;
    }
    case 4: {
        auto& r = d.wearable_advanced;
        f(r.timestamp_us);
        for (auto* eye : {&r.left, &r.right}) {
            f.all(eye->vector_1, eye->vector_2, eye->scalar, eye->point_1, eye->point_2, eye->flags);
        }
        f.all(r.combined_1, r.combined_2, r.combined_scalar, r.flags);
        break;
    }
    }
}

// Fills the property union member for each property number, with several numbers sharing one
// member as grouped in the cases. Property 0 and unhandled numbers leave the value as it is.
void fill_property(filler& f, uint32_t property, prp_property_union_t& v) {
    switch (property) {
    case 1: f.all(v.display_area.top_left, v.display_area.top_right, v.display_area.bottom_left); break;
    // Only the bool is set. The word test for property 2 expects it as a single word, 1.
    case 2: case 3: case 4: case 5: case 7: v.power_save_active.value = true; break;
    case 6: case 9: case 14: case 16: case 17: f(v.calibration_id.value); break;
    // The writer cuts this text at 255 characters (see the padding test), so 255 is the longest
    // that travels whole.
    case 8: case 18: f.text(v.device_name.value, 255); break;
    case 10: f(v.lens_configuration.values); break;
    case 11: case 20: case 24: f.all(v.presence.timestamp_us, v.presence.value); break;
    case 12: {
        auto& h = v.hardware_configuration;
        // Two units. The first has a list of 64 entries, the most the writer keeps (65 is clamped
        // to 64); the second has three.
        h.unit_count = 2;
        for (int i = 0; i < 2; ++i) {
            auto& u = h.units[i];
            f.all(u.ids, u.values_a, u.values_b, u.values_c, u.values_d, u.ids_2, u.values_e);
            u.list_count = i == 0 ? 64 : 3;
            for (int j = 0; j < u.list_count; ++j) f(u.list[j]);
        }
        h.item_count = 40;
        f.all(h.items, h.value);
        break;
    }
    case 13: f(v.face_id_state.values); break;
    case 15: f(v.track_box_combined_gaze.corners); break;
    case 19: {
        auto& s = v.calibration_stimulus_points;
        // 32 points, the count the writer clamps to, so every point travels.
        s.count = 32;
        for (auto& p : s.points) f.all(p.position, p.value_1, p.point_1, p.value_2, p.point_2);
        break;
    }
    case 21: case 22: f.text(v.faults.value, 511); break;
    case 23: f(v.lens_configuration_extended.values); break;
    }
}

// Fills the request union member for each command number. The long case list names the commands
// whose request is filled through custom_stream_id alone.
void fill_request(filler& f, uint32_t command, prp_command_request_union_t& r) {
    switch (command) {
    case 1: {
        auto& c = r.device_connect;
        f.all(c.connection_id, c.client_version, c.process_id);
        c.process_path = kPath;
        c.process_path_size = sizeof kPath;
        c.process_name = kWideName;
        c.process_name_size = sizeof kWideName;
        // A non-zero field of use, so the version-0 expectation, where it is reset to its zero
        // value, differs from what was sent.
        c.field_of_use = PRP_FIELD_OF_USE_2;
        break;
    }
    case 2:
        f(r.custom.custom_id);
        r.custom.data = kBlobB;
        r.custom.data_size = sizeof kBlobB;
        break;
    case 3: case 4: case 5: case 6: case 7: case 8: case 23: case 24: case 26: case 27: case 32:
        f(r.custom_stream_id);
        break;
    case 11: case 13: f.all(r.calibration_collect_data_2d.x, r.calibration_collect_data_2d.y); break;
    case 12: case 14:
        f.all(r.calibration_collect_data_3d.x, r.calibration_collect_data_3d.y, r.calibration_collect_data_3d.z);
        break;
    // A blob given as pointer then size, in the member order of the aggregate.
    case 18: r.calibration_apply = {kBlobA, sizeof kBlobA}; break;
    case 28: case 29: {
        auto& p = r.calibration_collect_data_per_eye_2d;
        f.all(p.eye, p.x, p.y);
        break;
    }
    case 31: f(r.force_frame_sequence.values); break;
    }
}

// Fills the response union member for each command. The connect response gets lists that name each
// stream and command value once, and compound lists of 0, 8, 16, 24 and 32 components.
void fill_response(filler& f, uint32_t command, prp_command_response_union_t& r) {
    switch (command) {
    case 1: {
        auto& c = r.device_connect;
        f.text(c.build_version, 255);
        c.flag = true;
        // 25 entries per property list, PRP_PROPERTYCOUNT being 25 as the property_25 unencodable
        // case shows.
        c.property_get_count = c.property_set_count = c.property_notify_count = c.property_enumerate_count = 25;
        for (uint32_t p = 0; p < 25; ++p) {
            c.property_get[p] = c.property_notify[p] = static_cast<prp_property_enum_t>(p);
            c.property_set[p] = static_cast<prp_property_enum_t>(24 - p);
            // Values 0 to 9 repeated, so the enumerate list holds duplicates, which the round trip
            // expects to keep.
            c.property_enumerate[p] = static_cast<prp_property_enum_t>(p % 10);
        }
        // 34 streams in reverse, 33 down to 0, so each stream value appears once (PRP_STREAMCOUNT
        // is 34).
        c.stream_count = 34;
        for (uint32_t s = 0; s < 34; ++s) c.streams[s] = static_cast<prp_stream_enum_t>(33 - s);
        // The 33 command values 0 to 32, in order.
        c.command_count = 33;
        for (uint32_t k = 0; k < 33; ++k) c.commands[k] = static_cast<prp_command_enum_t>(k);
        c.compound_count = 5;
        // Compound entry k lists 8k components: 0, 8, 16, 24 and 32.
        for (uint32_t k = 0; k < 5; ++k) {
            c.compound_streams[k].stream = static_cast<prp_compound_stream_enum_t>(4 - k);
            c.compound_streams[k].component_count = static_cast<int32_t>(k * 8);
            for (uint32_t j = 0; j < k * 8; ++j) c.compound_streams[k].components[j] = static_cast<prp_stream_enum_t>(j);
        }
        auto& i = c.device_info;
        // Texts of differing lengths, including 0 and 1, so empty and one-character strings are
        // covered in the device info.
        f.text(i.text_1, 255), f.text(i.text_2, 1), f.text(i.text_3, 20), f.text(i.text_4, 0), f.text(i.text_5, 7);
        f.text(i.text_6, 127), f.text(i.text_7, 3), f.text(i.text_8, 0), f.text(i.text_9, 9);
        f.text(c.device_info_internal.text_1, 127), f.text(c.device_info_internal.text_2, 5);
        f(c.platform_values);
        break;
    }
    case 2:
        f(r.custom.custom_id);
        r.custom.data = kBlobA;
        r.custom.data_size = sizeof kBlobA;
        break;
    case 3: case 4: case 6: case 7: case 8: case 23: case 24: case 27: case 28: case 30:
        f(r.value);
        break;
    case 5:
        r.property_notifications_start.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
        // Case 8 of fill_property fills device_name, the member that matches the property set
        // above.
        fill_property(f, 8, r.property_notifications_start.value);
        break;
    case 17: r.calibration_retrieve = {kBlobB, sizeof kBlobB}; break;
    case 21: {
        auto& d = r.diagnostic_images_retrieve;
        // 32 images, each with a 9-character name and kBlobA, except the fourth, which carries no
        // data.
        d.count = 32;
        for (auto& image : d.images) {
            f.text(image.name, 9);
            image.data = kBlobA;
            image.data_size = sizeof kBlobA;
        }
        // A null pointer with size zero is not in kKnown, so restore_pointers leaves it alone. The
        // decoded entry must be null as well, just as a blob with a zero word decodes to no data.
        d.images[3].data = nullptr;
        d.images[3].data_size = 0;
        break;
    }
    case 22: f(r.timestamp_get.timestamp_us); break;
    case 25: {
        // Two logs with names of 255 and 4 characters and different blobs.
        auto& l = r.logs_retrieve;
        l.count = 2;
        f.text(l.logs[0].name, 255);
        l.logs[0].data = kBlobA;
        l.logs[0].data_size = sizeof kBlobA;
        f.text(l.logs[1].name, 4);
        l.logs[1].data = kBlobB;
        l.logs[1].data_size = sizeof kBlobB;
        break;
    }
    }
}

// One row of the round-trip table.
struct layout_case {
    // Also used as the gtest parameter name, so it holds only letters, digits and underscores.
    std::string name;
    // Builds the full message on top of a freshly initialised one.
    std::function<void(prp_message_t&)> fill;
    // What a reader gets when the writer or the reader is at this version.
    std::function<void(prp_message_t&, int)> at_version;
    std::vector<uint32_t> block_lengths;  // per version 0..3 of the package's data block
};

// For layouts that are the same at every version, so readers fill in no defaults.
void no_defaults(prp_message_t&, int) {}

// Builds every round-trip case. Each fill creates its own filler starting at 1, so every call,
// including the corpus writer's, produces the same values.
std::vector<layout_case> layout_cases() {
    std::vector<layout_case> cases;
    for (uint32_t stream = 0; stream < PRP_STREAMCOUNT; ++stream) {
        // Stream numbers left out of the round trip; 14 appears among the unencodable cases.
        if ((stream >= 12 && stream <= 18) || stream == 20 || stream == 21 || stream == 24 || stream == 25) continue;
        layout_case c{"stream_" + std::to_string(stream),
                      [stream](prp_message_t& m) {
                          filler f;
                          m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
                          m.payload.stream_package.stream = static_cast<prp_stream_enum_t>(stream);
                          fill_stream(f, stream, m.payload.stream_package.data);
                      },
                      no_defaults,
                      {}};
        if (stream == 6) {
            // The version-0 block is two words shorter. It lacks the trackbox validity flags,
            // words 41 and 42, which the older-block test reads.
            c.block_lengths = {164, 172, 172, 172};
            c.at_version = [](prp_message_t& m, int version) {
                if (version >= 1) return;
                for (auto* eye : {&m.payload.stream_package.data.advanced_gaze.left,
                                  &m.payload.stream_package.data.advanced_gaze.right}) {
                    // Without words 41 and 42, the reader takes trackbox validity from user
                    // validity for each eye.
                    eye->gaze_origin_trackbox.valid = eye->gaze_origin_user.valid;
                }
            };
        }
        if (stream == 22) {
            // The version-0 block is three words shorter. Only elements 0, 3 and 4 of the first
            // region travel, with no region count and no image_extra.
            c.block_lengths = {40, 52, 52, 52};
            c.at_version = [](prp_message_t& m, int version) {
                if (version >= 1) return;
                auto& d = m.payload.stream_package.data.diagnostics_image;
                // With regions[0] = {r0 .. r6}, a version-0 reader gets {r0, 0, 0, r3, r4, 0, 0}.
                uint32_t first[7] = {d.regions[0][0], 0, 0, d.regions[0][3], d.regions[0][4], 0, 0};
                // The whole array is cleared first, so the other regions and any bytes between
                // them compare equal to the reader's zeros.
                std::memset(d.regions, 0, sizeof d.regions);
                std::memcpy(d.regions[0], first, sizeof first);
                d.region_count = 1;
                d.image_extra = 0;
            };
        }
        cases.push_back(c);
    }
    for (uint32_t stream = 0; stream < PRP_COMPOUNDSTREAMCOUNT; ++stream) {
        layout_case c{"compound_stream_" + std::to_string(stream),
                      [stream](prp_message_t& m) {
                          filler f;
                          m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
                          m.payload.compound_stream_package.stream = static_cast<prp_compound_stream_enum_t>(stream);
                          fill_compound(f, stream, m.payload.compound_stream_package.data);
                      },
                      no_defaults,
                      {}};
        if (stream == 1) {
            // Each version adds to the end of the block. Version 1 adds 24 bytes (point_2 of both
            // eyes, three words each), version 2 adds 16 (the extra-value array's count and
            // offset, and extra_scalar), and version 3 adds 8 (the two flags).
            c.block_lengths = {172, 196, 212, 220};
            c.at_version = [](prp_message_t& m, int version) {
                auto& w = m.payload.compound_stream_package.data.wearable;
                // Cleared bytewise, padding too: the messages are compared byte by byte.
                if (version < 1) {
                    std::memset(&w.left.point_2, 0, sizeof w.left.point_2);
                    std::memset(&w.right.point_2, 0, sizeof w.right.point_2);
                }
                if (version < 2) {
                    std::memset(w.extra_values, 0, sizeof w.extra_values);
                    w.extra_count = 0;
                    std::memset(&w.extra_scalar, 0, sizeof w.extra_scalar);
                }
                // The two version-3 flags read as false below version 3.
                if (version < 3) w.flag_1 = w.flag_2 = false;
            };
        }
        cases.push_back(c);
    }
    for (uint32_t property = 0; property < PRP_PROPERTYCOUNT; ++property) {
        // Every property number, including 0, for which fill_property sets nothing. A transaction
        // id and a non-zero status show that the header and the status word travel too.
        cases.push_back({"property_get_response_" + std::to_string(property),
                         [property](prp_message_t& m) {
                             filler f;
                             m.transaction_id = 0xfeedbeef;
                             m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
                             m.payload.property_get_response.status = PRP_ERROR_ENUM_NOT_AVAILABLE;
                             m.payload.property_get_response.property = static_cast<prp_property_enum_t>(property);
                             fill_property(f, property, m.payload.property_get_response.value);
                         },
                         no_defaults,
                         {}});
    }
    // Both operations are filled through property_notification with the hardware configuration,
    // the property with a nested unit array and lists.
    for (auto operation : {PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST}) {
        cases.push_back({"property_operation_" + std::to_string(operation),
                         [operation](prp_message_t& m) {
                             filler f;
                             m.operation = operation;
                             m.payload.property_notification.property = PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION;
                             fill_property(f, 12, m.payload.property_notification.value);
                         },
                         no_defaults,
                         {}});
    }
    for (auto operation : {PRP_OPERATION_ENUM_INVALID_OPERATION, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST,
                           PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST}) {
        cases.push_back({"property_request_" + std::to_string(operation),
                         [operation](prp_message_t& m) {
                             m.operation = operation;
                             // A property number outside the enum. The round trip expects it back
                             // unchanged, so these operations carry the number as it is.
                             m.payload.property_get_request.property = static_cast<prp_property_enum_t>(0xabcdef);
                         },
                         no_defaults,
                         {}});
    }
    cases.push_back({"property_set_response",
                     [](prp_message_t& m) {
                         m.operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
                         m.payload.property_set_response = {PRP_ERROR_ENUM_UNAUTHORIZED, PRP_PROPERTY_ENUM_FAULTS};
                     },
                     no_defaults,
                     {}});
    // Property 0 with a count of three and its values left as they are, and property 9 with values
    // 30, 60 and 90.
    for (uint32_t property : {0u, 9u}) {
        cases.push_back({"enumeration_response_" + std::to_string(property),
                         [property](prp_message_t& m) {
                             m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
                             auto& e = m.payload.property_enumeration_response;
                             e.property = static_cast<prp_property_enum_t>(property);
                             e.count = 3;
                             if (property == 9) {
                                 for (int i = 0; i < 3; ++i) e.values[i].advanced_gaze_output_frequency = 30.0f * (i + 1);
                             }
                         },
                         no_defaults,
                         {}});
    }
    for (uint32_t command = 0; command < PRP_COMMANDCOUNT; ++command) {
        // Commands 19 and 20 are left out; 19 is among the unencodable cases.
        if (command == 19 || command == 20) continue;
        layout_case request{"command_request_" + std::to_string(command),
                            [command](prp_message_t& m) {
                                filler f;
                                m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
                                m.payload.command_request.command = static_cast<prp_command_enum_t>(command);
                                fill_request(f, command, m.payload.command_request.request);
                            },
                            no_defaults,
                            {}};
        if (command == 1) {
            request.at_version = [](prp_message_t& m, int version) {
                // Version 0 carries no field of use, so readers leave its zero value.
                if (version < 1) m.payload.command_request.request.device_connect.field_of_use = {};
            };
        }
        cases.push_back(request);
        layout_case response{"command_response_" + std::to_string(command),
                             [command](prp_message_t& m) {
                                 filler f;
                                 m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
                                 m.payload.command_response.status = PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED;
                                 m.payload.command_response.command = static_cast<prp_command_enum_t>(command);
                                 fill_response(f, command, m.payload.command_response.response);
                             },
                             no_defaults,
                             {}};
        if (command == 1) {
            response.at_version = [](prp_message_t& m, int version) {
                // The version-0 block of 152 bytes (see the connect-response test) ends before
                // text_6 of the device info, so text_6 to text_9 stay empty when either side is at
                // version 0.
                if (version >= 1) return;
                auto& i = m.payload.command_response.response.device_connect.device_info;
                i.text_6[0] = i.text_7[0] = i.text_8[0] = i.text_9[0] = 0;
                std::memset(i.text_6, 0, 4 * sizeof i.text_6);
            };
        }
        cases.push_back(response);
    }
    return cases;
}

// Puts every pointer into the encoded bytes back to the known data it copies.
void restore_pointers(const prp_message_t& original, prp_message_t& decoded, const std::vector<uint8_t>& bytes) {
    // Views both messages as raw bytes, so pointers are found without knowing the union layout.
    auto* o = reinterpret_cast<const uint8_t*>(&original);
    auto* d = reinterpret_cast<uint8_t*>(&decoded);
    // Reads each 8-byte word of the original, at 8-byte offsets, as a pointer and looks it up in
    // kKnown.
    for (size_t at = 0; at + 8 <= sizeof original; at += 8) {
        const void* was;
        std::memcpy(&was, o + at, 8);
        for (const known_data& k : kKnown) {
            if (was != k.data) continue;
            const uint8_t* now;
            std::memcpy(&now, d + at, 8);
            // A failed ASSERT here leaves only this helper. The pointer then stays unrestored, and
            // the comparison afterwards reports it as a difference.
            ASSERT_NE(now, nullptr) << "pointer at byte " << at;
            // The decoded pointer must lie inside the encoded buffer with all k.size bytes in it,
            // so the reader hands out pointers into the bytes it was given.
            ASSERT_TRUE(now >= bytes.data() && now + k.size <= bytes.data() + bytes.size()) << "at byte " << at;
            EXPECT_EQ(std::memcmp(now, k.data, k.size), 0) << "at byte " << at;
            // Writes the original address back, so the byte comparison sees equal pointers.
            std::memcpy(d + at, &was, 8);
        }
    }
}

// Compares every byte, padding included, and returns "" when the messages match. Otherwise it
// names the offset and both bytes of the first mismatch.
std::string first_difference(const prp_message_t& a, const prp_message_t& b) {
    auto* x = reinterpret_cast<const uint8_t*>(&a);
    auto* y = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < sizeof a; ++i) {
        if (x[i] != y[i]) {
            return "first difference at byte " + std::to_string(i) + " of the message: expected " +
                   std::to_string(x[i]) + ", decoded " + std::to_string(y[i]);
        }
    }
    return "";
}

// Parameterised by layout_case. The recording log collects whatever the codec logs during the
// whole test.
class Layouts : public testing::TestWithParam<layout_case> {
protected:
    recording_log log;

    // Encodes into a 64 KiB buffer and trims it to the bytes written. A failing write is only
    // reported, and the test goes on with whatever was written.
    std::vector<uint8_t> encode(const prp_message_t& m, int version) {
        std::vector<uint8_t> buffer(1 << 16);
        size_t written = 0;
        EXPECT_EQ(prp_serialize_version(version, &m, buffer.size(), buffer.data(), &written, log.setup()),
                  PRP_ERROR_NO_ERROR);
        buffer.resize(written);
        return buffer;
    }
};

// For each version, three writer and reader pairs are run: encode, check the data block length,
// decode, compare with the version's expected defaults, and re-encode at the lower version.
TEST_P(Layouts, EveryFieldTravelsAndOlderVersionsGetTheirDefaults) {
    const layout_case& c = GetParam();
    auto message = std::make_unique<prp_message_t>();
    // Initialised first, so fields that the fill does not set hold their initial values on both
    // sides.
    prp_init_message(message.get());
    c.fill(*message);

    // kLatest is listed beside 3 so the newest version runs even when it is above 3. For kLatest,
    // all three pairs are latest to latest.
    for (int version : {0, 1, 2, 3, kLatest}) {
        int reduced = version > 3 ? 3 : version;
        // A copy with this version's defaults applied. The same expectation holds for all three
        // pairs, because each pair has this version on its lower side.
        auto expected = std::make_unique<prp_message_t>(*message);
        c.at_version(*expected, reduced);
        // An old writer to an old and to a new reader; a new writer to an old reader.
        const struct {
            int writer, reader;
        } pairs[] = {{version, version}, {version, kLatest}, {kLatest, version}};
        for (auto [writer, reader] : pairs) {
            SCOPED_TRACE("writer " + std::to_string(writer) + ", reader " + std::to_string(reader));
            std::vector<uint8_t> bytes = encode(*message, writer);
            // Only layouts with versioned lengths check their data block's length word, looked up
            // at the writer's version.
            if (!c.block_lengths.empty()) {
                uint32_t length;
                std::memcpy(&length, &bytes[40], 4);  // behind the header and operation blocks
                EXPECT_EQ(length, c.block_lengths[writer > 3 ? 3 : writer]);
            }
            auto decoded = std::make_unique<prp_message_t>();
            size_t consumed = 0;
            ASSERT_EQ(prp_deserialize_version(reader, bytes.data(), bytes.size(), decoded.get(), &consumed,
                                              log.setup()),
                      PRP_ERROR_NO_ERROR);
            // The reader must consume exactly the bytes the writer produced.
            EXPECT_EQ(consumed, bytes.size());
            // Pointers go back to the original addresses before the byte comparison, since the
            // expected message still holds those addresses.
            restore_pointers(*message, *decoded, bytes);
            EXPECT_EQ(first_difference(*expected, *decoded), "");
            // What one side did not know is lost; the rest encodes as before.
            int common = writer < reader ? writer : reader;
            EXPECT_EQ(hex_string(encode(*decoded, common)), hex_string(encode(*message, common)));
        }
    }
    // No round trip in any version pair may log anything.
    EXPECT_TRUE(log.snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(All, Layouts, testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return info.param.name; });

// Decodes hand-built bytes at the latest version.
prp_error_t decode(const std::vector<uint8_t>& bytes, prp_message_t* message) {
    // A log of its own that is thrown away, so these tests check only the returned error.
    recording_log log;
    size_t consumed = 0;
    return prp_deserialize(bytes.data(), bytes.size(), message, &consumed, log.setup());
}

TEST(LayoutEdges, TwelveRegionsOnTheWireKeepTheFirstTen) {
    prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    w.block({PRP_STREAM_ENUM_IMAGE_COLLECTION});
    // A 19-word data block of zeros, so the item count and every other field read as zero. block()
    // returns where the block starts, which is used to patch its words.
    size_t at = w.block(std::vector<uint32_t>(19, 0));
    std::vector<uint32_t> regions;
    for (uint32_t i = 0; i < 12 * 9; ++i) regions.push_back(i);
    // Word at+9 holds the region count and at+10 the offset that out_words returns. The 108 values
    // 0 to 107 make twelve regions of nine words each.
    w.words[at + 9] = 12;
    w.words[at + 10] = w.out_words(regions);
    auto m = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(w.finish(), m.get()), PRP_ERROR_NO_ERROR);
    const auto& c = m->payload.stream_package.data.image_collection;
    EXPECT_EQ(c.region_count, 10);
    // The last kept region is region 9, whose word 8 is 9*9+8 = 89. So regions are read in order,
    // nine words apiece, and regions 10 and 11 are dropped.
    EXPECT_EQ(c.regions[9][8], 9u * 9 + 8);
    EXPECT_EQ(c.item_count, 0);
}

TEST(LayoutEdges, ConnectResponseDropsListEntriesWithoutAMeaning) {
    prp_wire w(1, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    w.block({0, PRP_COMMAND_ENUM_DEVICE_CONNECT});
    size_t at = w.block(std::vector<uint32_t>(37, 0));  // the 152 bytes of version 0
    // One empty string shared by the text words at+1 and at+17 to at+23, so only the lists matter.
    uint32_t empty = w.text("");
    w.words[at + 1] = empty;
    for (size_t word = 17; word <= 23; ++word) w.words[at + word] = empty;
    // Property get list 25 and 24. 25 is PRP_PROPERTYCOUNT and is dropped, so the count falls to 1
    // and holds 24.
    w.words[at + 3] = 2;
    w.words[at + 4] = w.out_words({25, 24});
    // Stream list 3, 40 and 6. 40 is beyond the 34 stream values and is dropped, leaving 3 and 6.
    w.words[at + 11] = 3;
    w.words[at + 12] = w.out_words({3, 40, 6});
    // Component list 33 and 34. 34 is PRP_STREAMCOUNT and is dropped, leaving one component.
    uint32_t components = w.out_words({33, 34});
    w.words[at + 15] = 3;
    // Three compound entries of stream, component count and component offset: 1 with the two
    // components, 9 with none, and 4 with none. 9 is not below the 5 compound values, so it is
    // dropped.
    w.words[at + 16] = w.out_words({1, 2, components, 9, 0, 0, 4, 0, 0});
    auto m = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(w.finish(), m.get()), PRP_ERROR_NO_ERROR);
    const auto& c = m->payload.command_response.response.device_connect;
    EXPECT_EQ(c.property_get_count, 1);
    EXPECT_EQ(c.property_get[0], 24u);
    ASSERT_EQ(c.stream_count, 2);
    EXPECT_EQ(c.streams[0], 3u);
    EXPECT_EQ(c.streams[1], 6u);
    ASSERT_EQ(c.compound_count, 2);
    EXPECT_EQ(c.compound_streams[0].stream, 1u);
    ASSERT_EQ(c.compound_streams[0].component_count, 1);
    EXPECT_EQ(c.compound_streams[0].components[0], 33u);
    EXPECT_EQ(c.compound_streams[1].stream, 4u);
    EXPECT_EQ(c.compound_streams[1].component_count, 0);
}

TEST(LayoutEdges, EnumerationResponseKeepsThirtyTwoValuesAndWalksEveryBlock) {
    prp_wire w(1, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    // Count 40 in the operation block, then one block per value.
    w.block({0, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 40});
    for (int i = 0; i < 40; ++i) w.block({float_bits(float(i))});
    auto m = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(w.finish(), m.get()), PRP_ERROR_NO_ERROR);
    const auto& e = m->payload.property_enumeration_response;
    // Only 32 values are kept; value 31 is the last one.
    EXPECT_EQ(e.count, 32);
    EXPECT_EQ(e.values[31].advanced_gaze_output_frequency, 31.0f);

    // One block fewer than announced is malformed, even beyond the 32 kept.
    prp_wire short_one(1, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    short_one.block({0, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 40});
    for (int i = 0; i < 39; ++i) short_one.block({0});
    // m is reused here; only the returned error matters.
    EXPECT_EQ(decode(short_one.finish(), m.get()), PRP_ERROR_INVALID_DATA);
}

TEST(LayoutEdges, NegativeCountsReadAsZero) {
    prp_wire faces(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    // The data block words are the timestamp's high and low words, valid, then the face array's
    // count and offset.
    faces.block({PRP_STREAM_ENUM_MULTIPLE_FACES});
    faces.block({0, 5, 1, 0xffffffff, 0x10000});  // count -1 and an offset nothing is read from
    auto m = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(faces.finish(), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->payload.stream_package.data.multiple_faces.face_count, 0);
    // The valid word is still read although the count was negative.
    EXPECT_TRUE(m->payload.stream_package.data.multiple_faces.valid);

    prp_wire values(1, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    // A count word of 0x80000000, the most negative 32-bit value, also reads as zero.
    values.block({0, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 0x80000000});
    ASSERT_EQ(decode(values.finish(), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->payload.property_enumeration_response.count, 0);

    prp_wire points(1, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
    points.block({0, PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS});
    // A count word followed by 288 words of sevens, with the count word set to -3.
    std::vector<uint32_t> block(289, 7);
    block[0] = uint32_t(-3);
    points.block(block);
    ASSERT_EQ(decode(points.finish(), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->payload.property_get_response.value.calibration_stimulus_points.count, 0);
}

// The count word the writer puts at the given word of the message.
uint32_t written_word(const prp_message_t& m, size_t word) {
    recording_log log;
    std::vector<uint8_t> buffer(1 << 16);
    size_t written = 0;
    EXPECT_EQ(prp_serialize(&m, buffer.size(), buffer.data(), &written, log.setup()), PRP_ERROR_NO_ERROR);
    uint32_t value;
    // Word w is at byte 4*w, counted from the first byte of the frame.
    std::memcpy(&value, &buffer[4 * word], 4);
    return value;
}

TEST(LayoutEdges, WriterClampsCountsToTheCapacity) {
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m->payload.stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
    auto& c = m->payload.stream_package.data.image_collection;
    // Words: frame 3, header block 3, link, operation block 2, link; the stream block at 10.
    c.region_count = 12;
    c.item_count = -4;
    // Word 9 of the stream block is the region count (12 is written as 10), and word 16 is the
    // item count (-4 is written as 0).
    EXPECT_EQ(written_word(*m, 10 + 9), 10u);
    EXPECT_EQ(written_word(*m, 10 + 16), 0u);

    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
    m->payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    m->payload.property_enumeration_response.count = 33;
    // Word 10 is the count: frame 3, header 3, link, then the operation block's length, status and
    // property. 33 is clamped to 32.
    EXPECT_EQ(written_word(*m, 7 + 3), 32u);

    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
    m->payload.property_get_response.property = PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS;
    m->payload.property_get_response.value.calibration_stimulus_points.count = 40;
    // The operation block is length, status and property, then a link, so the value block starts
    // at word 11 and its word 1 is the count: 40 becomes 32 and -1 becomes 0.
    EXPECT_EQ(written_word(*m, 11 + 1), 32u);
    m->payload.property_get_response.value.calibration_stimulus_points.count = -1;
    EXPECT_EQ(written_word(*m, 11 + 1), 0u);

    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
    m->payload.property_get_response.property = PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION;
    m->payload.property_get_response.value.hardware_configuration.unit_count = 1;
    m->payload.property_get_response.value.hardware_configuration.units[0].list_count = 65;
    // The unit array lies behind the value block (6 words from word 11) and its link slot.
    EXPECT_EQ(written_word(*m, 11 + 6 + 1 + 42), 64u);
}

TEST(LayoutEdges, WriterPadsWithZerosAndCutsTextsAtTheirArray) {
    recording_log log;
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m->payload.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    // Custom id 0x77 with the five-byte blob.
    m->payload.stream_package.data.custom = {0x77, kBlobB, sizeof kBlobB};
    std::vector<uint8_t> buffer(256, 0xAA);
    size_t written = 0;
    ASSERT_EQ(prp_serialize(m.get(), buffer.size(), buffer.data(), &written, log.setup()), PRP_ERROR_NO_ERROR);
    buffer.resize(written);
    // Header block 12, 0, 1; link 4; operation block 8 with stream 1; link 4; a 16-byte data block
    // holding id 0x77, size 5 and offset 4; link slot 12; the five blob bytes plus three zero pad
    // bytes; terminator 0. The 0xAA fill would show any byte left unwritten.
    EXPECT_EQ(hex_string(buffer),
              hex_string(prp_wire::frame({12, 0, 1, 4, 8, 1, 4, 16, 0x77, 5, 4, 12, 0xD3C2B1A0, 0x000000E4, 0})));

    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    m->payload.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    // 256 'x' characters with no NUL. The writer sends 255 of them and a NUL.
    std::memset(m->payload.property_notification.value.device_name.value, 'x', 256);  // no NUL
    buffer.assign(1024, 0xAA);
    ASSERT_EQ(prp_serialize(m.get(), buffer.size(), buffer.data(), &written, log.setup()), PRP_ERROR_NO_ERROR);
    auto decoded = std::make_unique<prp_message_t>();
    size_t consumed = 0;
    ASSERT_EQ(prp_deserialize(buffer.data(), written, decoded.get(), &consumed, log.setup()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(decoded->payload.property_notification.value.device_name.value), std::string(255, 'x'));
    // 255 characters and the NUL, the pad byte zero, then the terminator.
    EXPECT_EQ(written, 12 + 12 + 4 + 8 + 4 + 8 + 4 + 256 + 4u);
}

TEST(LayoutEdges, DeviceLogEntryWithoutTextGoesAsEmptyString) {
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m->payload.stream_package.stream = PRP_STREAM_ENUM_DEVICE_LOG;
    m->payload.stream_package.data.device_log.entry_count = 1;
    // Stamp 42 with no text pointer.
    m->payload.stream_package.data.device_log.entries[0] = {42, nullptr};
    recording_log log;
    std::vector<uint8_t> buffer(256);
    size_t written = 0;
    ASSERT_EQ(prp_serialize(m.get(), buffer.size(), buffer.data(), &written, log.setup()), PRP_ERROR_NO_ERROR);
    buffer.resize(written);
    auto decoded = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(buffer, decoded.get()), PRP_ERROR_NO_ERROR);
    const auto& entry = decoded->payload.stream_package.data.device_log.entries[0];
    EXPECT_EQ(entry.stamp, 42u);
    // The reader gives a non-null pointer to an empty string, not a null pointer.
    ASSERT_NE(entry.text, nullptr);
    EXPECT_STREQ(entry.text, "");
}

// One row pairs content the writer rejects with that same content as payload words.
struct unencodable_case {
    const char* name;
    std::function<void(prp_message_t&)> fill;
    // The expected Function field of the single log line.
    const char* function;
    std::vector<uint32_t> payload;  // the same content on the wire
};

// The payloads follow the frame layout of the padding test: the header block 12, 0 and the
// operation, link words of 4, then the operation block holding the same number the fill sets.
const unencodable_case kUnencodable[] = {
    {"stream_14",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.payload.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS;
     },
     "serialize_stream_package", {12, 0, 1, 4, 8, 14, 4, 4, 4, 0}},
    {"stream_34",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.payload.stream_package.stream = PRP_STREAMCOUNT;
     },
     "serialize_stream_package", {12, 0, 1, 4, 8, 34, 4, 4, 4, 0}},
    {"compound_stream_5",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
         m.payload.compound_stream_package.stream = PRP_COMPOUNDSTREAMCOUNT;
     },
     "serialize_compound_stream_package", {12, 0, 11, 4, 8, 5, 4, 4, 4, 0}},
    {"property_25",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
         m.payload.property_get_response.property = PRP_PROPERTYCOUNT;
     },
     "serialize_property", {12, 0, 6, 4, 12, 0, 25, 4, 8, 0, 4, 0}},
    {"command_request_19",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.payload.command_request.command = static_cast<prp_command_enum_t>(19);
     },
     "serialize_command_request", {12, 0, 9, 4, 8, 19, 4, 4, 4, 0}},
    {"command_response_19",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.payload.command_response.command = static_cast<prp_command_enum_t>(19);
     },
     "serialize_command_response", {12, 0, 10, 4, 12, 0, 19, 4, 4, 4, 0}},
    {"command_request_33",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.payload.command_request.command = PRP_COMMANDCOUNT;
     },
     "serialize_command_request", {12, 0, 9, 4, 8, 33, 4, 4, 4, 0}},
    {"notification_start_response_for_property_25",
     [](prp_message_t& m) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.payload.command_response.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
         m.payload.command_response.response.property_notifications_start.property = PRP_PROPERTYCOUNT;
     },
     "serialize_property", {12, 0, 10, 4, 12, 0, 5, 4, 8, 25, 4, 4, 4, 0}},
    {"enumeration_response_for_property_5",
     [](prp_message_t& m) {
         // Property 5 has no enumerable form, so the writer fails in serialize_enumerable_property
         // even with a count of 0.
         m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
         m.payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_EXCLUSIVE_MODE;
     },
     "serialize_enumerable_property", {12, 0, 8, 4, 16, 0, 5, 0, 4, 0}},
    {"operation_12",
     [](prp_message_t& m) { m.operation = PRP_OPERATIONCOUNT; },
     "serialize_operation", {12, 0, 12, 4, 8, 0, 4, 0}},
};

class Unencodable : public testing::TestWithParam<unencodable_case> {};

TEST_P(Unencodable, WriterFailsInternalAndReaderInvalidData) {
    const unencodable_case& c = GetParam();
    recording_log log;
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    c.fill(*m);
    std::vector<uint8_t> buffer(4096);
    size_t written = 0;
    // The writer returns INTERNAL, and exactly one log line names the function that met the
    // content.
    EXPECT_EQ(prp_serialize(m.get(), buffer.size(), buffer.data(), &written, log.setup()), PRP_ERROR_INTERNAL);
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].meta("Function"), c.function);
    // The same content given as bytes must be rejected by the reader as INVALID_DATA.
    EXPECT_EQ(decode(prp_wire::frame(c.payload), m.get()), PRP_ERROR_INVALID_DATA);
}

INSTANTIATE_TEST_SUITE_P(Content, Unencodable, testing::ValuesIn(kUnencodable),
                         [](const auto& info) { return std::string(info.param.name); });

// A named builder for bytes whose reference reaches outside the payload.
struct outside_case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
};

// A custom stream package whose blob words are given.
std::vector<uint8_t> custom_blob(uint32_t size, uint32_t offset, size_t behind) {
    prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    w.block({PRP_STREAM_ENUM_CUSTOM});
    // Custom id 9, then the blob's size and offset. Offsets count from the link slot behind this
    // block, so offset 4 is the first byte after the slot.
    w.block({9, size, offset});
    // behind bytes of filler words, rounded down to whole words.
    w.out_words(std::vector<uint32_t>(behind / 4, 0x01010101));
    return w.finish();
}

// A device-name notification whose string offset is given.
std::vector<uint8_t> name_at(uint32_t offset, const std::vector<uint32_t>& behind) {
    prp_wire w(1, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
    w.block({PRP_PROPERTY_ENUM_DEVICE_NAME});
    // The text offset is the value block's only word, counted from the link slot like blob
    // offsets.
    w.block({offset});
    w.out_words(behind);
    return w.finish();
}

// blob_past_the_end asks for 13 bytes from offset 4, ending at 17, one past the 16 available. In
// the wrap case, 0xfffffff0 + 16 wraps to 0 in 32 bits. string_just_past_the_end starts at 12, the
// payload's end.
const outside_case kOutside[] = {
    // The link slot (4), 8 bytes, the terminator (4): a blob may end at 16.
    {"blob_past_the_end", [] { return custom_blob(13, 4, 8); }},
    {"blob_offset_wraps_32_bits", [] { return custom_blob(16, 0xfffffff0, 8); }},
    {"blob_of_four_gigabytes", [] { return custom_blob(0xffffffff, 4, 8); }},
    {"string_just_past_the_end", [] { return name_at(12, {0x64636261}); }},
    {"string_far_outside", [] { return name_at(0x80000000, {0x00636261}); }},
    {"array_count_past_the_end",
     [] {
         prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
         w.block({PRP_STREAM_ENUM_MULTIPLE_FACES});
         // Count 2 at offset 4, so the elements would start right after the link slot.
         w.block({0, 5, 1, 2, 4});
         w.out_words(std::vector<uint32_t>(10, 0));  // with the terminator one word short of two elements
         return w.finish();
     }},
    {"array_count_of_two_billion",
     [] {
         prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
         w.block({PRP_STREAM_ENUM_MULTIPLE_FACES});
         // A count of 0x7fffffff with no data behind the link slot.
         w.block({0, 5, 1, 0x7fffffff, 4});
         return w.finish();
     }},
    {"nested_array_past_the_end",
     [] {
         prp_wire w(1, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
         w.block({PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION});
         // Hardware configuration with one unit. Word at+2 is the offset of the unit array.
         size_t at = w.block({1, 0, 0, 0, 0});
         // One unit of 58 words. Its words 42 and 43 are the list count and the list offset,
         // matching word 42 in the writer clamp test.
         std::vector<uint32_t> unit(58, 0);
         unit[42] = 64;      // list of 64 float64
         unit[43] = 0x1000;  // far behind the payload
         w.words[at + 2] = w.out_words(unit);
         return w.finish();
     }},
    {"device_log_text_past_the_end",
     [] {
         prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
         w.block({PRP_STREAM_ENUM_DEVICE_LOG});
         // One log entry. Word at+2 is the offset of the entry array.
         size_t at = w.block({1, 0});
         // The entry has stamp words 0 and 42, then a text offset of 0x100, beyond the payload.
         w.words[at + 2] = w.out_words({0, 42, 0x100});
         return w.finish();
     }},
    {"image_name_past_the_end",
     [] {
         prp_wire w(1, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
         w.block({0, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE});
         // One image entry. Word at+2 is the offset of the image array.
         size_t at = w.block({1, 0});
         // The entry's first word, 24, is an offset past the payload's end.
         w.words[at + 2] = w.out_words({24, 0, 0});
         return w.finish();
     }},
};

class OutsideThePayload : public testing::TestWithParam<outside_case> {};

TEST_P(OutsideThePayload, IsInvalidData) {
    // The bytes are held in a vector of exactly their size: a read past them
    // shows under AddressSanitizer.
    std::vector<uint8_t> bytes = GetParam().bytes();
    auto m = std::make_unique<prp_message_t>();
    EXPECT_EQ(decode(bytes, m.get()), PRP_ERROR_INVALID_DATA);
}

INSTANTIATE_TEST_SUITE_P(References, OutsideThePayload, testing::ValuesIn(kOutside),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutEdges, ReferencesUpToTheLastByteAreInside) {
    auto m = std::make_unique<prp_message_t>();
    // Twelve bytes of blob behind the slot: 8 out-of-line and the terminator's 4.
    ASSERT_EQ(decode(custom_blob(12, 4, 8), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->payload.stream_package.data.custom.data_size, 12u);
    // A string that starts in the terminator is the empty string.
    ASSERT_EQ(decode(name_at(8, {0x00636261}), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_STREQ(m->payload.property_notification.value.device_name.value, "");
}

TEST(LayoutEdges, BlobWithEitherWordZeroIsNoData) {
    auto m = std::make_unique<prp_message_t>();
    // Size 5 at offset 0 means no data: a null pointer and a size of zero.
    ASSERT_EQ(decode(custom_blob(5, 0, 8), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->payload.stream_package.data.custom.data, nullptr);
    EXPECT_EQ(m->payload.stream_package.data.custom.data_size, 0u);
    // Size 0 with an in-range offset also means no data.
    ASSERT_EQ(decode(custom_blob(0, 4, 8), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->payload.stream_package.data.custom.data, nullptr);
    EXPECT_EQ(m->payload.stream_package.data.custom.data_size, 0u);
}

}  // namespace

namespace {

// Words are numbered from 1 after the length word, so body[n - 1] is word n.
TEST(OlderBlocks, AdvancedGazeTrackBoxValidityComesFromWords41And42OrTheUserOrigin) {
    for (uint32_t length : {164u, 172u}) {
        SCOPED_TRACE(length);
        prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
        w.block({PRP_STREAM_ENUM_ADVANCED_GAZE});
        std::vector<uint32_t> body(42, 0);
        body[3 - 1] = 0;   // left gaze_origin_user.valid
        body[22 - 1] = 7;  // right gaze_origin_user.valid: any non-zero word is true
        // Word 4 is the left user origin's first coordinate, after timestamp words 1 and 2 and
        // validity word 3.
        body[4 - 1] = float_bits(1.5f);
        body[41 - 1] = 1;
        body[42 - 1] = 0;
        // The body is the block length less its length word: 164 bytes give 40 words, dropping
        // words 41 and 42, while 172 bytes keep them.
        body.resize(length / 4 - 1);
        w.block(body);
        auto m = std::make_unique<prp_message_t>();
        ASSERT_EQ(decode(w.finish(), m.get()), PRP_ERROR_NO_ERROR);
        const auto& g = m->payload.stream_package.data.advanced_gaze;
        EXPECT_FALSE(g.left.gaze_origin_user.valid);
        EXPECT_EQ(g.left.gaze_origin_user.value[0], 1.5f);
        EXPECT_TRUE(g.right.gaze_origin_user.valid);
        // At 172 bytes, left takes word 41 (1) and right takes word 42 (0). At 164 bytes, each eye
        // copies its user validity, so left is false and right is true.
        EXPECT_EQ(g.left.gaze_origin_trackbox.valid, length == 172);
        EXPECT_EQ(g.right.gaze_origin_trackbox.valid, length == 164);
    }
}

TEST(OlderBlocks, DiagnosticsImageOfVersionZeroBuildsItsOneRegion) {
    prp_wire w(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    w.block({PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE});
    // The timestamp 0 and 5, image_info 0x11, the region words 0xA, 0xB and 0xC, the trailer 0x22,
    // then a blob size and offset of zero.
    w.block({0, 5, 0x11, 0xA, 0xB, 0xC, 0x22, 0, 0});
    auto m = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(w.finish(), m.get()), PRP_ERROR_NO_ERROR);
    const auto& d = m->payload.stream_package.data.diagnostics_image;
    EXPECT_EQ(d.timestamp_us, 5u);
    EXPECT_EQ(d.image_info, 0x11u);
    EXPECT_EQ(d.image_trailer, 0x22u);
    EXPECT_EQ(d.region_count, 1);
    EXPECT_EQ(d.image_extra, 0u);
    // 0xC lands in element 0, and 0xA and 0xB land in elements 3 and 4.
    const uint32_t region[7] = {0xC, 0, 0, 0xA, 0xB, 0, 0};
    EXPECT_EQ(std::memcmp(d.regions[0], region, sizeof region), 0);
    // Zero blob words mean no image data.
    EXPECT_EQ(d.image_data, nullptr);
}

TEST(OlderBlocks, WearableOf196BytesTakesWords43To48Only) {
    prp_wire w(1, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    w.block({PRP_COMPOUND_STREAM_ENUM_WEARABLE});
    // 48 body words plus the length word make the 196-byte version-1 block.
    std::vector<uint32_t> body(48, 0);
    body[43 - 1] = 1;
    body[44 - 1] = float_bits(2.0f);
    body[45 - 1] = float_bits(3.0f);
    body[46 - 1] = 0;
    // Word 47, right point_2's first value, stays 0.
    body[48 - 1] = float_bits(4.0f);
    w.block(body);
    auto m = std::make_unique<prp_message_t>();
    ASSERT_EQ(decode(w.finish(), m.get()), PRP_ERROR_NO_ERROR);
    const auto& c = m->payload.compound_stream_package.data.wearable;
    EXPECT_TRUE(c.left.point_2.valid);
    EXPECT_EQ(c.left.point_2.value[0], 2.0f);
    EXPECT_EQ(c.left.point_2.value[1], 3.0f);
    EXPECT_FALSE(c.right.point_2.valid);
    EXPECT_EQ(c.right.point_2.value[1], 4.0f);
    // Fields of versions 2 and 3 keep their defaults.
    EXPECT_EQ(c.extra_count, 0);
    EXPECT_FALSE(c.extra_scalar.valid);
    EXPECT_FALSE(c.flag_1);
    EXPECT_FALSE(c.flag_2);
}

}  // namespace

#include <cstdlib>
#include <fstream>

namespace {

// Writes the fuzz target's seed corpus: every message of the round-trip table
// at the latest version and, for the layouts with versions, at each older one.
// Run with --gtest_also_run_disabled_tests and QAREL_PRP_CORPUS_DIR set.
TEST(Corpus, DISABLED_WriteSeeds) {
    // Seeds go to the directory named by this variable; the test fails without it.
    const char* dir = std::getenv("QAREL_PRP_CORPUS_DIR");
    ASSERT_NE(dir, nullptr);
    recording_log log;
    for (const layout_case& c : layout_cases()) {
        auto m = std::make_unique<prp_message_t>();
        prp_init_message(m.get());
        c.fill(*m);
        // Only the latest version, unless the layout varies by version: cases with block lengths,
        // plus the connect request and response whose at_version changes at version 0.
        std::vector<int> versions = {kLatest};
        if (!c.block_lengths.empty() || c.name == "command_request_1" || c.name == "command_response_1") {
            versions = {0, 1, 2, 3, kLatest};
        }
        for (int version : versions) {
            std::vector<uint8_t> bytes(1 << 16);
            size_t written = 0;
            ASSERT_EQ(prp_serialize_version(version, m.get(), bytes.size(), bytes.data(), &written, log.setup()),
                      PRP_ERROR_NO_ERROR);
            // No failing allocations, the reader at the writer's version, pieces of 7, 61, 1 and the rest.
            uint8_t prefix[6] = {0, uint8_t(version > 3 ? 0xff : version), 7, 61, 1, 0};
            // Latest-version files take the case name alone; older ones get _v0 to _v3.
            std::string name = std::string(dir) + "/" + c.name + (version > 3 ? "" : "_v" + std::to_string(version));
            std::ofstream out(name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(prefix), sizeof prefix);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(written));
        }
    }
}

}  // namespace

namespace {

// The words of a block as they should travel, written out field by field
// from the layout tables of the protocol, independently of the codec's own.
struct expected_block {
    std::vector<uint32_t> words;

    // Appends one word and returns the builder, for chaining.
    expected_block& u(uint32_t v) { return words.push_back(v), *this; }
    expected_block& f(float v) { return u(float_bits(v)); }
    // Flags travel as whole words, 1 or 0.
    expected_block& b(bool v) { return u(v ? 1 : 0); }
    // High word first: 0x0102030400000001 gives 0x01020304, then 0x00000001.
    expected_block& wide(uint64_t v) { return u(uint32_t(v >> 32)).u(uint32_t(v)); }
    template <size_t N>
    expected_block& f(const float (&v)[N]) {
        for (float x : v) f(x);
        return *this;
    }
    template <size_t N>
    expected_block& u(const uint32_t (&v)[N]) {
        for (uint32_t x : v) u(x);
        return *this;
    }
    template <size_t N>
    expected_block& b(const bool (&v)[N]) {
        for (bool x : v) b(x);
        return *this;
    }
    template <typename V>
    expected_block& valid(const V& v) {
        // The validity word, then every value word.
        return b(v.valid).f(v.value);
    }
    // Non-template overload for the scalar valid value, writing the same words as the template.
    expected_block& valid(const prp_valid_value_t& v) { return b(v.valid).f(v.value); }
    // The block with its length word in front.
    std::vector<uint32_t> block() const {
        // The length counts bytes, its own word included, so three words give 16.
        std::vector<uint32_t> all = {uint32_t(4 * (words.size() + 1))};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }
};

// The words of the index-th block of an encoded message (0: the header block).
std::vector<uint32_t> block_of(const std::vector<uint8_t>& bytes, int index) {
    // Reads the word at a byte offset into the payload, which starts after the 12-byte frame.
    auto word = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &bytes[12 + at], 4);
        return v;
    };
    size_t at = 0;
    // A block's length leads to the link slot behind it, and the slot's value to the next block.
    // For the padding test's header: block at 0, slot at 12 holding 4, next block at 16.
    for (int i = 0; i < index; ++i) {
        size_t link = at + word(at);
        at = link + word(link);
    }
    std::vector<uint32_t> out;
    // The block's words with its length word first, as block() also puts it.
    for (size_t i = 0; i < word(at) / 4; ++i) out.push_back(word(at + 4 * i));
    return out;
}

struct word_case {
    const char* name;
    std::function<void(prp_message_t&)> fill;
    int block;  // which block of the chain
    // Builds the expected words from the message after it was filled.
    std::function<std::vector<uint32_t>(const prp_message_t&)> expected;
};

// Starts a fresh filler like the round-trip cases, so the values match theirs.
void stream_message(prp_message_t& m, uint32_t stream) {
    filler f;
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = static_cast<prp_stream_enum_t>(stream);
    fill_stream(f, stream, m.payload.stream_package.data);
}

void compound_message(prp_message_t& m, uint32_t stream) {
    filler f;
    m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    m.payload.compound_stream_package.stream = static_cast<prp_compound_stream_enum_t>(stream);
    fill_compound(f, stream, m.payload.compound_stream_package.data);
}

void property_message(prp_message_t& m, uint32_t property) {
    filler f;
    // Property layouts are checked on a notification, where block 2 is the value block.
    m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    m.payload.property_notification.property = static_cast<prp_property_enum_t>(property);
    fill_property(f, property, m.payload.property_notification.value);
}

void request_message(prp_message_t& m, uint32_t command) {
    filler f;
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.payload.command_request.command = static_cast<prp_command_enum_t>(command);
    fill_request(f, command, m.payload.command_request.request);
}

const prp_stream_union_t& stream_of(const prp_message_t& m) { return m.payload.stream_package.data; }
const prp_compound_stream_union_t& compound_of(const prp_message_t& m) { return m.payload.compound_stream_package.data; }
const prp_property_union_t& property_of(const prp_message_t& m) { return m.payload.property_notification.value; }

// Each case checks block 2, the data or value block behind the header and operation blocks.
const word_case kWordCases[] = {
    {"head_pose", [](prp_message_t& m) { stream_message(m, 2); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).head_pose;
         return expected_block{}.wide(r.timestamp_us).b(r.position_valid).f(r.position).b(r.rotation_valid)
             .f(r.rotation).block();
     }},
    {"eye_positions", [](prp_message_t& m) { stream_message(m, 27); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).eye_positions;
         return expected_block{}.wide(r.timestamp_us).valid(r.left).valid(r.right).block();
     }},
    {"advanced_gaze", [](prp_message_t& m) { stream_message(m, 6); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).advanced_gaze;
         expected_block e;
         e.wide(r.timestamp_us);
         for (const auto* eye : {&r.left, &r.right}) {
             // The trackbox origin travels as values only. Both trackbox validity flags follow at
             // the very end of the block, as words 41 and 42.
             e.valid(eye->gaze_origin_user).f(eye->gaze_origin_trackbox.value).valid(eye->gaze_point_user)
                 .f(eye->gaze_point_display).valid(eye->scalar_1).u(eye->extra).valid(eye->pupil_diameter);
         }
         return e.b(r.left.gaze_origin_trackbox.valid).b(r.right.gaze_origin_trackbox.valid).block();
     }},
    {"low_frequency_head", [](prp_message_t& m) { stream_message(m, 9); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).low_frequency_head;
         return expected_block{}.wide(r.timestamp_us).valid(r.sample).block();
     }},
    {"wearable_foveated", [](prp_message_t& m) { stream_message(m, 19); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).wearable_foveated;
         return expected_block{}.wide(r.timestamp_us).u(r.value_1).f(r.vector_1).f(r.vector_2).f(r.vector_3)
             .u(r.value_2).block();
     }},
    {"proximity", [](prp_message_t& m) { stream_message(m, 26); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).proximity_data_collection;
         return expected_block{}.wide(r.timestamp_us).u(r.values).block();
     }},
    {"absolute_eye_openness", [](prp_message_t& m) { stream_message(m, 33); }, 2,
     [](const prp_message_t& m) {
         const auto& r = stream_of(m).absolute_eye_openness;
         return expected_block{}.wide(r.timestamp_us).valid(r.left).valid(r.right).block();
     }},
    {"compound_user_position_guide", [](prp_message_t& m) { compound_message(m, 2); }, 2,
     [](const prp_message_t& m) {
         const auto& r = compound_of(m).user_position_guide;
         return expected_block{}.wide(r.timestamp_us).valid(r.left).valid(r.right).block();
     }},
    {"compound_wearable_consumer", [](prp_message_t& m) { compound_message(m, 3); }, 2,
     [](const prp_message_t& m) {
         const auto& r = compound_of(m).wearable_consumer;
         return expected_block{}.wide(r.timestamp_us).valid(r.section_1_left).valid(r.section_1_right).b(r.flags_1)
             .valid(r.section_2_left).valid(r.section_2_right).b(r.flags_2).valid(r.combined_1).valid(r.combined_2)
             .valid(r.combined_scalar).b(r.flags_3).block();
     }},
    {"compound_wearable_advanced", [](prp_message_t& m) { compound_message(m, 4); }, 2,
     [](const prp_message_t& m) {
         const auto& r = compound_of(m).wearable_advanced;
         expected_block e;
         e.wide(r.timestamp_us);
         for (const auto* eye : {&r.left, &r.right}) {
             e.valid(eye->vector_1).valid(eye->vector_2).valid(eye->scalar).valid(eye->point_1).valid(eye->point_2)
                 .b(eye->flags);
         }
         return e.valid(r.combined_1).valid(r.combined_2).valid(r.combined_scalar).b(r.flags).block();
     }},
    {"compound_wearable_up_to_its_array", [](prp_message_t& m) { compound_message(m, 1); }, 2,
     [](const prp_message_t& m) {
         const auto& r = compound_of(m).wearable;
         expected_block e;
         e.wide(r.timestamp_us).u(r.header);
         for (const auto* eye : {&r.left, &r.right}) {
             e.valid(eye->vector_1).valid(eye->vector_2).valid(eye->scalar_1).valid(eye->scalar_2).valid(eye->point_1);
         }
         // Both point_2 pairs come after the combined values rather than inside each eye, at words
         // 43 to 48, the part version 1 added.
         e.valid(r.combined_1).valid(r.combined_2).valid(r.left.point_2).valid(r.right.point_2);
         // Words 49 and 50 are the array of extra values: ten of them, right behind the link slot.
         e.u(10).u(4).valid(r.extra_scalar).b(r.flag_1).b(r.flag_2);
         return e.block();
     }},
    {"display_area", [](prp_message_t& m) { property_message(m, 1); }, 2,
     [](const prp_message_t& m) {
         const auto& r = property_of(m).display_area;
         return expected_block{}.f(r.top_left).f(r.top_right).f(r.bottom_left).block();
     }},
    {"lens_configuration", [](prp_message_t& m) { property_message(m, 10); }, 2,
     [](const prp_message_t& m) { return expected_block{}.f(property_of(m).lens_configuration.values).block(); }},
    {"presence", [](prp_message_t& m) { property_message(m, 20); }, 2,
     [](const prp_message_t& m) {
         return expected_block{}.wide(property_of(m).presence.timestamp_us).u(property_of(m).presence.value).block();
     }},
    {"face_id_state", [](prp_message_t& m) { property_message(m, 13); }, 2,
     [](const prp_message_t& m) { return expected_block{}.u(property_of(m).face_id_state.values).block(); }},
    {"track_box", [](prp_message_t& m) { property_message(m, 15); }, 2,
     [](const prp_message_t& m) {
         expected_block e;
         for (const auto& corner : property_of(m).track_box_combined_gaze.corners) e.f(corner);
         return e.block();
     }},
    {"stimulus_points", [](prp_message_t& m) { property_message(m, 19); }, 2,
     [](const prp_message_t& m) {
         const auto& s = property_of(m).calibration_stimulus_points;
         expected_block e;
         // The count 32, then every point in order.
         e.u(32);
         for (const auto& p : s.points) e.f(p.position).u(p.value_1).f(p.point_1).u(p.value_2).f(p.point_2);
         return e.block();
     }},
    {"lens_configuration_extended", [](prp_message_t& m) { property_message(m, 23); }, 2,
     [](const prp_message_t& m) {
         return expected_block{}.f(property_of(m).lens_configuration_extended.values).block();
     }},
    {"power_save_active", [](prp_message_t& m) { property_message(m, 2); }, 2,
     [](const prp_message_t&) { return expected_block{}.u(1).block(); }},
    {"collect_data_3d", [](prp_message_t& m) { request_message(m, 12); }, 2,
     [](const prp_message_t& m) {
         const auto& p = m.payload.command_request.request.calibration_collect_data_3d;
         return expected_block{}.f(p.x).f(p.y).f(p.z).block();
     }},
    {"collect_data_per_eye_2d", [](prp_message_t& m) { request_message(m, 28); }, 2,
     [](const prp_message_t& m) {
         const auto& p = m.payload.command_request.request.calibration_collect_data_per_eye_2d;
         return expected_block{}.u(p.eye).f(p.x).f(p.y).block();
     }},
    {"force_frame_sequence", [](prp_message_t& m) { request_message(m, 31); }, 2,
     [](const prp_message_t& m) {
         return expected_block{}.u(m.payload.command_request.request.force_frame_sequence.values).block();
     }},
};

class WordPositions : public testing::TestWithParam<word_case> {};

TEST_P(WordPositions, BlockCarriesEachFieldAtItsWord) {
    const word_case& c = GetParam();
    recording_log log;
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    c.fill(*m);
    std::vector<uint8_t> bytes(1 << 16);
    size_t written = 0;
    // Encodes at the latest version.
    ASSERT_EQ(prp_serialize(m.get(), bytes.size(), bytes.data(), &written, log.setup()), PRP_ERROR_NO_ERROR);
    bytes.resize(written);
    // The whole block, length word included, must match word for word.
    EXPECT_EQ(block_of(bytes, c.block), c.expected(*m));
}

INSTANTIATE_TEST_SUITE_P(Blocks, WordPositions, testing::ValuesIn(kWordCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
