// The client library's conversion tables and the initial-values buffer, each
// against rows written out by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "property.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

// Each row is traced through two calls: the prp error is converted, and that converted code, not
// the prp one, is then narrowed for property reads and writes. For example, prp 4 converts to 11
// and narrows to 1, and prp 11 converts to 4 and narrows to 13. A prp value past the table, 1000,
// gives 1 in both columns.
TEST(Tables, PrpErrorsConvertedAndPropertyResultsNarrowed) {
    // prp, qarel, narrowed for property reads and writes
    const int rows[][3] = {{0, 0, 0},   {1, 1, 1},   {2, 3, 3},   {3, 5, 5},   {4, 11, 1},  {5, 12, 1},  {6, 1, 1},
                           {7, 13, 13}, {8, 8, 8},   {9, 1, 1},   {10, 7, 1},  {11, 4, 13}, {12, 1, 1},  {13, 1, 1},
                           {14, 15, 15}, {15, 10, 1}, {16, 17, 1}, {17, 1, 1}, {18, 18, 5}, {19, 19, 19}, {20, 1, 1},
                           {1000, 1, 1}};
    for (const auto& row : rows) {
        const qarel_error_t converted = qarel_error_from_prp_error_enum(static_cast<prp_error_enum_t>(row[0]));
        // The streamed prp value names the failing row, because the loop runs all rows even after
        // one fails.
        EXPECT_EQ(converted, row[1]) << "prp " << row[0];
        EXPECT_EQ(qarel_property_map_error(converted), row[2]) << "prp " << row[0];
    }
    // These three codes come from no prp row, so they are narrowed directly: callback-in-progress
    // passes through unchanged, while firmware-upgrade and timed-out both narrow to internal.
    EXPECT_EQ(qarel_property_map_error(QAREL_ERROR_CALLBACK_IN_PROGRESS), QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(qarel_property_map_error(QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS), QAREL_ERROR_INTERNAL);
    EXPECT_EQ(qarel_property_map_error(QAREL_ERROR_TIMED_OUT), QAREL_ERROR_INTERNAL);
}

// Each public stream is checked against three maps at once. Stream 8, for instance, has prp stream
// 0, compound stream 2 and no legacy stream (-1). Streams 13 and -1, one past the end and below
// it, give 0, 0 and -1.
TEST(Tables, StreamMaps) {
    // public stream, prp stream, compound stream, legacy stream
    const int rows[][4] = {{0, 3, 0, 1},  {1, 4, 0, 1},  {2, 5, 0, 1},  {3, 0, 0, 4},   {4, 2, 0, 10},
                           {5, 6, 0, 1},  {6, 0, 0, 9},  {7, 22, 0, 8}, {8, 0, 2, -1},  {9, 0, 3, 5},
                           {10, 0, 4, -1}, {11, 19, 0, -1}, {12, 29, 0, 1}, {13, 0, 0, -1}, {-1, 0, 0, -1}};
    for (const auto& row : rows) {
        const auto stream = static_cast<qarel_stream_t>(row[0]);
        EXPECT_EQ(prp_stream_enum_from_stream(stream), row[1]) << "stream " << row[0];
        EXPECT_EQ(prp_compound_stream_enum_from_stream(stream), row[2]) << "stream " << row[0];
        EXPECT_EQ(legacy_stream_from_stream(stream), row[3]) << "stream " << row[0];
    }
    // The internal-stream map gives 0 both for some listed streams (0, 1, 12) and for values off
    // either end (17 and -1).
    const int internal[][2] = {{0, 0},   {1, 0},   {2, 1},   {3, 9},   {4, 8},   {5, 10},  {6, 7},  {7, 11},
                               {8, 23},  {9, 26},  {10, 27}, {11, 28}, {12, 0},  {13, 30}, {14, 31}, {15, 32},
                               {16, 33}, {17, 0},  {-1, 0}};
    for (const auto& row : internal) {
        EXPECT_EQ(prp_stream_enum_from_internal_stream(static_cast<qarel_internal_stream_t>(row[0])), row[1])
            << "internal " << row[0];
    }
}

// Each test gets a fresh sif context laid over the fixture's own array and a buffer created on
// that context. SetUp asserts both, so a test body never runs with a null context or an uncreated
// buffer.
struct buffer_fixture : ::testing::Test {
    // The context lives inside this array, so the array is aligned to 8 and passed with its full
    // size.
    alignas(8) uint8_t memory[512];
    sif_ctx* sif = nullptr;
    notification_initial_values_buffer_t buffer{};
    void SetUp() override {
        sif = sif_context_create(1, 0, 0, memory, sizeof memory);
        ASSERT_NE(sif, nullptr);
        ASSERT_TRUE(notification_initial_values_buffer_create(&buffer, sif));
    }
    void TearDown() override {
        // The buffer is destroyed before the context it was created on.
        notification_initial_values_buffer_destroy(&buffer);
        sif_context_destroy(sif);
    }
    // Only calibration_id.value is set, and the checks read it back through the same member, so a
    // value round-trips whatever property it is filed under.
    static prp_property_union_t value(uint32_t v) {
        prp_property_union_t u{};
        u.calibration_id.value = v;
        return u;
    }
    // Passes ticket 0. The tests that need a real ticket call
    // notification_initial_values_buffer_add directly.
    notification_initial_value_fate_t add(uint32_t property, const prp_property_union_t& v, bool for_subscriber) {
        return notification_initial_values_buffer_add(&buffer, static_cast<prp_property_enum_t>(property), &v,
                                                      for_subscriber, 0);
    }
    // Takes the next entry: the property's, for each requester given a value
    // (0: not for that one), with that value.
    void expect_popped(prp_property_enum_t property, uint32_t subscriber_v, uint32_t notification_v) {
        notification_initial_values_buffer_entry_t entry{};
        // An ASSERT in a helper only returns from the helper, so a failed pop still reports but
        // the test goes on.
        ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
        EXPECT_EQ(entry.property, property);
        // A requester whose flag is clear reads as 0 here. This is why tests only ever store
        // nonzero values.
        EXPECT_EQ(entry.for_subscriber ? entry.subscriber_value.calibration_id.value : 0, subscriber_v);
        EXPECT_EQ(entry.for_notification ? entry.notification_value.calibration_id.value : 0, notification_v);
    }
    // A live notification of the property with the value v.
    bool supersede(prp_property_enum_t property, uint32_t v = 0) {
        // Returns true when the live notification is held back from the callbacks and false when
        // it is delivered.
        const prp_property_union_t live = value(v);
        return notification_initial_values_buffer_supersede(&buffer, property, &live);
    }
};

TEST_F(buffer_fixture, CreateNeedsBufferAndContext) {
    notification_initial_values_buffer_t other{};
    // Creation fails on a null buffer or a null context. The fixture's buffer is not touched, so
    // TearDown still destroys a valid one.
    EXPECT_FALSE(notification_initial_values_buffer_create(nullptr, sif));
    EXPECT_FALSE(notification_initial_values_buffer_create(&other, nullptr));
    EXPECT_EQ(notification_initial_values_buffer_required_mutexes_count, 1u);
}

// Each requester keeps its own start's value: the second start's value,
// newer, is not the first one's.
TEST_F(buffer_fixture, OneEntryForBothRequestersEachWithItsOwnValue) {
    const prp_property_union_t first = value(1);
    const prp_property_union_t second = value(2);
    // Both adds are KEPT and land in one entry: 1 marked for the subscriber, then 2 marked for the
    // notification requester.
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_CALIBRATION_ID, first, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_CALIBRATION_ID, second, false), NOTIFICATION_INITIAL_VALUE_KEPT);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1u);
    expect_popped(PRP_PROPERTY_ENUM_CALIBRATION_ID, 1, 2);
    notification_initial_values_buffer_entry_t entry{};
    // The single pop emptied the buffer, so the next pop reports false.
    EXPECT_FALSE(notification_initial_values_buffer_pop(&buffer, &entry));
}

