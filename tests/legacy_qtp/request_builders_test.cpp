// Every request builder against its packet written out by hand: the 24-byte
// big-endian header, the status word and the TLV fields and nodes, each at its
// exact buffer size and one byte short; plus the definitions handed back, the
// stream-type map and the arguments the builders refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "expected_definitions.h"
#include "hex_bytes.h"
#include "qtp_request_builders.h"

namespace {

// The four bytes differ from one another, so the packets show the transaction id in big-endian
// order: it appears as 1A2B3C4D in the second header word of every row that uses TX.
constexpr uint32_t TX = 0x1A2B3C4D;

// Field and node reference for reading the packets below (all big-endian):
//   header   00000051 txid 00000000 op 00000000 payload-length
//   status   0000 (present only when fields follow)
//   int32    01 00000004 v            fixed16x16  03 00000004 v
//   uint32   02 00000004 v            fixed22x42  04 00000008 vvvvvvvv
//   prolog   05 00000004 word         string      14 n+4 n bytes
//   blob     15 n+4 n bytes           uint32 vec  17 4c+4 c elements
// Values chosen so that their fixed-point forms are exact:
//   fixed22x42: 0.25 0000010000000000, 0.5 0000020000000000, 1.5 0000060000000000,
//   2.0 0000080000000000, 3.0 00000C0000000000, -0.75 FFFFFD0000000000,
//   -1.25 FFFFFB0000000000, -2.0 FFFFF80000000000; fixed16x16: 59.5 003B8000.

using builder_call = size_t (*)(uint8_t* buffer, size_t size, qtp_response_definition_t* def);

// One row of the byte table: the builder's name, the op code its header must carry, whether it
// hands back a response definition, a call that fixes its other arguments, and the packet it must
// produce.
struct builder_case {
    const char* name;
    // Checked against the header word at offset 12 and used to look up the expected definition, so
    // it must be the decimal op code of the packet's fourth word (1000 is 000003E8).
    uint32_t op_code;
    bool has_definition;
    // A capture-free lambda converts to this plain function pointer, so each row can fix its own
    // arguments while every test calls the builders the same way.
    builder_call build;
    // Written as hex with spaces and bars between fields so it can be read; hex_bytes turns it
    // into the bytes compared against the builder's output.
    const char* packet;
};

// gtest prints a failing parameter through this overload, so a failure names the row instead of
// dumping the struct's bytes.
void PrintTo(const builder_case& c, std::ostream* os) { *os << c.name; }

// Two versions give the uint32 vector a length word of 4 × 2 + 4 = 12, which is 0000000C in the
// upgrade_channel_protocol row.
const uint32_t kVersions[] = {0x00010000, 0x00010005};
// Three columns give a vector length of 4 × 3 + 4 = 16 (00000010), and 44 travels as 0000002C.
const uint32_t kColumns[] = {1, 7, 44};
const uint32_t kOneColumn[] = {5};
// Five bytes make a blob length word of 5 + 4 = 9, then a count of 5 and the bytes themselves.
const uint8_t kCalibrationData[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
const uint8_t kFileData[] = {0x01, 0x02, 0x03};
const uint8_t kCommand[] = {0x00, 0xFF};

// Every builder declared in the header needs a row of exactly its own name here; rows with longer
// names repeat a builder with different arguments.
const builder_case kBuilders[] = {
    {"upgrade_channel_protocol", 1000, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // Payload 0x13 = 19 is the 2-byte status word plus the 17-byte vector field (1 type, 4
         // length, 4 count, 2 × 4 elements).
         return qtp_upgrade_channel_protocol(TX, kVersions, 2, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000003E8 00000000 00000013 | 0000"
     "17 0000000C 00000002 00010000 00010005"},
    {"calibration_start", 1010, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_calibration_start(TX, b, n); },
     "00000051 1A2B3C4D 00000000 000003F2 00000000 00000000"},
    {"calibration_start_txid_7", 1010, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_calibration_start(7, b, n); },
     "00000051 00000007 00000000 000003F2 00000000 00000000"},
    {"calibration_start_enabled_eye", 1011, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // The eye selector travels as a plain uint32 field, giving payload 2 + 9 = 11 (0000000B).
         return qtp_calibration_start_enabled_eye(TX, 2, b, n);
     },
     "00000051 1A2B3C4D 00000000 000003F3 00000000 0000000B | 0000"
     "02 00000004 00000002"},
    {"calibration_stop", 1020, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_calibration_stop(TX, b, n); },
     "00000051 1A2B3C4D 00000000 000003FC 00000000 00000000"},
    {"calibration_add_point", 1030, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // 0.5 × 2^42 = 2^41 gives 0000020000000000; -1.25 is the two's complement of 1.25 × 2^42.
         // Payload 0x25 = 37 = 2 + 13 + 13 + 9.
         return qtp_calibration_add_point(TX, 0.5f, -1.25f, 3, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000406 00000000 00000025 | 0000"
     "04 00000008 0000020000000000 | 04 00000008 FFFFFB0000000000 | 02 00000004 00000003"},
    {"calibration_add_point_3d", 1031, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Three fixed22x42 fields and one uint32: 2 + 3 × 13 + 9 = 50 = 0x32.
         return qtp_calibration_add_point_3d(TX, 0.5f, -1.25f, 2.0f, 1, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000407 00000000 00000032 | 0000"
     "04 00000008 0000020000000000 | 04 00000008 FFFFFB0000000000 | 04 00000008 0000080000000000"
     "02 00000004 00000001"},
    {"calibration_add_point_per_eye", 1032, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_calibration_add_point_per_eye(TX, -0.75f, 3.0f, 2, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000408 00000000 00000025 | 0000"
     "04 00000008 FFFFFD0000000000 | 04 00000008 00000C0000000000 | 02 00000004 00000002"},
    {"calibration_clear", 1060, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_calibration_clear(TX, b, n); },
     "00000051 1A2B3C4D 00000000 00000424 00000000 00000000"},
    {"calibration_calculate_and_set", 1070, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_calibration_calculate_and_set(TX, b, n);
     },
     "00000051 1A2B3C4D 00000000 0000042E 00000000 00000000"},
    {"calibration_calculate_and_set_per_eye", 1071, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_calibration_calculate_and_set_per_eye(TX, b, n);
     },
     "00000051 1A2B3C4D 00000000 0000042F 00000000 00000000"},
    {"calibration_remove_point", 1080, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_calibration_remove_point(TX, 0.25f, -2.0f, 3, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000438 00000000 00000025 | 0000"
     "04 00000008 0000010000000000 | 04 00000008 FFFFF80000000000 | 02 00000004 00000003"},
    {"calibration_remove_point_3d", 1081, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_calibration_remove_point_3d(TX, 0.25f, -2.0f, 1.5f, 2, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000439 00000000 00000032 | 0000"
     "04 00000008 0000010000000000 | 04 00000008 FFFFF80000000000 | 04 00000008 0000060000000000"
     "02 00000004 00000002"},
    {"calibration_get_data", 1100, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // This request carries no fields, so its payload length is 0 and no status word is
         // written, yet a definition is still handed back.
         return qtp_calibration_get_data(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 0000044C 00000000 00000000"},
    {"calibration_set_data", 1110, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_calibration_set_data(TX, kCalibrationData, 5, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000456 00000000 00000010 | 0000"
     "15 00000009 00000005 DEADBEEF01"},
    {"calibration_set_data_empty", 1110, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // A null pointer with length 0 is accepted and still yields a blob field: length word 4
         // and a count of 0, with no data bytes.
         return qtp_calibration_set_data(TX, nullptr, 0, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000456 00000000 0000000B | 0000"
     "15 00000004 00000000"},
    {"xds_enumerate_stream_types", 1200, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_xds_enumerate_stream_types(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000004B0 00000000 00000000"},
    {"xds_enumerate_stream_type_columns", 1210, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // Stream type 3 goes out as the device's stream id 1282 (00000502), the same pairing as
         // in kStreamTypes.
         return qtp_xds_enumerate_stream_type_columns(TX, 3, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000004BA 00000000 0000000B | 0000"
     "02 00000004 00000502"},
    {"xds_subscribe", 1220, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Stream type 1 becomes id 1280 (0x500); payload 0x20 = 32 = 2 + 9 + 21, where 21 is the
         // vector field's 5-byte head plus 16.
         return qtp_xds_subscribe(TX, 1, kColumns, 3, b, n);
     },
     "00000051 1A2B3C4D 00000000 000004C4 00000000 00000020 | 0000"
     "02 00000004 00000500 | 17 00000010 00000003 00000001 00000007 0000002C"},
    {"xds_subscribe_no_columns", 1220, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Zero columns with a null array are accepted; the vector carries just its count word 0.
         return qtp_xds_subscribe(TX, 1, nullptr, 0, b, n);
     },
     "00000051 1A2B3C4D 00000000 000004C4 00000000 00000014 | 0000"
     "02 00000004 00000500 | 17 00000004 00000000"},
    {"xds_subscribe_unknown_stream_type", 1220, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Stream type 12 has no device id and is sent as 0 rather than refused.
         return qtp_xds_subscribe(TX, 12, kOneColumn, 1, b, n);
     },
     "00000051 1A2B3C4D 00000000 000004C4 00000000 00000018 | 0000"
     "02 00000004 00000000 | 17 00000008 00000001 00000005"},
    {"xds_unsubscribe", 1230, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_xds_unsubscribe(TX, 8, b, n); },
     "00000051 1A2B3C4D 00000000 000004CE 00000000 0000000B | 0000"
     "02 00000004 00001770"},
    {"config_get_key", 1310, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // The three-character key makes a string field of length 3 + 4 = 7 followed by the count
         // 3 and the text bytes.
         return qtp_config_get_key(TX, "abc", b, n, d);
     },
     "00000051 1A2B3C4D 00000000 0000051E 00000000 0000000E | 0000"
     "14 00000007 00000003 616263"},
    {"config_get_properties", 1330, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_config_get_properties(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000532 00000000 00000000"},
    {"get_capabilities", 1350, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_get_capabilities(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000546 00000000 00000000"},
    {"info_get_head_movement_box", 1400, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_info_get_head_movement_box(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000578 00000000 00000000"},
    {"info_get_unit_information", 1420, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_info_get_unit_information(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 0000058C 00000000 00000000"},
    {"xconfig_get", 1430, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) { return qtp_xconfig_get(TX, b, n, d); },
     "00000051 1A2B3C4D 00000000 00000596 00000000 00000000"},
    {"xconfig_set", 1440, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // The nine floats become three 3-point nodes in argument order; each prolog word 00031F41
         // is 3 children above node id 0x1F41 = 8001. Payload 0xA4 = 164 = 2 + 3 × (9 + 39) + 9 +
         // 9.
         return qtp_xconfig_set(TX, -1.25f, 2.0f, 0.5f, 1.5f, 2.0f, 0.5f, -1.25f, 0.25f, 3.0f, b, n);
     },
     "00000051 1A2B3C4D 00000000 000005A0 00000000 000000A4 | 0000"
     "05 00000004 00031F41 | 04 00000008 FFFFFB0000000000 | 04 00000008 0000080000000000"
     "                       04 00000008 0000020000000000"
     "05 00000004 00031F41 | 04 00000008 0000060000000000 | 04 00000008 0000080000000000"
     "                       04 00000008 0000020000000000"
     "05 00000004 00031F41 | 04 00000008 FFFFFB0000000000 | 04 00000008 0000010000000000"
     "                       04 00000008 00000C0000000000"
     "05 00000004 00010100 | 02 00000004 00003039"},
    {"info_xconfig_get_writable", 1460, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_info_xconfig_get_writable(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000005B4 00000000 00000000"},
    {"lens_configuration_set", 1470, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Six floats make two 3-point nodes, each 9 + 3 × 13 = 48 bytes, so the payload is 2 + 96
         // = 98 = 0x62.
         return qtp_lens_configuration_set(TX, -0.75f, 0.25f, 2.0f, 0.5f, -1.25f, 3.0f, b, n);
     },
     "00000051 1A2B3C4D 00000000 000005BE 00000000 00000062 | 0000"
     "05 00000004 00031F41 | 04 00000008 FFFFFD0000000000 | 04 00000008 0000010000000000"
     "                       04 00000008 0000080000000000"
     "05 00000004 00031F41 | 04 00000008 0000020000000000 | 04 00000008 FFFFFB0000000000"
     "                       04 00000008 00000C0000000000"},
    {"lens_configuration_get", 1480, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_lens_configuration_get(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000005C8 00000000 00000000"},
    {"info_lens_configuration_get_writable", 1485, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_info_lens_configuration_get_writable(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000005CD 00000000 00000000"},
    {"info_get_status", 1490, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_info_get_status(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000005D2 00000000 00000000"},
    {"diagnostics_dump_images", 1500, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Both arguments go out as uint32 fields in call order, 5 then 10: payload 2 + 9 + 9 = 20
         // = 0x14.
         return qtp_diagnostics_dump_images(TX, 5, 10, b, n);
     },
     "00000051 1A2B3C4D 00000000 000005DC 00000000 00000014 | 0000"
     "02 00000004 00000005 | 02 00000004 0000000A"},
    {"diagnostics_get_diag", 1510, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_diagnostics_get_diag(TX, 7, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000005E6 00000000 0000000B | 0000"
     "02 00000004 00000007"},
    {"framerate_get", 1610, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) { return qtp_framerate_get(TX, b, n, d); },
     "00000051 1A2B3C4D 00000000 0000064A 00000000 00000000"},
    {"framerate_set", 1620, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_framerate_set(TX, 59.5f, b, n); },
     "00000051 1A2B3C4D 00000000 00000654 00000000 0000000B | 0000"
     "03 00000004 003B8000"},
    {"framerate_enumerate", 1630, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_framerate_enumerate(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 0000065E 00000000 00000000"},
    {"frequencies_get", 1650, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_frequencies_get(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000672 00000000 00000000"},
    // First 60 and second 120 travel as the pair node (120, 60).
    {"frequencies_set", 1660, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // The prolog word 00022AF8 reads as 2 children above node id 0x2AF8 = 11000; payload 2 +
         // 9 + 9 + 9 = 29 = 0x1D.
         return qtp_frequencies_set(TX, 60, 120, b, n);
     },
     "00000051 1A2B3C4D 00000000 0000067C 00000000 0000001D | 0000"
     "05 00000004 00022AF8 | 02 00000004 00000078 | 02 00000004 0000003C"},
    {"frequencies_enumerate", 1670, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_frequencies_enumerate(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000686 00000000 00000000"},
    {"name_get", 1700, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) { return qtp_name_get(TX, b, n, d); },
     "00000051 1A2B3C4D 00000000 000006A4 00000000 00000000"},
    {"name_set", 1710, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_name_set(TX, "Lab 7", b, n); },
     "00000051 1A2B3C4D 00000000 000006AE 00000000 00000010 | 0000"
     "14 00000009 00000005 4C61622037"},
    {"extension_enable", 1800, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_extension_enable(TX, 3, b, n); },
     "00000051 1A2B3C4D 00000000 00000708 00000000 0000000B | 0000"
     "02 00000004 00000003"},
    {"extension_enumerate_available", 1810, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_extension_enumerate_available(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000712 00000000 00000000"},
    {"extension_enumerate_enabled", 1820, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_extension_enumerate_enabled(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 0000071C 00000000 00000000"},
    {"lowblinkmode_get", 1920, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_lowblinkmode_get(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000780 00000000 00000000"},
    {"lowblinkmode_set", 1930, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_lowblinkmode_set(TX, 1, b, n); },
     "00000051 1A2B3C4D 00000000 0000078A 00000000 0000000B | 0000"
     "02 00000004 00000001"},
    {"diode_config_get", 2010, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_diode_config_get(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000007DA 00000000 00000000"},
    {"diode_config_set", 2020, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_diode_config_set(TX, "dark", b, n);
     },
     "00000051 1A2B3C4D 00000000 000007E4 00000000 0000000F | 0000"
     "14 00000008 00000004 6461726B"},
    {"diode_config_enumerate", 2030, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_diode_config_enumerate(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 000007EE 00000000 00000000"},
    {"geometry_mounting_get", 2110, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_geometry_mounting_get(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 0000083E 00000000 00000000"},
    {"power_save_activate", 3000, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_power_save_activate(TX, b, n); },
     "00000051 1A2B3C4D 00000000 00000BB8 00000000 00000000"},
    {"power_save_deactivate", 3010, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_power_save_deactivate(TX, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000BC2 00000000 00000000"},
    {"remote_wake_activate", 3040, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_remote_wake_activate(TX, b, n); },
     "00000051 1A2B3C4D 00000000 00000BE0 00000000 00000000"},
    {"remote_wake_deactivate", 3050, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_remote_wake_deactivate(TX, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000BEA 00000000 00000000"},
    {"persistent_file_list", 3060, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_persistent_file_list(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000BF4 00000000 00000000"},
    {"persistent_file_write", 3070, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // The name field is 5 + 11 = 16 bytes and the blob 5 + 7 = 12, so the payload is 2 + 16 +
         // 12 = 30 = 0x1E.
         return qtp_persistent_file_write(TX, "cal.bin", kFileData, 3, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000BFE 00000000 0000001E | 0000"
     "14 0000000B 00000007 63616C2E62696E | 15 00000007 00000003 010203"},
    {"persistent_file_read", 3080, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_persistent_file_read(TX, "cal.bin", b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000C08 00000000 00000012 | 0000"
     "14 0000000B 00000007 63616C2E62696E"},
    {"persistent_file_erase", 3090, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // A one-character name gives a string length word of 1 + 4 = 5 and a payload of 2 + 10 =
         // 12.
         return qtp_persistent_file_erase(TX, "x", b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000C12 00000000 0000000C | 0000"
     "14 00000005 00000001 78"},
    {"set_tracker_pause_state", 3100, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_set_tracker_pause_state(TX, 1, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000C1C 00000000 0000000B | 0000"
     "02 00000004 00000001"},
    {"combined_gaze_eye_selection_set", 3160, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         return qtp_combined_gaze_eye_selection_set(TX, 2, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000C58 00000000 0000000B | 0000"
     "02 00000004 00000002"},
    {"combined_gaze_eye_selection_get", 3170, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_combined_gaze_eye_selection_get(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000C62 00000000 00000000"},
    {"face_type_get", 3300, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) { return qtp_face_type_get(TX, b, n, d); },
     "00000051 1A2B3C4D 00000000 00000CE4 00000000 00000000"},
    {"face_type_set", 3310, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_face_type_set(TX, "wide", b, n); },
     "00000051 1A2B3C4D 00000000 00000CEE 00000000 0000000F | 0000"
     "14 00000008 00000004 77696465"},
    {"face_type_set_empty_text", 3310, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_face_type_set(TX, "", b, n); },
     "00000051 1A2B3C4D 00000000 00000CEE 00000000 0000000B | 0000"
     "14 00000004 00000000"},
    {"face_type_enumerate", 3320, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         return qtp_face_type_enumerate(TX, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00000CF8 00000000 00000000"},
    {"force_frame_sequence", 3360, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) {
         // Signed arguments use the int32 type byte 01; -1 travels as its two's complement
         // FFFFFFFF.
         return qtp_force_frame_sequence(TX, -1, 2, b, n);
     },
     "00000051 1A2B3C4D 00000000 00000D20 00000000 00000014 | 0000"
     "01 00000004 FFFFFFFF | 01 00000004 00000002"},
    {"set_algo_box_mode", 3361, false,
     [](uint8_t* b, size_t n, qtp_response_definition_t*) { return qtp_set_algo_box_mode(TX, -3, b, n); },
     "00000051 1A2B3C4D 00000000 00000D21 00000000 0000000B | 0000"
     "01 00000004 FFFFFFFD"},
    {"custom_command", 5000, true,
     [](uint8_t* b, size_t n, qtp_response_definition_t* d) {
         // Two command bytes make a blob of length 2 + 4 = 6 and a payload of 2 + 11 = 13.
         return qtp_custom_command(TX, kCommand, 2, b, n, d);
     },
     "00000051 1A2B3C4D 00000000 00001388 00000000 0000000D | 0000"
     "15 00000006 00000002 00FF"},
};

// Reads the big-endian word at offset; the caller must leave at least four bytes from offset to
// the end.
uint32_t be32(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
           uint32_t(bytes[offset + 2]) << 8 | uint32_t(bytes[offset + 3]);
}

// Runs one builder on a heap buffer of the given size and returns what it wrote; result receives
// the builder's return value.
std::vector<uint8_t> built(builder_call build, size_t size, size_t* result,
                           qtp_response_definition_t* def = nullptr) {
    // Exactly size bytes on the heap, so that a write past them is caught.
    auto buffer = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
    *result = build(buffer.get(), size, def);
    // Copies only the bytes the builder reports, capped at the buffer size so an oversized result
    // cannot read past the allocation; a result of 0 gives an empty vector.
    return std::vector<uint8_t>(buffer.get(), buffer.get() + std::min(*result, size));
}

// Filling every byte, padding included, with 0xAB lets a bytewise compare show whether a builder
// wrote anything to the definition at all.
qtp_response_definition_t poisoned_definition() {
    qtp_response_definition_t def;
    std::memset(&def, 0xAB, sizeof def);
    return def;
}

// Compares the whole struct with memcmp; this is meaningful because both sides start from the same
// 0xAB fill, so untouched padding matches.
bool same_bytes(const qtp_response_definition_t& a, const qtp_response_definition_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The builders the header declares, read from the header itself, so that a
// builder added there without a row here is caught.
std::set<std::string> declared_builders() {
    // If the file named by QAREL_QTP_BUILDERS_HEADER cannot be opened, getline fails at once and
    // the set stays empty, which the count check below reports.
    std::ifstream header(QAREL_QTP_BUILDERS_HEADER);
    std::set<std::string> names;
    const std::string prefix = "size_t qtp_";
    for (std::string line; std::getline(header, line);) {
        // A starts-with test: only lines that begin at column 0 with exactly this prefix count, so
        // a declaration indented or split before the name is not seen.
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        const size_t open = line.find('(');
        if (open != std::string::npos) {
            // The name runs from the end of the prefix up to the first parenthesis, so "size_t
            // qtp_name_get(" yields "name_get".
            names.insert(line.substr(prefix.size(), open - prefix.size()));
        }
    }
    return names;
}

// Each declared builder has a row of its own name in the byte table, and so
// has its packet checked byte for byte; rows of other names are variants.
TEST(RequestBuilderTable, CoversEveryDeclaredBuilder) {
    const std::set<std::string> declared = declared_builders();
    // A fixed count catches a header that was read wrongly or not at all, which would otherwise
    // let the loop below pass with nothing to check.
    ASSERT_EQ(declared.size(), 66u) << "the header was not read as expected";
    std::set<std::string> rows;
    for (const builder_case& c : kBuilders) {
        rows.insert(c.name);
    }
    for (const std::string& name : declared) {
        // Only declared names are required; variant rows such as calibration_start_txid_7 are
        // allowed without a declaration.
        EXPECT_EQ(rows.count(name), 1u) << "no row for qtp_" << name;
    }
}

// Parameterised over every row of kBuilders.
class RequestBuilder : public testing::TestWithParam<builder_case> {};

// Guards the hand-written bytes themselves: a request header whose op code and
// payload length agree with the row, and a status word 0 before any field.
TEST_P(RequestBuilder, ExpectedPacketIsWellFormed) {
    const builder_case& c = GetParam();
    const std::vector<uint8_t> packet = hex_bytes(c.packet);
    ASSERT_GE(packet.size(), 24u);
    // Word 0 is the request kind 0x51, and words 2 and 4 (the unused word and the protocol error)
    // must be zero in every request.
    EXPECT_EQ(be32(packet, 0), 0x51u);
    EXPECT_EQ(be32(packet, 8), 0u);
    EXPECT_EQ(be32(packet, 12), c.op_code);
    EXPECT_EQ(be32(packet, 16), 0u);
    // The payload length is everything after the 24-byte header, so a header-only packet must say
    // 0.
    EXPECT_EQ(be32(packet, 20), packet.size() - 24);
    // When fields follow, the payload starts with the two-byte status word, which a request always
    // sends as 0.
    if (packet.size() > 24) {
        ASSERT_GE(packet.size(), 26u);
        EXPECT_EQ(packet[24], 0);
        EXPECT_EQ(packet[25], 0);
    }
}

TEST_P(RequestBuilder, FillsABufferOfExactlyItsLength) {
    const builder_case& c = GetParam();
    const std::vector<uint8_t> expected = hex_bytes(c.packet);
    size_t result = 0;
    const std::vector<uint8_t> packet = built(c.build, expected.size(), &result);
    // The return value must be exactly the packet's length; a builder that wrote fewer or claimed
    // more fails here before the bytes are compared.
    ASSERT_EQ(result, expected.size());
    EXPECT_EQ(packet, expected);
}

TEST_P(RequestBuilder, RefusesABufferOneByteShort) {
    const builder_case& c = GetParam();
    const size_t length = hex_bytes(c.packet).size();
    // Starting at 1 makes sure the 0 checked below really came from the builder.
    size_t result = 1;
    qtp_response_definition_t def = poisoned_definition();
    // The heap buffer is exactly one byte short, so for a header-only packet it is 23 bytes; the
    // poisoned definition is passed even to builders that ignore it.
    built(c.build, length - 1, &result, &def);
    EXPECT_EQ(result, 0u);
    // A refused build must leave the caller's definition untouched, not partly filled.
    EXPECT_TRUE(same_bytes(def, poisoned_definition())) << "definition filled for a failed build";
}

// Test names come from the row names, so those names must be unique and usable as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Builders, RequestBuilder, testing::ValuesIn(kBuilders),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps only rows marked has_definition, so the suite below runs just the builders that hand back
// a definition.
std::vector<builder_case> builders_with_definition() {
    std::vector<builder_case> rows;
    for (const builder_case& c : kBuilders) {
        if (c.has_definition) {
            rows.push_back(c);
        }
    }
    return rows;
}

class RequestBuilderWithDefinition : public testing::TestWithParam<builder_case> {};

TEST_P(RequestBuilderWithDefinition, HandsBackTheResponseDefinition) {
    const builder_case& c = GetParam();
    const size_t length = hex_bytes(c.packet).size();
    size_t result = 0;
    qtp_response_definition_t def = poisoned_definition();
    built(c.build, length, &result, &def);
    ASSERT_EQ(result, length);

    // expected_values gives the (value id, value type) pairs listed for this op code, in the order
    // the definition must hold them.
    const auto values = expected_values(c.op_code);
    ASSERT_EQ(def.count, values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(def.value_ids[i], values[i].first) << "value " << i;
        EXPECT_EQ(static_cast<uint32_t>(def.value_types[i]), values[i].second) << "value " << i;
    }
    qtp_response_definition_t looked_up = poisoned_definition();
    // The definition a builder hands back must match, byte for byte, what the standalone lookup
    // gives for the same op code; both start poisoned, so slots neither writes still compare
    // equal.
    qtp_response_definition(c.op_code, &looked_up);
    EXPECT_TRUE(same_bytes(def, looked_up));
}

INSTANTIATE_TEST_SUITE_P(Builders, RequestBuilderWithDefinition,
                         testing::ValuesIn(builders_with_definition()),
                         [](const auto& info) { return std::string(info.param.name); });

// A header-only request fits 24 bytes and 26, but not 25: the output queue
// refuses a buffer with room for half a status word.
TEST(RequestBuilders, HeaderOnlyRequestAndTheBufferOf25Bytes) {
    uint8_t buffer[26];
    EXPECT_EQ(qtp_calibration_start(TX, buffer, 24), 24u);
    // 25 bytes is refused though 24 would fit: a leftover of one byte, half a status word, is
    // rejected.
    EXPECT_EQ(qtp_calibration_start(TX, buffer, 25), 0u);
    // With room for the whole status word the header-only request is accepted and still writes
    // only 24 bytes.
    EXPECT_EQ(qtp_calibration_start(TX, buffer, 26), 24u);
}

struct stream_type_case {
    uint32_t stream_type;
    uint32_t stream_id;
};

// Each known stream type maps to one device stream id; 0, 12 and the largest uint32 have no
// mapping and give 0.
const stream_type_case kStreamTypes[] = {
    {1, 1280}, {2, 1281}, {3, 1282}, {4, 1283},  {5, 1284},  {6, 1285},  {7, 1290},
    {8, 6000}, {9, 1286}, {10, 1287}, {11, 1288}, {0, 0},     {12, 0},    {0xFFFFFFFF, 0},
};

TEST(RequestBuilders, StreamTypeIsSentAsTheDevicesStreamId) {
    for (const stream_type_case& c : kStreamTypes) {
        EXPECT_EQ(qtp_stream_id_from_stream_type(c.stream_type), c.stream_id)
            << "stream type " << c.stream_type;

        // The id is the value of the first field: 24 header + 2 status + 5 field head.
        uint8_t buffer[35];
        // An unsubscribe packet is 24 header + 2 status + 9 for its single uint32 field = 35
        // bytes, whatever the stream type.
        ASSERT_EQ(qtp_xds_unsubscribe(TX, c.stream_type, buffer, sizeof buffer), 35u);
        const std::vector<uint8_t> packet(buffer, buffer + sizeof buffer);
        // Offset 31 skips the header, the status word and the field's type byte and length word,
        // landing on its value.
        EXPECT_EQ(be32(packet, 31), c.stream_id) << "stream type " << c.stream_type;
    }
}

// Each builder that takes a text refuses a null pointer with 0 even though the 256-byte buffer has
// room; one definition is shared by all the calls and must stay poisoned throughout.
TEST(RequestBuilders, RefuseNullTexts) {
    uint8_t buffer[256];
    qtp_response_definition_t def = poisoned_definition();
    EXPECT_EQ(qtp_config_get_key(TX, nullptr, buffer, sizeof buffer, &def), 0u);
    EXPECT_EQ(qtp_name_set(TX, nullptr, buffer, sizeof buffer), 0u);
    EXPECT_EQ(qtp_diode_config_set(TX, nullptr, buffer, sizeof buffer), 0u);
    EXPECT_EQ(qtp_face_type_set(TX, nullptr, buffer, sizeof buffer), 0u);
    EXPECT_EQ(qtp_persistent_file_write(TX, nullptr, kFileData, 3, buffer, sizeof buffer, &def), 0u);
    EXPECT_EQ(qtp_persistent_file_read(TX, nullptr, buffer, sizeof buffer, &def), 0u);
    EXPECT_EQ(qtp_persistent_file_erase(TX, nullptr, buffer, sizeof buffer, &def), 0u);
    EXPECT_TRUE(same_bytes(def, poisoned_definition()));
}

// A NULL blob would otherwise go out as a blob header announcing bytes that
// never follow, and a NULL array would be read from.
TEST(RequestBuilders, RefuseNullDataWithANonZeroLength) {
    uint8_t buffer[256];
    qtp_response_definition_t def = poisoned_definition();
    // Each call pairs a null pointer with a non-zero length or count, which must be refused with 0
    // instead of building a packet.
    EXPECT_EQ(qtp_calibration_set_data(TX, nullptr, 5, buffer, sizeof buffer), 0u);
    EXPECT_EQ(qtp_custom_command(TX, nullptr, 1, buffer, sizeof buffer, &def), 0u);
    EXPECT_EQ(qtp_persistent_file_write(TX, "a", nullptr, 3, buffer, sizeof buffer, &def), 0u);
    EXPECT_EQ(qtp_upgrade_channel_protocol(TX, nullptr, 2, buffer, sizeof buffer, &def), 0u);
    EXPECT_EQ(qtp_xds_subscribe(TX, 1, nullptr, 3, buffer, sizeof buffer), 0u);
    EXPECT_TRUE(same_bytes(def, poisoned_definition()));
}

// Lengths whose field length word (n + 4, or 4 x count + 4) would wrap past
// 32 bits are refused, never sent with a wrapped length.
TEST(RequestBuilders, RefuseLengthsBeyondTheWireLengthWord) {
    uint8_t buffer[256];
    // source and words are far shorter than the lengths passed below, so a builder must return 0
    // without reading that many bytes.
    static const uint8_t source[512] = {};
    static const uint32_t words[128] = {};
    qtp_response_definition_t def = poisoned_definition();
    // 0xFFFFFFFC + 4 wraps to 0 in 32 bits and 0xFFFFFFFF + 4 wraps to 3, so both would produce a
    // blob length word that lies.
    for (uint32_t length : {0xFFFFFFFCu, 0xFFFFFFFFu}) {
        EXPECT_EQ(qtp_calibration_set_data(TX, source, length, buffer, sizeof buffer), 0u);
        EXPECT_EQ(qtp_custom_command(TX, source, length, buffer, sizeof buffer, &def), 0u);
        EXPECT_EQ(qtp_persistent_file_write(TX, "a", source, length, buffer, sizeof buffer, &def), 0u);
    }
    // For 0x3FFFFFFF the length word 4 × count + 4 is 0xFFFFFFFC + 4, which wraps to 0; for
    // 0x40000000 the product 4 × count alone already wraps to 0.
    for (uint32_t count : {0x3FFFFFFFu, 0x40000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(qtp_upgrade_channel_protocol(TX, words, count, buffer, sizeof buffer, &def), 0u);
        EXPECT_EQ(qtp_xds_subscribe(TX, 1, words, count, buffer, sizeof buffer), 0u);
    }
    // None of the refused calls may write to the shared definition.
    EXPECT_TRUE(same_bytes(def, poisoned_definition()));
}

// A buffer size beyond 32 bits must not be cut to its low bits (which would
// turn 4 GiB + 25 into the refused 25, or 4 GiB + 30 into too little room).
// The builders write only the packet, so the real buffer needs no more.
TEST(RequestBuilders, BufferSizeAbove4GiBIsNotTruncated) {
    // On a 32-bit size_t the sizes below cannot be formed, so the test is skipped there.
    if (sizeof(size_t) < 8) {
        GTEST_SKIP() << "size_t is 32 bits here";
    }
    uint8_t buffer[64] = {};
    const size_t four_gib = size_t{1} << 32;
    // Cut to its low 32 bits the size would be the refused 25; kept whole it is ample room, and
    // only the 24-byte header is written.
    EXPECT_EQ(qtp_calibration_start(TX, buffer, four_gib + 25), 24u);
    // 40 = 24 header + 2 status + 14 for the name field (5-byte head, 4-byte count, 5 text bytes),
    // which fits the 64-byte array.
    EXPECT_EQ(qtp_name_set(TX, "Lab 7", buffer, four_gib + 30), 40u);
}

}  // namespace
