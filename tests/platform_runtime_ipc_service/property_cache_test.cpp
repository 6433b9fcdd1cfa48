// The property cache: first values, overwrites, removal, starts that await a
// value, and inert ids.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "property_cache.h"

namespace {

// Each test gets a fresh context and a cache created from it. `TearDown` destroys the cache before
// the context it was created with.
struct cache_fixture : testing::Test {
    sif_ctx* ctx = nullptr;
    std::unique_ptr<property_cache_t> cache = std::make_unique<property_cache_t>();

    void SetUp() override {
        ctx = sif_context_create(1, 0, 0, nullptr, 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(property_cache_create(ctx, cache.get()));
    }
    void TearDown() override {
        property_cache_destroy(cache.get());
        sif_context_destroy(ctx);
    }

    static prp_property_notification_t name_notification(const char* text) {
        prp_property_notification_t n{};
        n.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
        // At most size − 1 characters are copied, so the zeroed notification keeps a terminator.
        strncpy(n.value.device_name.value, text, sizeof n.value.device_name.value - 1);
        return n;
    }
};

TEST_F(cache_fixture, first_update_is_first_until_removed) {
    const auto first = name_notification("one");
    const auto second = name_notification("two");
    // Update returns true only for a property's first value since its removal. A later update
    // returns false but still overwrites, so get returns "two".
    EXPECT_TRUE(property_cache_update(cache.get(), &first));
    EXPECT_FALSE(property_cache_update(cache.get(), &second));

    prp_command_property_notifications_start_response_t response{};
    response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    ASSERT_TRUE(property_cache_get(cache.get(), &response));
    EXPECT_STREQ(response.value.device_name.value, "two");

    property_cache_remove(cache.get(), PRP_PROPERTY_ENUM_DEVICE_NAME);
    // After removal, the same value counts as first again.
    EXPECT_TRUE(property_cache_update(cache.get(), &first));
}

TEST_F(cache_fixture, get_without_a_value_leaves_the_response) {
    prp_command_property_notifications_start_response_t response{};
    response.property = PRP_PROPERTY_ENUM_FAULTS;
    // 0x5a in every byte shows that a get with nothing stored writes no byte of the response.
    memset(&response.value, 0x5a, sizeof response.value);
    EXPECT_FALSE(property_cache_get(cache.get(), &response));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&response.value);
    for (size_t i = 0; i < sizeof response.value; ++i) {
        ASSERT_EQ(bytes[i], 0x5a) << i;
    }
}

// A start answered without a value awaits the next update, which its
// subscribers then hear: it is no first value held back, nor is one after
// it. The mark goes with the property's removal, and with remove_all.
TEST_F(cache_fixture, a_start_without_a_value_has_the_next_update_sent) {
    const auto first = name_notification("one");
    prp_command_property_notifications_start_response_t response{};
    response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    // Returns false and marks the property as awaited, so the updates that follow return false.
    EXPECT_FALSE(property_cache_get_or_await(cache.get(), &response));
    EXPECT_FALSE(property_cache_update(cache.get(), &first));
    EXPECT_FALSE(property_cache_update(cache.get(), &first));
    ASSERT_TRUE(property_cache_get_or_await(cache.get(), &response));
    EXPECT_STREQ(response.value.device_name.value, "one");
    // The first pass marks the property again and then clears the mark with a second remove; the
    // second pass clears it with `remove_all`. Either way the next update is a first value again.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "remove_all" : "remove");
        property_cache_remove(cache.get(), PRP_PROPERTY_ENUM_DEVICE_NAME);
        EXPECT_FALSE(property_cache_get_or_await(cache.get(), &response));
        if (all) property_cache_remove_all(cache.get());
        else property_cache_remove(cache.get(), PRP_PROPERTY_ENUM_DEVICE_NAME);
        EXPECT_TRUE(property_cache_update(cache.get(), &first)) << "the platform module's report at subscription";
    }
    prp_command_property_notifications_start_response_t inert{};
    // `PRP_PROPERTYCOUNT` is past the last id, so no mark is set and false is returned.
    inert.property = PRP_PROPERTYCOUNT;
    EXPECT_FALSE(property_cache_get_or_await(cache.get(), &inert));
}

TEST_F(cache_fixture, every_property_keeps_its_whole_value_and_remove_all_forgets_them) {
    for (uint32_t p = 1; p < PRP_PROPERTYCOUNT; ++p) {
        prp_property_notification_t n;
        // Every byte of each notification is filled with its id, so a partial copy shows up as a
        // wrong byte.
        memset(&n, static_cast<int>(p), sizeof n);
        n.property = static_cast<prp_property_enum_t>(p);
        EXPECT_TRUE(property_cache_update(cache.get(), &n)) << p;
    }
    // Faults is a 512-byte text: every byte must come back.
    prp_command_property_notifications_start_response_t response{};
    response.property = PRP_PROPERTY_ENUM_FAULTS;
    ASSERT_TRUE(property_cache_get(cache.get(), &response));
    for (char c : response.value.faults.value) {
        ASSERT_EQ(c, static_cast<char>(PRP_PROPERTY_ENUM_FAULTS));
    }
    property_cache_remove_all(cache.get());
    for (uint32_t p = 1; p < PRP_PROPERTYCOUNT; ++p) {
        const auto id = static_cast<prp_property_enum_t>(p);
        // After `remove_all`, no property is initialized, and each next update is first again.
        EXPECT_FALSE(property_cache_get_initialized(cache.get(), id)) << p;
        prp_property_notification_t n{};
        n.property = id;
        EXPECT_TRUE(property_cache_update(cache.get(), &n)) << p;
    }
}

TEST_F(cache_fixture, ids_0_and_25_are_inert) {
    for (prp_property_enum_t id : {PRP_PROPERTY_ENUM_INVALID, PRP_PROPERTYCOUNT}) {
        // Marking ids 0 and `PRP_PROPERTYCOUNT` does nothing: their update and get both return
        // false.
        property_cache_set_initialized(cache.get(), id, true);
        EXPECT_FALSE(property_cache_get_initialized(cache.get(), id));
        prp_property_notification_t n{};
        n.property = id;
        EXPECT_FALSE(property_cache_update(cache.get(), &n));
        prp_command_property_notifications_start_response_t response{};
        response.property = id;
        EXPECT_FALSE(property_cache_get(cache.get(), &response));
    }
}

TEST(property_cache, works_without_a_mutex) {
    // A cache never passed to `property_cache_create` still tracks first updates, and destroying
    // it is allowed.
    auto cache = std::make_unique<property_cache_t>();
    prp_property_notification_t n{};
    n.property = PRP_PROPERTY_ENUM_ENABLED_EYE;
    EXPECT_TRUE(property_cache_update(cache.get(), &n));
    EXPECT_FALSE(property_cache_update(cache.get(), &n));
    property_cache_destroy(cache.get());
}

}  // namespace
