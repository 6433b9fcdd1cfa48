// The response definition table against a copy written out by hand, and the
// value type numbers and record layouts that decoded values are read through.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "expected_definitions.h"
#include "qtp_response_definitions.h"

namespace {

// The type numbers are read by the tracker from decoded slots: they are part
// of the interface, not a private enumeration.
static_assert(QTP_VALUE_NONE == 0);
static_assert(QTP_VALUE_U32 == 1 && QTP_VALUE_S32 == 2 && QTP_VALUE_U64 == 3 && QTP_VALUE_S64 == 4);
static_assert(QTP_VALUE_FIXED16X16 == 5 && QTP_VALUE_FIXED16X16_ARRAY == 6);
static_assert(QTP_VALUE_STRING == 7 && QTP_VALUE_STRING_ARRAY == 8);
static_assert(QTP_VALUE_POINT2D == 9 && QTP_VALUE_POINT3D == 10 && QTP_VALUE_BLOB == 13);
static_assert(QTP_VALUE_STREAM_TYPE_LIST == 14 && QTP_VALUE_COLUMN_LIST == 15);
static_assert(QTP_VALUE_STREAM_ROW == 16 && QTP_VALUE_CONFIG_KEY == 18);
static_assert(QTP_VALUE_EXTENSION_LIST == 20 && QTP_VALUE_KEY_VALUES == 21);
static_assert(QTP_VALUE_KEY_VALUE_LIST == 22 && QTP_VALUE_U32_PAIR == 23);
static_assert(QTP_VALUE_U32_PAIR_LIST == 24 && QTP_VALUE_LED_CONFIG_LIST == 25);
static_assert(QTP_VALUE_REGION_GROUP_LIST == 26);

// Record layouts that decoded values and the tracker's copies share.
static_assert(offsetof(qtp_stream_type_record_t, name) == 8);
static_assert(offsetof(qtp_stream_type_record_t, description) == 72);
static_assert(offsetof(qtp_column_record_t, name) == 12);
static_assert(offsetof(qtp_column_record_t, description) == 76);
static_assert(offsetof(qtp_extension_record_t, name) == 8);
static_assert(offsetof(qtp_key_value_record_t, text) == 4);
static_assert(offsetof(qtp_led_record_t, value_4) == 12);
static_assert(offsetof(qtp_region_group_record_t, value_9) == 32);

class ResponseDefinitionRow : public testing::TestWithParam<expected_definition> {};

TEST_P(ResponseDefinitionRow, MatchesTheHandWrittenRow) {
    const expected_definition& row = GetParam();
    qtp_response_definition_t definition;
    std::memset(&definition, 0xAB, sizeof definition);
    qtp_response_definition(row.op_code, &definition);

    ASSERT_EQ(definition.count, row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) {
        EXPECT_EQ(definition.value_ids[i], row.values[i].first) << "value " << i;
        EXPECT_EQ(static_cast<uint32_t>(definition.value_types[i]), row.values[i].second)
            << "value " << i;
    }
    for (size_t i = row.values.size(); i < QTP_RESPONSE_MAX_VALUES; ++i) {
        EXPECT_EQ(definition.value_ids[i], 0u) << "stale entry " << i;
        EXPECT_EQ(static_cast<uint32_t>(definition.value_types[i]), 0u) << "stale entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseDefinitionRow, testing::ValuesIn(expected_definitions()),
                         [](const auto& info) { return "op_" + std::to_string(info.param.op_code); });

// Every op code without a row, setters and unknown codes alike, answers with
// nothing; and a lookup clears whatever the record held.
TEST(ResponseDefinition, OpCodesWithoutRowHaveNoValues) {
    std::set<uint32_t> listed;
    for (const expected_definition& row : expected_definitions()) {
        listed.insert(row.op_code);
    }
    ASSERT_EQ(listed.size(), 44u);

    std::vector<uint32_t> unlisted = {0x10000 + 1000, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t op = 0; op <= 0xFFFF; ++op) {
        if (listed.count(op) == 0) {
            unlisted.push_back(op);
        }
    }
    for (uint32_t op : unlisted) {
        qtp_response_definition_t definition;
        std::memset(&definition, 0xAB, sizeof definition);
        qtp_response_definition(op, &definition);
        ASSERT_EQ(definition.count, 0u) << "op " << op;
        for (size_t i = 0; i < QTP_RESPONSE_MAX_VALUES; ++i) {
            ASSERT_EQ(definition.value_ids[i], 0u) << "op " << op;
            ASSERT_EQ(static_cast<uint32_t>(definition.value_types[i]), 0u) << "op " << op;
        }
    }
}

// A NULL record is refused without writing anywhere: the lookup has no
// result to give, so what shows is that the table still answers every row as
// written out by hand, before and after.
TEST(ResponseDefinition, NullRecordIsIgnored) {
    for (const expected_definition& row : expected_definitions()) {
        SCOPED_TRACE("op " + std::to_string(row.op_code));
        qtp_response_definition(row.op_code, nullptr);
        qtp_response_definition_t definition;
        std::memset(&definition, 0xAB, sizeof definition);
        qtp_response_definition(row.op_code, &definition);
        ASSERT_EQ(definition.count, row.values.size());
        for (size_t i = 0; i < row.values.size(); ++i) {
            EXPECT_EQ(definition.value_ids[i], row.values[i].first);
            EXPECT_EQ(static_cast<uint32_t>(definition.value_types[i]), row.values[i].second);
        }
    }
    qtp_response_definition(0xFFFFFFFFu, nullptr);
}

}  // namespace