// Pops come from the end of the list. Properties 2, 4 and 6 go in that order and come out 6, 4, 2.
// The second add of 2, for the other requester, merges into its existing slot rather than moving
// it to the end.
TEST_F(buffer_fixture, PoppedInReverseOrderOfFirstAddition) {
    const prp_property_union_t v = value(7);
    for (uint32_t p : {2u, 4u, 6u}) {
        ASSERT_EQ(add(p, v, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    }
    // An overwrite keeps its place.
    ASSERT_EQ(add(2, v, false), NOTIFICATION_INITIAL_VALUE_KEPT);
    notification_initial_values_buffer_entry_t entry{};
    for (uint32_t p : {6u, 4u, 2u}) {
        ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
        EXPECT_EQ(entry.property, p);
    }
}

// The buffer holds 25 entries. The 26th distinct property is refused with NO_ROOM, and the count
// stays at 25 until clear empties it to 0.
TEST_F(buffer_fixture, FullBufferDropsTheTwentySixth) {
    const prp_property_union_t v = value(3);
    for (uint32_t p = 0; p < 25; ++p) {
        ASSERT_EQ(add(p, v, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    }
    EXPECT_EQ(add(25, v, true), NOTIFICATION_INITIAL_VALUE_NO_ROOM);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 25u);
    notification_initial_values_buffer_clear(&buffer);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0u);
}

TEST_F(buffer_fixture, RemoveTakesOneMarkAndMovesTheLastEntryIn) {
    const prp_property_union_t v = value(5);
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_DISPLAY_AREA, v, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_DISPLAY_AREA, v, false), NOTIFICATION_INITIAL_VALUE_KEPT);
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_FAULTS, v, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_WARNINGS, v, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    // Removing the subscriber mark leaves the entry, since its notification mark remains. The
    // repeat finds no subscriber mark, returns false and leaves the count at 3.
    EXPECT_TRUE(notification_initial_values_buffer_remove(&buffer, PRP_PROPERTY_ENUM_DISPLAY_AREA, true));
    EXPECT_FALSE(notification_initial_values_buffer_remove(&buffer, PRP_PROPERTY_ENUM_DISPLAY_AREA, true));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 3u);
    // With both marks gone the entry leaves. The slots [DISPLAY_AREA, FAULTS, WARNINGS] become
    // [WARNINGS, FAULTS], so popping from the end yields FAULTS and then WARNINGS.
    EXPECT_TRUE(notification_initial_values_buffer_remove(&buffer, PRP_PROPERTY_ENUM_DISPLAY_AREA, false));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 2u);
    notification_initial_values_buffer_entry_t entry{};
    ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
    EXPECT_EQ(entry.property, PRP_PROPERTY_ENUM_FAULTS);  // the last entry took the removed one's place
    ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
    EXPECT_EQ(entry.property, PRP_PROPERTY_ENUM_WARNINGS);
}

