// Every tree node against its bytes written out by hand, the prolog checks,
// configuration keys of every kind and nesting, and skipping deep chains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "etp_test_bytes.h"
#include "tree.h"

namespace {

bool same_text(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// A step of the fixed22x42 format: n * step encodes as the integer n.
double steps(int n) { return std::ldexp(static_cast<double>(n), -42); }

struct node_case {
    const char* name;
    const char* wire;
    std::function<int(sbuff_t*)> encode;
    std::function<bool(sbuff_t*)> decode_matches;
    bool exact_word;  // the decoder requires id and child count, not the id alone
};

const etp_xds_stcol_t stcol = {7, 8, 9, "ab", "c"};
const etp_xds_sttype_t sttype = {1280, 3, "g", ""};
const etp_point2d_t p2 = {1.5, -1.5};
const etp_point3d_t p3 = {1.5, 0.25, -1.5};
const etp_point2d_f_t p2f = {0.5f, 1.5f};
const etp_point3d_f_t p3f = {1.5f, -1.5f, 0.5f};
const etp_extension_t extension = {1, 2, 4, "e"};
const etp_keyvaluepair_t keyvalue = {5, "val"};
const etp_u32_pair_t pair = {120, 60};
const etp_led_conf_t led = {1, 2, 3, 1.5f};
const etp_region_group_conf_t region = {1, {0.5f, 1.5f}, {2, 3, 4, 5, 6, 7}};
const etp_calib_stim_point_t stim = {{0.5f, 1.5f, -1.5f}, 1, 0.5f, 1.5f, -2, -0.5f, 0.25f};
const etp_log_entry_t log_entry = {-5, "hi"};

etp_confkey_t key_of(uint32_t kind) {
    etp_confkey_t key{};
    key.name = "k";
    key.value_1 = 1;
    key.value_2 = 2;
    key.value_3 = 3;
    key.kind = kind;
    switch (kind) {
    case ETP_CONFKEY_U32: key.value.u32 = 10; break;
    case ETP_CONFKEY_S32: key.value.s32 = -1; break;
    case ETP_CONFKEY_FIXED22X42: key.value.f22x42 = 1.5; break;
    case ETP_CONFKEY_STRING: key.value.string = "v"; break;
    default: break;
    }
    return key;
}

bool same_key(const etp_confkey_t& a, const etp_confkey_t& b) {
    if (!same_text(a.name, b.name) || a.value_1 != b.value_1 || a.value_2 != b.value_2 || a.value_3 != b.value_3 ||
        a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
    case ETP_CONFKEY_U32: return a.value.u32 == b.value.u32;
    case ETP_CONFKEY_S32: return a.value.s32 == b.value.s32;
    case ETP_CONFKEY_FIXED22X42: return a.value.f22x42 == b.value.f22x42;
    case ETP_CONFKEY_STRING: return same_text(a.value.string, b.value.string);
    default: return true;
    }
}

std::function<int(sbuff_t*)> encode_key(uint32_t kind) {
    return [kind](sbuff_t* sb) {
        etp_confkey_t key = key_of(kind);
        return tree_encode_confkey(sb, &key);
    };
}

std::function<bool(sbuff_t*)> decode_key(uint32_t kind) {
    return [kind](sbuff_t* sb) {
        etp_confkey_t out{};
        return tree_decode_confkey(sb, &out) == 0 && same_key(out, key_of(kind));
    };
}

etp_camera_mapping_t camera_mapping() {
    etp_camera_mapping_t m{};
    m.value_1 = -1;
    m.value_2 = 0.5f;
    m.value_3 = 1.5f;
    m.point_1 = {steps(1), steps(2), steps(3)};
    for (int i = 0; i < 15; ++i) {
        m.values[i] = steps(0x10 + i);
    }
    m.value_4 = 4;
    m.value_5 = 5;
    m.value_6 = 6;
    m.vector_count = 2;
    m.vector[0] = steps(0x21);
    m.vector[1] = steps(0x22);
    m.point_2 = {steps(0x31), steps(0x32), steps(0x33)};
    m.point_3 = {steps(0x41), steps(0x42), steps(0x43)};
    m.value_7 = 1.5;
    return m;
}

bool same_point(const etp_point3d_t& a, const etp_point3d_t& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

bool same_mapping(const etp_camera_mapping_t& a, const etp_camera_mapping_t& b) {
    if (a.value_1 != b.value_1 || a.value_2 != b.value_2 || a.value_3 != b.value_3 ||
        !same_point(a.point_1, b.point_1) || a.value_4 != b.value_4 || a.value_5 != b.value_5 ||
        a.value_6 != b.value_6 || a.vector_count != b.vector_count || !same_point(a.point_2, b.point_2) ||
        !same_point(a.point_3, b.point_3) || a.value_7 != b.value_7) {
        return false;
    }
    return std::memcmp(a.values, b.values, sizeof a.values) == 0 &&
           std::memcmp(a.vector, b.vector, a.vector_count * sizeof(double)) == 0;
}

const char* const camera_mapping_wire =
    "05 00000004 001A332C"
    "01 00000004 FFFFFFFF"
    "03 00000004 00008000"
    "03 00000004 00018000"
    "05 00000004 00031F41 04 00000008 0000000000000001 04 00000008 0000000000000002 04 00000008 0000000000000003"
    "04 00000008 0000000000000010 04 00000008 0000000000000011 04 00000008 0000000000000012"
    "04 00000008 0000000000000013 04 00000008 0000000000000014 04 00000008 0000000000000015"
    "04 00000008 0000000000000016 04 00000008 0000000000000017 04 00000008 0000000000000018"
    "04 00000008 0000000000000019 04 00000008 000000000000001A 04 00000008 000000000000001B"
    "04 00000008 000000000000001C 04 00000008 000000000000001D 04 00000008 000000000000001E"
    "01 00000004 00000004"
    "01 00000004 00000005"
    "01 00000004 00000006"
    "19 00000014 00000002 0000000000000021 0000000000000022"
    "05 00000004 00031F41 04 00000008 0000000000000031 04 00000008 0000000000000032 04 00000008 0000000000000033"
    "05 00000004 00031F41 04 00000008 0000000000000041 04 00000008 0000000000000042 04 00000008 0000000000000043"
    "04 00000008 0000060000000000";

const node_case node_cases[] = {
    {"list_empty", "05 00000004 00010100 | 02 00000004 00003039",
     [](sbuff_t* sb) { return tree_encode_list(sb, 0, 12345); },
     [](sbuff_t* sb) {
         uint32_t count = 99, type = 0;
         return tree_decode_list(sb, &count, &type) == 0 && count == 0 && type == 12345;
     },
     false},
    {"list_of_two", "05 00000004 00030100 | 02 00000004 00000007",
     [](sbuff_t* sb) { return tree_encode_list(sb, 2, 7); },
     [](sbuff_t* sb) {
         uint32_t count = 0, type = 0;
         return tree_decode_list(sb, &count, &type) == 0 && count == 2 && type == 7;
     },
     false},
    {"xds_row", "05 00000004 00030BB8", [](sbuff_t* sb) { return tree_encode_xds_row(sb, 3); },
     [](sbuff_t* sb) {
         uint32_t count = 0;
         return tree_decode_xds_row(sb, &count) == 0 && count == 3;
     },
     false},
    {"xds_column", "05 00000004 00020BB9 | 02 00000004 0000002A",
     [](sbuff_t* sb) { return tree_encode_xds_column(sb, 42); },
     [](sbuff_t* sb) {
         uint32_t id = 0;
         return tree_decode_xds_column(sb, &id) == 0 && id == 42;
     },
     true},
    {"xds_stcol",
     "05 00000004 00051388 | 02 00000004 00000007 | 14 00000006 00000002 6162 | 14 00000005 00000001 63 |"
     "02 00000004 00000008 | 02 00000004 00000009",
     [](sbuff_t* sb) { return tree_encode_xds_stcol(sb, &stcol); },
     [](sbuff_t* sb) {
         etp_xds_stcol_t out{};
         return tree_decode_xds_stcol(sb, &out) == 0 && out.column_id == 7 && out.value_1 == 8 &&
                out.value_2 == 9 && same_text(out.name, "ab") && same_text(out.description, "c");
     },
     true},
    {"xds_sttype",
     "05 00000004 00041389 | 02 00000004 00000500 | 14 00000005 00000001 67 | 14 00000004 00000000 |"
     "02 00000004 00000003",
     [](sbuff_t* sb) { return tree_encode_xds_sttype(sb, &sttype); },
     [](sbuff_t* sb) {
         etp_xds_sttype_t out{};
         return tree_decode_xds_sttype(sb, &out) == 0 && out.stream_id == 1280 && out.value_1 == 3 &&
                same_text(out.name, "g") && same_text(out.description, "");
     },
     true},
    {"confkey_without_value",
     "05 00000004 00041770 | 14 00000005 00000001 6B | 02 00000004 00000001 | 02 00000004 00000002 |"
     "02 00000004 00000003",
     encode_key(ETP_CONFKEY_NONE), decode_key(ETP_CONFKEY_NONE), false},
    {"confkey_u32",
     "05 00000004 00051770 | 14 00000005 00000001 6B | 02 00000004 00000001 | 02 00000004 00000002 |"
     "02 00000004 00000003 | 02 00000004 0000000A",
     encode_key(ETP_CONFKEY_U32), decode_key(ETP_CONFKEY_U32), false},
    {"confkey_s32",
     "05 00000004 00051770 | 14 00000005 00000001 6B | 02 00000004 00000001 | 02 00000004 00000002 |"
     "02 00000004 00000003 | 01 00000004 FFFFFFFF",
     encode_key(ETP_CONFKEY_S32), decode_key(ETP_CONFKEY_S32), false},
    {"confkey_fixed22x42",
     "05 00000004 00051770 | 14 00000005 00000001 6B | 02 00000004 00000001 | 02 00000004 00000002 |"
     "02 00000004 00000003 | 04 00000008 0000060000000000",
     encode_key(ETP_CONFKEY_FIXED22X42), decode_key(ETP_CONFKEY_FIXED22X42), false},
    {"confkey_string",
     "05 00000004 00051770 | 14 00000005 00000001 6B | 02 00000004 00000001 | 02 00000004 00000002 |"
     "02 00000004 00000003 | 14 00000005 00000001 76",
     encode_key(ETP_CONFKEY_STRING), decode_key(ETP_CONFKEY_STRING), false},
    {"point2d", "05 00000004 00021F40 | 04 00000008 0000060000000000 | 04 00000008 FFFFFA0000000000",
     [](sbuff_t* sb) { return tree_encode_point2d(sb, &p2); },
     [](sbuff_t* sb) {
         etp_point2d_t out{};
         return tree_decode_point2d(sb, &out) == 0 && out.x == p2.x && out.y == p2.y;
     },
     true},
    {"point3d",
     "05 00000004 00031F41 | 04 00000008 0000060000000000 | 04 00000008 0000010000000000 |"
     "04 00000008 FFFFFA0000000000",
     [](sbuff_t* sb) { return tree_encode_point3d(sb, &p3); },
     [](sbuff_t* sb) {
         etp_point3d_t out{};
         return tree_decode_point3d(sb, &out) == 0 && same_point(out, p3);
     },
     true},
    {"point3d_f", "05 00000004 00031F42 | 03 00000004 00018000 | 03 00000004 FFFE8000 | 03 00000004 00008000",
     [](sbuff_t* sb) { return tree_encode_point3d_f(sb, &p3f); },
     [](sbuff_t* sb) {
         etp_point3d_f_t out{};
         return tree_decode_point3d_f(sb, &out) == 0 && out.x == p3f.x && out.y == p3f.y && out.z == p3f.z;
     },
     true},
    {"point2d_f", "05 00000004 00021F43 | 03 00000004 00008000 | 03 00000004 00018000",
     [](sbuff_t* sb) { return tree_encode_point2d_f(sb, &p2f); },
     [](sbuff_t* sb) {
         etp_point2d_f_t out{};
         return tree_decode_point2d_f(sb, &out) == 0 && out.x == p2f.x && out.y == p2f.y;
     },
     true},
    {"extension",
     "05 00000004 00042328 | 02 00000004 00000001 | 02 00000004 00000002 | 14 00000005 00000001 65 |"
     "02 00000004 00000004",
     [](sbuff_t* sb) { return tree_encode_extension(sb, &extension); },
     [](sbuff_t* sb) {
         etp_extension_t out{};
         return tree_decode_extension(sb, &out) == 0 && out.value_1 == 1 && out.value_2 == 2 && out.value_3 == 4 &&
                same_text(out.name, "e");
     },
     true},
    {"keyvaluepair", "05 00000004 00022710 | 02 00000004 00000005 | 14 00000007 00000003 76616C",
     [](sbuff_t* sb) { return tree_encode_keyvaluepair(sb, &keyvalue); },
     [](sbuff_t* sb) {
         etp_keyvaluepair_t out{};
         return tree_decode_keyvaluepair(sb, &out) == 0 && out.key == 5 && same_text(out.value, "val");
     },
     true},
    {"u32_pair", "05 00000004 00022AF8 | 02 00000004 00000078 | 02 00000004 0000003C",
     [](sbuff_t* sb) { return tree_encode_u32_pair(sb, &pair); },
     [](sbuff_t* sb) {
         etp_u32_pair_t out{};
         return tree_decode_u32_pair(sb, &out) == 0 && out.first == 120 && out.second == 60;
     },
     true},
    {"led_conf",
     "05 00000004 00042EE0 | 02 00000004 00000001 | 02 00000004 00000002 | 02 00000004 00000003 |"
     "03 00000004 00018000",
     [](sbuff_t* sb) { return tree_encode_led_conf(sb, &led); },
     [](sbuff_t* sb) {
         etp_led_conf_t out{};
         return tree_decode_led_conf(sb, &out) == 0 && std::memcmp(&out, &led, sizeof led) == 0;
     },
     true},
    {"region_group_conf",
     "05 00000004 000932C8 | 02 00000004 00000001 | 03 00000004 00008000 | 03 00000004 00018000 |"
     "02 00000004 00000002 | 02 00000004 00000003 | 02 00000004 00000004 | 02 00000004 00000005 |"
     "02 00000004 00000006 | 02 00000004 00000007",
     [](sbuff_t* sb) { return tree_encode_region_group_conf(sb, &region); },
     [](sbuff_t* sb) {
         etp_region_group_conf_t out{};
         return tree_decode_region_group_conf(sb, &out) == 0 && std::memcmp(&out, &region, sizeof region) == 0;
     },
     true},
    {"camera_mapping", camera_mapping_wire,
     [](sbuff_t* sb) {
         etp_camera_mapping_t m = camera_mapping();
         return tree_encode_camera_mapping(sb, &m);
     },
     [](sbuff_t* sb) {
         etp_camera_mapping_t out{};
         return tree_decode_camera_mapping(sb, &out) == 0 && same_mapping(out, camera_mapping());
     },
     true},
    {"calib_stim_point",
     "05 00000004 00073390 |"
     "05 00000004 00031F42 | 03 00000004 00008000 | 03 00000004 00018000 | 03 00000004 FFFE8000 |"
     "01 00000004 00000001 | 03 00000004 00008000 | 03 00000004 00018000 | 01 00000004 FFFFFFFE |"
     "03 00000004 FFFF8000 | 03 00000004 00004000",
     [](sbuff_t* sb) { return tree_encode_calib_stim_point(sb, &stim); },
     [](sbuff_t* sb) {
         etp_calib_stim_point_t out{};
         return tree_decode_calib_stim_point(sb, &out) == 0 && std::memcmp(&out, &stim, sizeof stim) == 0;
     },
     true},
    {"log_entry", "05 00000004 000233F4 | 06 00000008 FFFFFFFFFFFFFFFB | 14 00000006 00000002 6869",
     [](sbuff_t* sb) { return tree_encode_log_entry(sb, &log_entry); },
     [](sbuff_t* sb) {
         etp_log_entry_t out{};
         return tree_decode_log_entry(sb, &out) == 0 && out.time == -5 && same_text(out.text, "hi");
     },
     true},
};

void PrintTo(const node_case& c, std::ostream* os) { *os << c.name; }

class Node : public testing::TestWithParam<node_case> {};

TEST_P(Node, EncodesHandWrittenBytesAndFailsOneByteShort) {
    const node_case& c = GetParam();
    bytes expected = hex(c.wire);
    bytes buffer(expected.size());
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer.data(), static_cast<uint32_t>(buffer.size()));
    ASSERT_EQ(c.encode(&sb), 0);
    EXPECT_EQ(hex_string(buffer), hex_string(expected));

    bytes short_buffer(expected.size() - 1);
    sbuff_init_wr(&sb, short_buffer.data(), static_cast<uint32_t>(short_buffer.size()));
    EXPECT_EQ(c.encode(&sb), -1);
}

TEST_P(Node, DecodesToTheRecordAndFailsTruncated) {
    const node_case& c = GetParam();
    bytes wire = hex(c.wire);
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    EXPECT_TRUE(c.decode_matches(&sb));
    EXPECT_EQ(sb.available, 0u);

    bytes truncated = hex(c.wire);
    truncated.pop_back();
    sbuff_init_rd(&sb, truncated.data(), static_cast<uint32_t>(truncated.size()));
    EXPECT_FALSE(c.decode_matches(&sb));
}

TEST_P(Node, WrongPrologWordIsRefusedAfterTheProlog) {
    const node_case& c = GetParam();
    bytes wrong_id = hex(c.wire);
    wrong_id[8] ^= 1;
    sbuff_t sb;
    sbuff_init_rd(&sb, wrong_id.data(), static_cast<uint32_t>(wrong_id.size()));
    EXPECT_FALSE(c.decode_matches(&sb));
    EXPECT_EQ(sb.read_pos, 9u);

    if (c.exact_word) {
        bytes wrong_count = hex(c.wire);
        wrong_count[6] += 1;
        sbuff_init_rd(&sb, wrong_count.data(), static_cast<uint32_t>(wrong_count.size()));
        EXPECT_FALSE(c.decode_matches(&sb));
        EXPECT_EQ(sb.read_pos, 9u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Node, testing::ValuesIn(node_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Node, SkipConsumesEveryWholeNode) {
    for (const node_case& c : node_cases) {
        std::string name = c.name;
        if (name == "list_of_two" || name == "xds_row" || name == "xds_column") {
            continue;  // headers whose items follow as separate nodes, absent here
        }
        SCOPED_TRACE(name);
        bytes wire = hex(c.wire);
        wire.push_back(0xEE);
        sbuff_t sb;
        sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
        ASSERT_EQ(tree_skip_next(&sb), 0);
        EXPECT_EQ(sb.available, 1u);
    }
}

TEST(Node, PointWithAnExtraChildIsRefusedButSkippedWhole) {
    bytes wire = hex(
        "05 00000004 00041F41 | 04 00000008 0000060000000000 | 04 00000008 0000010000000000 |"
        "04 00000008 FFFFFA0000000000 | 02 00000004 00000001");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    etp_point3d_t out{};
    EXPECT_EQ(tree_decode_point3d(&sb, &out), -1);
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    EXPECT_EQ(tree_skip_next(&sb), 0);
    EXPECT_EQ(sb.available, 0u);
}

TEST(Node, ListWithoutChildrenGivesZeroAndFails) {
    bytes wire = hex("05 00000004 00000100 | 02 00000004 00000001");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    uint32_t count = 99, type = 0;
    EXPECT_EQ(tree_decode_list(&sb, &count, &type), -1);
    EXPECT_EQ(count, 0u);
}

TEST(Node, RowHeaderLeavesCursorAtFirstColumn) {
    bytes wire = hex("05 00000004 00030BB8 | 05 00000004 00020BB9 | 02 00000004 00000001");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    uint32_t columns = 0, id = 0;
    ASSERT_EQ(tree_decode_xds_row(&sb, &columns), 0);
    EXPECT_EQ(columns, 3u);
    EXPECT_EQ(sb.read_pos, 9u);
    ASSERT_EQ(tree_decode_xds_column(&sb, &id), 0);
    EXPECT_EQ(id, 1u);
}

TEST(Node, EncodersRefuseCountsBeyondTheirBits) {
    uint8_t buffer[64];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    EXPECT_EQ(tree_encode_list(&sb, 4095, 0), -1);  // 4096 children would wrap to 0
    EXPECT_EQ(tree_encode_xds_row(&sb, 4096), -1);
    EXPECT_EQ(sb.write_pos, 0u);
    etp_camera_mapping_t mapping = camera_mapping();
    mapping.vector_count = 65;
    EXPECT_EQ(tree_encode_camera_mapping(&sb, &mapping), -1);
    EXPECT_EQ(sb.write_pos, 0u);

    ASSERT_EQ(tree_encode_list(&sb, 4094, 0), 0);
    ASSERT_EQ(tree_encode_xds_row(&sb, 4095), 0);
    EXPECT_EQ(hex_string(buffer, 27), "0500000004" "0fff0100" "020000000400000000" "0500000004" "0fff0bb8");
}

TEST(Node, CameraMappingKeepsSixtyFourVectorElements) {
    bytes wire;
    const bytes head = hex(
        "05 00000004 001A332C | 01 00000004 00000000 | 03 00000004 00000000 | 03 00000004 00000000 |"
        "05 00000004 00031F41 | 04 00000008 0000000000000000 | 04 00000008 0000000000000000 |"
        "04 00000008 0000000000000000");
    wire.insert(wire.end(), head.begin(), head.end());
    for (int i = 0; i < 15; ++i) {
        bytes value = hex("04 00000008 0000000000000000");
        wire.insert(wire.end(), value.begin(), value.end());
    }
    bytes ints = hex("01 00000004 00000000 | 01 00000004 00000000 | 01 00000004 00000000");
    wire.insert(wire.end(), ints.begin(), ints.end());
    wire.push_back(0x19);
    put_be(wire, 70 * 8 + 4, 4);
    put_be(wire, 70, 4);
    for (int i = 0; i < 70; ++i) {
        put_be(wire, static_cast<uint64_t>(i), 8);
    }
    bytes tail = hex(
        "05 00000004 00031F41 | 04 00000008 0000060000000000 | 04 00000008 0000060000000000 |"
        "04 00000008 0000060000000000 |"
        "05 00000004 00031F41 | 04 00000008 FFFFFA0000000000 | 04 00000008 FFFFFA0000000000 |"
        "04 00000008 FFFFFA0000000000 | 04 00000008 0000010000000000");
    wire.insert(wire.end(), tail.begin(), tail.end());

    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    etp_camera_mapping_t out{};
    ASSERT_EQ(tree_decode_camera_mapping(&sb, &out), 0);
    EXPECT_EQ(out.vector_count, 64u);
    EXPECT_EQ(out.vector[63], steps(63));
    EXPECT_EQ(out.point_2.z, 1.5);
    EXPECT_EQ(out.point_3.x, -1.5);
    EXPECT_EQ(out.value_7, 0.25);
    EXPECT_EQ(sb.available, 0u);
}

// ---- configuration keys ----

// The four fixed children of a key named "n" with the given child count.
void append_key_head(bytes& out, uint32_t children) {
    bytes prolog = hex("05 00000004");
    out.insert(out.end(), prolog.begin(), prolog.end());
    put_be(out, (children << 16) | 6000, 4);
    bytes rest = hex("14 00000005 00000001 6E | 02 00000004 00000001 | 02 00000004 00000002 | 02 00000004 00000003");
    out.insert(out.end(), rest.begin(), rest.end());
}

// `depth` keys, each the only extra child of the one above it.
bytes key_chain(int depth) {
    bytes out;
    for (int level = 1; level <= depth; ++level) {
        append_key_head(out, level < depth ? 5 : 4);
    }
    return out;
}

TEST(ConfKey, BlobValueIsRefused) {
    bytes wire;
    append_key_head(wire, 5);
    bytes blob = hex("15 00000005 00000001 AA");
    wire.insert(wire.end(), blob.begin(), blob.end());
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    etp_confkey_t out{};
    EXPECT_EQ(tree_decode_confkey(&sb, &out), -1);
}

TEST(ConfKey, NestedKeysAreConsumedWithTheirChildren) {
    // Two nested keys; the second carries a value and a nested key of its own.
    bytes wire;
    append_key_head(wire, 6);
    append_key_head(wire, 4);
    append_key_head(wire, 6);
    bytes value = hex("02 00000004 00000063");
    wire.insert(wire.end(), value.begin(), value.end());
    append_key_head(wire, 4);
    wire.push_back(0xEE);

    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    etp_confkey_t out{};
    out.kind = 9;
    ASSERT_EQ(tree_decode_confkey(&sb, &out), 0);
    EXPECT_EQ(out.kind, static_cast<uint32_t>(ETP_CONFKEY_NONE));
    EXPECT_TRUE(same_text(out.name, "n"));
    EXPECT_EQ(out.value_3, 3u);
    EXPECT_EQ(sb.available, 1u);
}

TEST(ConfKey, OnlyTheFirstValueIsRead) {
    bytes wire;
    append_key_head(wire, 6);
    bytes values = hex("01 00000004 FFFFFFFF | 02 00000004 00000001");
    wire.insert(wire.end(), values.begin(), values.end());
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    etp_confkey_t out{};
    ASSERT_EQ(tree_decode_confkey(&sb, &out), 0);
    EXPECT_EQ(out.kind, static_cast<uint32_t>(ETP_CONFKEY_S32));
    EXPECT_EQ(out.value.s32, -1);
    EXPECT_EQ(sb.available, 9u);
}

TEST(ConfKey, UnknownKindIsWrittenAsFourChildrenAndFails) {
    uint8_t buffer[128];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    etp_confkey_t key = key_of(7);
    EXPECT_EQ(tree_encode_confkey(&sb, &key), -1);
    bytes expected = hex(
        "05 00000004 00051770 | 14 00000005 00000001 6B | 02 00000004 00000001 | 02 00000004 00000002 |"
        "02 00000004 00000003");
    EXPECT_EQ(hex_string(buffer, sb.write_pos), hex_string(expected));
}

TEST(ConfKey, NestingDepthIsBoundedAtSixteen) {
    bytes sixteen = key_chain(ETP_CONFKEY_MAX_DEPTH);
    sbuff_t sb;
    sbuff_init_rd(&sb, sixteen.data(), static_cast<uint32_t>(sixteen.size()));
    etp_confkey_t out{};
    EXPECT_EQ(tree_decode_confkey(&sb, &out), 0);
    EXPECT_EQ(sb.available, 0u);
    sixteen = key_chain(ETP_CONFKEY_MAX_DEPTH);
    sbuff_init_rd(&sb, sixteen.data(), static_cast<uint32_t>(sixteen.size()));
    EXPECT_EQ(consume_config_key(&sb), 0);
    EXPECT_EQ(sb.available, 0u);

    for (int depth : {ETP_CONFKEY_MAX_DEPTH + 1, 10000}) {
        bytes deep = key_chain(depth);
        sbuff_init_rd(&sb, deep.data(), static_cast<uint32_t>(deep.size()));
        EXPECT_EQ(tree_decode_confkey(&sb, &out), -1) << depth;
        deep = key_chain(depth);
        sbuff_init_rd(&sb, deep.data(), static_cast<uint32_t>(deep.size()));
        EXPECT_EQ(consume_config_key(&sb), -1) << depth;
        // Skipping does not look at keys and takes the whole chain.
        deep = key_chain(depth);
        sbuff_init_rd(&sb, deep.data(), static_cast<uint32_t>(deep.size()));
        EXPECT_EQ(tree_skip_next(&sb), 0) << depth;
        EXPECT_EQ(sb.available, 0u);
    }
}

// ---- skipping ----

TEST(Skip, DeepChainsOfNodesDoNotUseTheStack) {
    for (int depth : {10000, 300000}) {
        bytes wire;
        for (int i = 0; i < depth; ++i) {
            bytes prolog = hex("05 00000004 00011F41");
            wire.insert(wire.end(), prolog.begin(), prolog.end());
        }
        bytes leaf = hex("02 00000004 00000001 | EE");
        wire.insert(wire.end(), leaf.begin(), leaf.end());
        sbuff_t sb;
        sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
        EXPECT_EQ(tree_skip_next(&sb), 0) << depth;
        EXPECT_EQ(sb.available, 1u);

        // The same chain without its leaf runs out of bytes.
        wire.erase(wire.end() - static_cast<std::ptrdiff_t>(leaf.size()), wire.end());
        sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
        EXPECT_EQ(tree_skip_next(&sb), -1) << depth;
    }
}

TEST(Skip, FieldsAreSkippedByLengthWhateverTheirType) {
    bytes wire = hex("63 00000003 010203 | 15 00000010 0000");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    EXPECT_EQ(tree_skip_next(&sb), 0);
    EXPECT_EQ(sb.read_pos, 8u);
    EXPECT_EQ(tree_skip_next(&sb), -1);  // length beyond the bytes present
}

}  // namespace
