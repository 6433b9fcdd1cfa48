// The response definitions written out again by hand, as (value id, value
// type number) per op code, so that tests check the codec's table against an
// independent copy rather than against itself.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

struct expected_definition {
    uint32_t op_code;
    std::vector<std::pair<uint32_t, uint32_t>> values;  // (id, type)
};

inline void PrintTo(const expected_definition& row, std::ostream* os) { *os << "op " << row.op_code; }

inline const std::vector<expected_definition>& expected_definitions() {
    static const std::vector<expected_definition> table = {
        {1000, {{0, 1}}},
        {1032, {{52, 1}}},
        {1071, {{52, 1}}},
        {1090, {{1, 11}}},
        {1100, {{2, 13}}},
        {1200, {{3, 14}}},
        {1210, {{4, 15}}},
        {1310, {{32, 18}}},
        {1330, {{45, 21}}},
        {1350, {{51, 22}}},
        {1400, {{6, 10}, {6, 10}, {6, 10}, {6, 10}, {6, 10}, {6, 10}, {6, 10}, {6, 10}}},
        {1420, {{7, 7}, {8, 7}, {9, 7}, {10, 7}}},
        {1430, {{14, 10}, {15, 10}, {16, 10}}},
        {1450, {{14, 10}, {15, 10}, {16, 10}}},
        {1460, {{17, 1}}},
        {1480, {{19, 10}, {20, 10}}},
        {1485, {{21, 1}}},
        {1490, {{46, 21}}},
        {1510, {{41, 13}}},
        {1610, {{23, 5}}},
        {1630, {{24, 6}}},
        {1640, {{23, 5}}},
        {1650, {{47, 23}}},
        {1670, {{48, 24}}},
        {1680, {{47, 23}}},
        {1700, {{25, 7}}},
        {1810, {{26, 20}}},
        {1820, {{27, 20}}},
        {1920, {{40, 1}}},
        {2010, {{34, 7}}},
        {2030, {{33, 8}}},
        {2110, {{35, 1}, {36, 5}, {37, 5}, {38, 10}, {39, 10}}},
        {3060, {{42, 8}}},
        {3080, {{43, 7}, {44, 13}}},
        {3110, {{31, 1}}},
        {3170, {{50, 1}}},
        {3180, {{50, 1}}},
        {3200, {{53, 7}}},
        {3210, {{54, 7}}},
        {3220, {{49, 1}}},
        {3300, {{55, 7}}},
        {3320, {{56, 8}}},
        {3330, {{55, 7}}},
        {5000, {{22, 13}}},
    };
    return table;
}

// The values of op_code by the table above; empty for op codes without a row.
inline std::vector<std::pair<uint32_t, uint32_t>> expected_values(uint32_t op_code) {
    for (const expected_definition& row : expected_definitions()) {
        if (row.op_code == op_code) {
            return row.values;
        }
    }
    return {};
}