// A live notification drops the property's buffered value and every value
// whose ticket it came after; a value with a later ticket, and other
// properties' values, stay.
TEST_F(buffer_fixture, ALiveNotificationSupersedesTheValuesOfStartsBeforeIt) {
    const prp_property_union_t v = value(4);
    const auto faults = PRP_PROPERTY_ENUM_FAULTS;
    // The ticket is taken before the start is sent, as a start's answer would carry it.
    const uint32_t before = notification_initial_values_buffer_ticket(&buffer, faults);
    ASSERT_EQ(notification_initial_values_buffer_add(&buffer, faults, &v, true, before), NOTIFICATION_INITIAL_VALUE_KEPT);
    ASSERT_EQ(add(PRP_PROPERTY_ENUM_WARNINGS, v, true), NOTIFICATION_INITIAL_VALUE_KEPT);
    // With no hold on faults, the live notification is delivered and drops the buffered faults
    // entry. The warnings entry stays, so the count becomes 1.
    EXPECT_FALSE(supersede(faults)) << "delivered, not held back";
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1u) << "the buffered faults value went";
    // The answer of a start sent before the live notification comes after it.
    EXPECT_EQ(notification_initial_values_buffer_add(&buffer, faults, &v, false, before), NOTIFICATION_INITIAL_VALUE_STALE);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1u) << "and is dropped";
    // The live notification advanced the faults ticket, so a start begun now gets a new one and
    // its answer is KEPT.
    const uint32_t after = notification_initial_values_buffer_ticket(&buffer, faults);
    EXPECT_NE(after, before);
    ASSERT_EQ(notification_initial_values_buffer_add(&buffer, faults, &v, false, after), NOTIFICATION_INITIAL_VALUE_KEPT);
    notification_initial_values_buffer_entry_t entry{};
    ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
    EXPECT_EQ(entry.property, faults);
    // This add was only for the notification requester, and it lands at the end, so it pops first.
    EXPECT_TRUE(entry.for_notification);
    ASSERT_TRUE(notification_initial_values_buffer_pop(&buffer, &entry));
    EXPECT_EQ(entry.property, PRP_PROPERTY_ENUM_WARNINGS);
    // A clear empties the list but keeps the counts: a start still on its way
    // keeps its ticket's meaning.
    notification_initial_values_buffer_clear(&buffer);
    // The ticket still equals the one taken after the live notification, so an answer carrying the
    // old one stays stale after the clear.
    EXPECT_EQ(notification_initial_values_buffer_ticket(&buffer, faults), after);
}

