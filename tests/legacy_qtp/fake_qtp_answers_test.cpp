// The fake device answers every request op code of the codec with values of
// the shape the codec expects for it, so that any operation, and a platform
// module's whole set-up, runs against its defaults.
#include <gtest/gtest.h>

#include <set>

#include "tracker_fixtures.h"

namespace {

// Every op code a request builder sends, written out here rather than taken
// from the builders.
constexpr uint32_t kRequestOps[] = {
    1000, 1010, 1011, 1020, 1030, 1031, 1032, 1060, 1070, 1071, 1080, 1081, 1100, 1110,
    1200, 1210, 1220, 1230, 1310, 1330, 1350, 1400, 1420, 1430, 1440, 1460, 1470, 1480,
    1485, 1490, 1500, 1510, 1610, 1620, 1630, 1650, 1660, 1670, 1700, 1710, 1800, 1810,
    1820, 1920, 1930, 2010, 2020, 2030, 2110, 3000, 3010, 3040, 3050, 3060, 3070, 3080,
    3090, 3100, 3160, 3170, 3300, 3310, 3320, 3360, 3361, 5000,
};
static_assert(std::size(kRequestOps) == 66);

// The operations whose model checks the request's fields or the calibration
// state: a bare request gets a device status.
const std::set<uint32_t> kRefusedBare = {1011, 1030, 1031, 1032, 1060, 1070, 1071, 1080,
                                          1081, 1110, 1310, 1440, 1470, 1620, 1660, 3100, 3160};

// A request without fields: the device must cope with what it lacks.
size_t bare_request(uint32_t op_code, uint32_t id, uint8_t* buffer) {
    const uint32_t words[] = {'Q', id, 0, op_code, 0, 0};
    for (size_t w = 0; w < 6; ++w)
        for (int b = 0; b < 4; ++b) buffer[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
    return 24;
}

TEST(fake_qtp_answers, EveryRequestOpIsAnsweredInTheShapeItsResponseHas) {
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    for (uint32_t op : kRequestOps) {
        // Ahead of the request whose answer names it.
        if (op == 3080) {
            auto model = t.device.settings();
            model.files[""] = {1, 2, 3};
            t.device.set_settings(model);
        }
        qtp_package_t response{};
        const tracker_error_t result = t.exchange(
            [op](uint32_t id, uint8_t* buffer, size_t) { return bare_request(op, id, buffer); },
            &response);
        // A request without its fields, or one out of order for the device's
        // calibration state, is refused with a device status; it is still
        // answered, and only a success carries values.
        if (kRefusedBare.count(op) != 0) {
            EXPECT_TRUE(result == TRACKER_ERROR_BAD_STATE || result == TRACKER_ERROR_INVALID_PARAMETER ||
                        result == TRACKER_ERROR_NOT_SUPPORTED)
                << op << " gave " << result;
            continue;
        }
        ASSERT_EQ(result, TRACKER_ERROR_NO_ERROR) << op;
        qtp_response_definition_t definition;
        qtp_response_definition(op, &definition);
        ASSERT_EQ(response.value_count, static_cast<int32_t>(definition.count)) << op;
        for (uint32_t i = 0; i < definition.count; ++i)
            EXPECT_EQ(response.values[i].type, definition.value_types[i]) << op << " value " << i;
    }
}

}  // namespace
