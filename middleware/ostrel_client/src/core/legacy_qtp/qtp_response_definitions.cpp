// The response definition table: the values each op code's response or
// notification carries, in order, with their types.
#include "qtp_response_definitions.h"

namespace {

// Lookup scans the rows in order and stops at the first match, so a second row with the same op
// code would never be returned.
struct definition_row {
    uint32_t op_code;
    qtp_response_definition_t definition;
};

// Type 11 is what the device declares for op 1090; nothing decodes it, so such
// a response fails to decode rather than being misread.
constexpr auto QTP_VALUE_TYPE_11 = static_cast<qtp_value_type_t>(11);

// Short names that keep the long rows readable.
constexpr qtp_value_type_t P3 = QTP_VALUE_POINT3D;
constexpr qtp_value_type_t STR = QTP_VALUE_STRING;

// Each row gives the value count, then the value ids and types in wire order; array entries not
// listed are zero, which gives the zeroed tail the header promises. For example, op 1420 carries
// four strings named 7 to 10, and 2110 carries a u32, two fixed16x16 values and two points.
// Notification rows share this table with response rows.
constexpr definition_row kDefinitions[] = {
    {1000, {1, {0}, {QTP_VALUE_U32}}},
    {1032, {1, {52}, {QTP_VALUE_U32}}},
    {1071, {1, {52}, {QTP_VALUE_U32}}},
    {1090, {1, {1}, {QTP_VALUE_TYPE_11}}},
    {1100, {1, {2}, {QTP_VALUE_BLOB}}},
    {1200, {1, {3}, {QTP_VALUE_STREAM_TYPE_LIST}}},
    {1210, {1, {4}, {QTP_VALUE_COLUMN_LIST}}},
    {1310, {1, {32}, {QTP_VALUE_CONFIG_KEY}}},
    {1330, {1, {45}, {QTP_VALUE_KEY_VALUES}}},
    {1350, {1, {51}, {QTP_VALUE_KEY_VALUE_LIST}}},
    {1400, {8, {6, 6, 6, 6, 6, 6, 6, 6}, {P3, P3, P3, P3, P3, P3, P3, P3}}},
    {1420, {4, {7, 8, 9, 10}, {STR, STR, STR, STR}}},
    {1430, {3, {14, 15, 16}, {P3, P3, P3}}},
    {1450, {3, {14, 15, 16}, {P3, P3, P3}}},  // notification: display area changed
    {1460, {1, {17}, {QTP_VALUE_U32}}},
    {1480, {2, {19, 20}, {P3, P3}}},
    {1485, {1, {21}, {QTP_VALUE_U32}}},
    {1490, {1, {46}, {QTP_VALUE_KEY_VALUES}}},
    {1510, {1, {41}, {QTP_VALUE_BLOB}}},
    {1610, {1, {23}, {QTP_VALUE_FIXED16X16}}},
    {1630, {1, {24}, {QTP_VALUE_FIXED16X16_ARRAY}}},
    {1640, {1, {23}, {QTP_VALUE_FIXED16X16}}},  // notification
    {1650, {1, {47}, {QTP_VALUE_U32_PAIR}}},
    {1670, {1, {48}, {QTP_VALUE_U32_PAIR_LIST}}},
    {1680, {1, {47}, {QTP_VALUE_U32_PAIR}}},  // notification
    {1700, {1, {25}, {STR}}},
    {1810, {1, {26}, {QTP_VALUE_EXTENSION_LIST}}},
    {1820, {1, {27}, {QTP_VALUE_EXTENSION_LIST}}},
    {1920, {1, {40}, {QTP_VALUE_U32}}},
    {2010, {1, {34}, {STR}}},
    {2030, {1, {33}, {QTP_VALUE_STRING_ARRAY}}},
    {2110,
     {5,
      {35, 36, 37, 38, 39},
      {QTP_VALUE_U32, QTP_VALUE_FIXED16X16, QTP_VALUE_FIXED16X16, P3, P3}}},
    {3060, {1, {42}, {QTP_VALUE_STRING_ARRAY}}},
    {3080, {2, {43, 44}, {STR, QTP_VALUE_BLOB}}},
    {3110, {1, {31}, {QTP_VALUE_U32}}},  // notification
    {3170, {1, {50}, {QTP_VALUE_U32}}},
    {3180, {1, {50}, {QTP_VALUE_U32}}},  // notification
    {3200, {1, {53}, {STR}}},            // notification
    {3210, {1, {54}, {STR}}},            // notification
    {3220, {1, {49}, {QTP_VALUE_U32}}},  // notification
    {3300, {1, {55}, {STR}}},
    {3320, {1, {56}, {QTP_VALUE_STRING_ARRAY}}},
    {3330, {1, {55}, {STR}}},  // notification
    {5000, {1, {22}, {QTP_VALUE_BLOB}}},
};

// Checked at compile time: every row must declare between 1 and 8 values, because an op code with
// no values is represented by having no row.
constexpr bool counts_fit() {
    for (const definition_row& row : kDefinitions) {
        if (row.definition.count == 0 || row.definition.count > QTP_RESPONSE_MAX_VALUES) {
            return false;
        }
    }
    return true;
}
static_assert(counts_fit(), "an op code without values needs no row");

}  // namespace

// The output is cleared first, so an op code without a row gets count 0 with every id 0 and every
// type QTP_VALUE_NONE; a matching row then replaces it whole. For example, op 1650 gives count 1,
// id 47, type QTP_VALUE_U32_PAIR.
void qtp_response_definition(uint32_t op_code, qtp_response_definition_t* definition) {
    if (definition == nullptr) {
        return;
    }
    *definition = qtp_response_definition_t{};
    for (const definition_row& row : kDefinitions) {
        if (row.op_code == op_code) {
            *definition = row.definition;
            return;
        }
    }
}