// A hold keeps the property's live notifications from the callbacks until a
// value is kept or the hold released; other properties' are delivered.
TEST_F(buffer_fixture, AHoldLastsUntilAValueIsKeptOrItIsReleased) {
    const prp_property_union_t v = value(6);
    const auto faults = PRP_PROPERTY_ENUM_FAULTS;
    // hold_back returns the ticket that the held start's answer will carry.
    uint32_t ticket = notification_initial_values_buffer_hold_back(&buffer, faults);
    // Faults is held, so its live notification is kept back (true). Warnings has no hold and is
    // delivered (false).
    EXPECT_TRUE(supersede(faults));
    EXPECT_FALSE(supersede(PRP_PROPERTY_ENUM_WARNINGS));
    // A live notification came after this ticket, so the answer is STALE and the hold stays on.
    EXPECT_EQ(notification_initial_values_buffer_add(&buffer, faults, &v, true, ticket), NOTIFICATION_INITIAL_VALUE_STALE);
    EXPECT_TRUE(supersede(faults)) << "a stale value leaves the hold on";
    ticket = notification_initial_values_buffer_ticket(&buffer, faults);
    // A fresh ticket lets the value be kept. Keeping a value ends the hold, so the next faults
    // notification is delivered and drops this entry.
    EXPECT_EQ(notification_initial_values_buffer_add(&buffer, faults, &v, true, ticket), NOTIFICATION_INITIAL_VALUE_KEPT);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1u);
    // Delivered from here, and no newer than what it supersedes.
    EXPECT_FALSE(supersede(faults));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0u);
    notification_initial_values_buffer_hold_back(&buffer, faults);
    // After a release with no value kept and nothing held back since, the next notification is
    // delivered and nothing is buffered.
    EXPECT_TRUE(notification_initial_values_buffer_release(&buffer, faults, false, true));
    EXPECT_FALSE(supersede(faults));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0u);
}

// A start that kept no value ends its hold with the last live notification
// it held back as its requester's first value; one released with a value,
// or one that held nothing back, adds nothing.
TEST_F(buffer_fixture, AHoldReleasedWithoutAValueKeepsTheLastLiveNotification) {
    const auto faults = PRP_PROPERTY_ENUM_FAULTS;
    notification_initial_values_buffer_hold_back(&buffer, faults);
    // Both 7 and 8 are held back, and only the last one, 8, survives the release as the
    // subscriber's value.
    EXPECT_TRUE(supersede(faults, 7));
    EXPECT_TRUE(supersede(faults, 8));
    EXPECT_TRUE(notification_initial_values_buffer_release(&buffer, faults, true, true));
    expect_popped(faults, 8, 0);
    // A newer live notification drops it before the next processing step.
    notification_initial_values_buffer_hold_back(&buffer, faults);
    EXPECT_TRUE(supersede(faults, 9));
    // The release adds the held 9 as an entry, count 1. The delivered live notification 10 then
    // drops it, count 0.
    EXPECT_TRUE(notification_initial_values_buffer_release(&buffer, faults, true, false));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 1u);
    EXPECT_FALSE(supersede(faults, 10));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0u);
    // Nothing held back, or a value of its own kept: nothing added.
    notification_initial_values_buffer_hold_back(&buffer, faults);
    // Nothing was held back during this hold, so the release adds no entry.
    EXPECT_TRUE(notification_initial_values_buffer_release(&buffer, faults, true, true));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0u);
    notification_initial_values_buffer_hold_back(&buffer, faults);
    EXPECT_TRUE(supersede(faults, 11));
    // This release adds nothing even though 11 was held back: the start kept a value of its own.
    EXPECT_TRUE(notification_initial_values_buffer_release(&buffer, faults, false, true));
    EXPECT_EQ(notification_initial_values_buffer_get_count(&buffer), 0u);
}

