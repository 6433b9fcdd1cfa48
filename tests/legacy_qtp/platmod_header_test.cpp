// The platform module's public records keep the byte layout the embedded
// service copies; the header also compiles as a C-linkage interface on its own.
#include "platmod.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using report_t = platmod_device_list_changed_data_t;
using info_t = platmod_device_info_t;

// Each field of the device-list report is pinned to a byte offset, so any change in field order,
// size or padding fails the build before a test runs; the total size of 44508 is checked last.
static_assert(offsetof(report_t, device_id) == 8);
static_assert(offsetof(report_t, lists_valid) == 264);
static_assert(offsetof(report_t, readable_properties) == 268);
static_assert(offsetof(report_t, compound_stream_count) == 41252);
static_assert(offsetof(report_t, spare) == 41256);
static_assert(offsetof(report_t, device_info_valid) == 42284);
static_assert(offsetof(report_t, device_info) == 42288);
static_assert(offsetof(report_t, mounting_geometry_valid) == 44464);
static_assert(offsetof(report_t, mounting_geometry) == 44468);
static_assert(offsetof(report_t, form_factor) == 44504);
static_assert(sizeof(report_t) == 44508);

// Worked number: streams begins after four id lists of 1028 bytes that start at 268, so at 268 + 4
// * 1028 = 4380. Commands follow one list later at 5408, and compound streams follow at 6436, one
// list after that.
static_assert(offsetof(report_t, compound_streams) == 6436);
static_assert(offsetof(report_t, commands) - offsetof(report_t, streams) == 1028);
static_assert(sizeof(platmod_id_list_t) == 1028);
static_assert(offsetof(report_t, streams) == 268 + 4 * 1028);

// The first four strings sit 256 bytes apart, from 0 to 768. The record ends right after
// property_key_4: 2048 + 128 = 2176.
static_assert(offsetof(info_t, serial_number) == 0);
static_assert(offsetof(info_t, model) == 256);
static_assert(offsetof(info_t, generation) == 512);
static_assert(offsetof(info_t, firmware_version) == 768);
static_assert(offsetof(info_t, property_key_0) == 1152);
static_assert(offsetof(info_t, property_key_3) == 1920);
static_assert(offsetof(info_t, property_key_4) == 2048);
static_assert(sizeof(info_t) == 2176);

// The nested records are sized on their own as well, so a change inside one shows here and not
// only as a moved offset in the report.
static_assert(sizeof(platmod_mounting_geometry_t) == 36);
static_assert(sizeof(platmod_compound_stream_wearable_t) == 256);
static_assert(sizeof(platmod_stream_image_collection_t) == 1464);

// The enumerators are compared as plain numbers, so a renumbering in the error, property, stream
// or command sets fails this test.
TEST(PlatmodHeader, IdentifiersKeepTheirNumbers) {
    EXPECT_EQ(PLATMOD_ERROR_UNAUTHORIZED, 11);
    EXPECT_EQ(PLATMOD_PROPERTY_DISPLAY_ID, 16);
    EXPECT_EQ(PLATMOD_PROPERTY_AMBIENT_LIGHT_LEVEL, 22);
    EXPECT_EQ(PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS, 33);
    EXPECT_EQ(PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE, 14);
    EXPECT_EQ(PLATMOD_COMMAND_SET_ALGO_BOX_MODE, 22);
}

}  // namespace