// Properties with type -1 yield no notification, and the call returns false. For the others, both
// the type and the value_type are checked.
TEST(Notifications, TypeTableAndEnabledEye) {
    struct row {
        prp_property_enum_t property;
        int type;  // -1: none
        int value_type;
    } rows[] = {
        {PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, 0, 2}, {PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, 1, 2},
        {PRP_PROPERTY_ENUM_DISPLAY_AREA, 3, 3},       {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 4, 1},
        {PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, 5, 2},  {PRP_PROPERTY_ENUM_DEVICE_PAUSED, 6, 2},
        {PRP_PROPERTY_ENUM_CALIBRATION_ID, 8, 4},     {PRP_PROPERTY_ENUM_ENABLED_EYE, 9, 5},
        {PRP_PROPERTY_ENUM_FAULTS, 10, 6},            {PRP_PROPERTY_ENUM_WARNINGS, 11, 6},
        {PRP_PROPERTY_ENUM_USER_PRESENCE, -1, 0},     {PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, -1, 0},
        {PRP_PROPERTY_ENUM_DEVICE_NAME, -1, 0},       {PRP_PROPERTY_ENUM_PRESENCE, -1, 0},
    };
    for (const auto& r : rows) {
        prp_property_union_t v{};
        qarel_notification_t n{};
        const bool made = qarel_notification_from_prp(r.property, &v, &n);
        EXPECT_EQ(made, r.type >= 0) << r.property;
        if (!made) continue;
        EXPECT_EQ(n.type, r.type) << r.property;
        EXPECT_EQ(n.value_type, r.value_type) << r.property;
    }
    // Enabled eye 1 maps to 0 and 2 maps to 1. Every other tested value, namely 0, 3 and the
    // all-ones word, maps to 2.
    const uint32_t eyes[][2] = {{1, 0}, {2, 1}, {0, 2}, {3, 2}, {0xFFFFFFFF, 2}};
    for (const auto& e : eyes) {
        prp_property_union_t v{};
        v.enabled_eye.value = e[0];
        qarel_notification_t n{};
        ASSERT_TRUE(qarel_notification_from_prp(PRP_PROPERTY_ENUM_ENABLED_EYE, &v, &n));
        EXPECT_EQ(n.value.enabled_eye, static_cast<int32_t>(e[1])) << e[0];
    }
    // An unterminated text arrives bounded and terminated.
    prp_property_union_t text;
    // The union is filled with 'x' bytes and has no zero byte anywhere. The conversion must copy
    // at most QAREL_NOTIFICATION_STRING_SIZE - 1 characters and terminate the string itself.
    std::memset(&text, 'x', sizeof text);
    qarel_notification_t n{};
    ASSERT_TRUE(qarel_notification_from_prp(PRP_PROPERTY_ENUM_FAULTS, &text, &n));
    EXPECT_EQ(std::strlen(n.value.string), QAREL_NOTIFICATION_STRING_SIZE - 1);
    const prp_property_enum_t as_property[] = {PRP_PROPERTY_ENUM_USER_PRESENCE,  PRP_PROPERTY_ENUM_FACE_ID_STATE,
                                               PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, PRP_PROPERTY_ENUM_FIELD_OF_USE,
                                               PRP_PROPERTY_ENUM_DISPLAY_ID,     PRP_PROPERTY_ENUM_PRESENCE,
                                               PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL};
    int count = 0;
    // Over properties 0 to 24, exactly seven are implemented as properties, and each of the seven
    // listed must be among those that report true.
    for (uint32_t p = 0; p < 25; ++p) count += qarel_notification_is_implemented_as_property(static_cast<prp_property_enum_t>(p));
    EXPECT_EQ(count, 7);
    for (auto p : as_property) EXPECT_TRUE(qarel_notification_is_implemented_as_property(p)) << p;
}

}  // namespace
