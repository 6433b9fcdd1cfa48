// Creation and destruction of the platform module, its version texts,
// device handles, identifiers and error lines.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_api.h"
#include "text_shape.h"

namespace {

// Holds PLATMOD_MEMORY_SIZE plus 16 bytes, all set to 0xa5, so a write can be detected: refused
// creates must leave byte 0 unchanged, and the bytes past the stated size must never change.
struct module_block {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(PLATMOD_MEMORY_SIZE + 16, 0xa5);
    void* memory() { return bytes.data(); }
};

// The size defaults to the full module size; rows pass a smaller one to test the size check.
platmod_create_config_t config_for(module_block& block, qarel_api_t* api, const char* url,
                                   const char* id, size_t size = PLATMOD_MEMORY_SIZE) {
    return {api, nullptr, nullptr, nullptr, url, id, block.memory(), size};
}

// Returns true for a size of 0.
bool all_zero(const unsigned char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The returned handle is the start of the caller's block. Destroy zeroes exactly
// PLATMOD_MEMORY_SIZE bytes and leaves the byte just past them as 0xa5.
TEST(PlatmodCreate, StoresConfigurationInAZeroedBlock) {
    test_api api;
    module_block block;
    const auto config = config_for(block, api.get(), "qarel-qtp://dev", "id-1");
    platmod_t* platmod = nullptr;
    ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(static_cast<void*>(platmod), block.memory());
    EXPECT_EQ(platmod->api, api.get());
    EXPECT_STREQ(platmod->url, "qarel-qtp://dev");
    EXPECT_STREQ(platmod->device_id, "id-1");
    EXPECT_EQ(platmod->tracker, nullptr);
    // Bytes past the stated size are the caller's.
    EXPECT_EQ(block.bytes[PLATMOD_MEMORY_SIZE], 0xa5);

    EXPECT_EQ(platmod_destroy(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(all_zero(block.bytes.data(), PLATMOD_MEMORY_SIZE));
    EXPECT_EQ(block.bytes[PLATMOD_MEMORY_SIZE], 0xa5);
}

TEST(PlatmodCreate, RefusesBadArgumentsWithoutWriting) {
    test_api api;
    // Strings of 255 characters are accepted and 256 refused, so 255 is the longest url or id.
    const std::string url_255(255, 'u'), url_256(256, 'u');
    struct row {
        const char* name;
        const char* url;
        const char* id;
        size_t size;
        platmod_error_t expected;
    } rows[] = {
        {"255-character url", url_255.c_str(), "id", PLATMOD_MEMORY_SIZE, PLATMOD_ERROR_NO_ERROR},
        {"255-character id", "url", url_255.c_str(), PLATMOD_MEMORY_SIZE, PLATMOD_ERROR_NO_ERROR},
        {"256-character url", url_256.c_str(), "id", PLATMOD_MEMORY_SIZE, PLATMOD_ERROR_INVALID_PARAMETER},
        {"256-character id", "url", url_256.c_str(), PLATMOD_MEMORY_SIZE, PLATMOD_ERROR_INVALID_PARAMETER},
        {"one byte short", "url", "id", PLATMOD_MEMORY_SIZE - 1, PLATMOD_ERROR_INVALID_PARAMETER},
        {"NULL url", nullptr, "id", PLATMOD_MEMORY_SIZE, PLATMOD_ERROR_INVALID_PARAMETER},
        {"NULL id", "url", nullptr, PLATMOD_MEMORY_SIZE, PLATMOD_ERROR_INVALID_PARAMETER},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        module_block block;
        const auto config = config_for(block, api.get(), r.url, r.id, r.size);
        platmod_t* platmod = nullptr;
        EXPECT_EQ(platmod_create(&platmod, &config), r.expected);
        // A refused create must leave the out pointer null and byte 0 of the block unchanged; only
        // that byte is checked.
        if (r.expected != PLATMOD_ERROR_NO_ERROR) {
            EXPECT_EQ(platmod, nullptr);
            EXPECT_EQ(block.bytes[0], 0xa5);
        }
    }

    // Null out pointer, null config and null memory are each refused, and no create in this test
    // logs anything.
    module_block block;
    auto config = config_for(block, api.get(), "url", "id");
    platmod_t* platmod = nullptr;
    EXPECT_EQ(platmod_create(nullptr, &config), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_create(&platmod, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    config.memory = nullptr;
    EXPECT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(api.log_entries().empty());
}

TEST(PlatmodCreate, VersionsAndHandles) {
    // The API version and build text are fixed values.
    EXPECT_EQ(platmod_get_api_version(), 58);
    char text[256];
    EXPECT_EQ(platmod_get_build_version(nullptr, text), PLATMOD_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Legacy QTP (4.19.0/3)");
    // UINT64_MAX is the invalid handle; of the values checked, only 0 counts as valid.
    EXPECT_EQ(platmod_get_invalid_device_handle(nullptr), UINT64_MAX);
    EXPECT_TRUE(platmod_is_valid_device_handle(nullptr, 0));
    EXPECT_FALSE(platmod_is_valid_device_handle(nullptr, 1));
    EXPECT_FALSE(platmod_is_valid_device_handle(nullptr, UINT64_MAX));
}

// The identifier is cut to fit the buffer: 37 bytes give the full 36 characters, 36 bytes give 35,
// and 8 give 7, each terminated.
TEST(PlatmodUuid, ShapeForEachBufferSize) {
    char full[37];
    EXPECT_EQ(platmod_get_uuid(full, sizeof(full)), 1);
    EXPECT_EQ(strlen(full), 36u);
    EXPECT_TRUE(has_shape(full, UUID_SHAPE)) << full;

    // 36 bytes always take the formatted identifier, cut to 35 characters.
    char cut[36];
    EXPECT_EQ(platmod_get_uuid(cut, sizeof(cut)), 1);
    EXPECT_EQ(strlen(cut), 35u);
    EXPECT_TRUE(has_shape(cut, RANDOM_UUID_SHAPE.substr(0, 35))) << cut;

    char eight[8];
    EXPECT_EQ(platmod_get_uuid(eight, sizeof(eight)), 1);
    EXPECT_EQ(strlen(eight), 7u);
    EXPECT_TRUE(has_shape(eight, "xxxxxxx")) << eight;

    char second[36];
    platmod_get_uuid(second, sizeof(second));
    // Two 36-byte results must differ, so the cut form is not a fixed text.
    EXPECT_STRNE(cut, second);
}

// The kernel's text is kept only when all 36 characters came: a short read
// takes the random form.
TEST(PlatmodUuid, ShortKernelTextTakesTheRandomForm) {
    // The kernel text is passed in along with the count read, so each short count can be tried
    // without a file: -1, 0, 1 and 35 must all give a 36-character random form that differs from
    // the kernel text.
    const char kernel[] = "0123abcd-0000-1111-2222-333344445555";
    const struct {
        const char* name;
        long got;
    } rows[] = {{"no file", -1}, {"nothing read", 0}, {"one character", 1}, {"35 characters", 35}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char buffer[37];
        // Filled with 'x' first, so leftover bytes cannot pass for output.
        std::memset(buffer, 'x', sizeof(buffer));
        platmod_uuid_from_kernel_text(buffer, sizeof(buffer), kernel, row.got);
        EXPECT_EQ(strlen(buffer), 36u);
        EXPECT_TRUE(has_shape(buffer, RANDOM_UUID_SHAPE)) << buffer;
        EXPECT_STRNE(buffer, kernel);
    }
    char whole[40];
    // Only a full 36-character read is copied as it stands.
    platmod_uuid_from_kernel_text(whole, sizeof(whole), kernel, 36);
    EXPECT_STREQ(whole, kernel);
}

// srand(1234) is called again so rand() replays from the start. The identifiers must not draw from
// the host's rand sequence, so the first rand() after both calls returns next, the second value of
// that sequence.
TEST(PlatmodUuid, LeavesTheHostRandomSequenceAlone) {
    srand(1234);
    const int first = rand();
    const int next = rand();
    srand(1234);
    EXPECT_EQ(rand(), first);
    char small[36];
    char full[37];
    platmod_get_uuid(small, sizeof(small));
    platmod_get_uuid(full, sizeof(full));
    EXPECT_EQ(rand(), next);
}

// Each line is logged at error level as module(line): error "name" (code as 8 hex digits) in
// function "fn". Unknown codes get an "Undefined ..." name, and -1 prints as ffffffff.
TEST(PlatmodErrorLine, ExactText) {
    test_api api;
    module_block block;
    const auto config = config_for(block, api.get(), "url", "id");
    platmod_t* platmod = nullptr;
    ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);

    char buffer[PLATMOD_ERROR_NAME_SIZE];
    platmod_log_error(platmod, "platmod_legacy", 12, platmod_error_name(PLATMOD_ERROR_NOT_SUPPORTED, buffer),
                      PLATMOD_ERROR_NOT_SUPPORTED, "platmod_start");
    platmod_log_error(platmod, "platmod_legacy_qtp", 34,
                      platmod_tracker_error_name(TRACKER_ERROR_FIRMWARE_NO_RESPONSE, buffer),
                      TRACKER_ERROR_FIRMWARE_NO_RESPONSE, "platmod_process");
    platmod_log_error(platmod, "platmod_legacy", 56, platmod_error_name(0x2a, buffer), 0x2a, "f");
    platmod_log_error(platmod, "platmod_legacy", 78, platmod_tracker_error_name(-1, buffer), -1, "g");

    const auto entries = api.log_entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, LOGGING_LEVEL_ERROR);
    EXPECT_EQ(entries[0].text,
              "platmod_legacy(12): error \"PLATMOD_ERROR_NOT_SUPPORTED\" (00000003) in function \"platmod_start\"");
    EXPECT_EQ(entries[1].text,
              "platmod_legacy_qtp(34): error \"TRACKER_ERROR_FIRMWARE_NO_RESPONSE\" (00000008) in function "
              "\"platmod_process\"");
    EXPECT_EQ(entries[2].text,
              "platmod_legacy(56): error \"Undefined platmod error (0x2a).\" (0000002a) in function \"f\"");
    EXPECT_EQ(entries[3].text,
              "platmod_legacy(78): error \"Undefined tracker error (0xffffffff).\" (ffffffff) in function \"g\"");
}

// Both tables are indexed by tracker code. The operation variant differs only at codes 6 and 9,
// which give INTERNAL there instead of OPERATION_FAILED.
TEST(PlatmodErrorLine, TrackerResultTable) {
    const platmod_error_t expected[] = {
        PLATMOD_ERROR_NO_ERROR,          PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NOT_SUPPORTED,
        PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_INTERNAL,
        PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_CONNECTION_FAILED,
        PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_INTERNAL,
    };
    for (uint32_t code = 0; code < sizeof(expected) / sizeof(expected[0]); ++code)
        EXPECT_EQ(platmod_from_tracker_error(static_cast<tracker_error_t>(code)), expected[code]) << code;

    const platmod_error_t operation[] = {
        PLATMOD_ERROR_NO_ERROR,          PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NOT_SUPPORTED,
        PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_INTERNAL,
        PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_CONNECTION_FAILED,
        PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_INTERNAL,
    };
    for (uint32_t code = 0; code < sizeof(operation) / sizeof(operation[0]); ++code)
        EXPECT_EQ(platmod_from_tracker_operation_error(static_cast<tracker_error_t>(code)), operation[code])
            << code;
}

// Only codes 3, 4 and 8 for tracker create, and 1, 2 and 11 for services init, get specific
// errors. Every other code, including 0, maps to INTERNAL.
TEST(PlatmodErrorLine, StartResultTables) {
    for (uint32_t code = 0; code <= 12; ++code) {
        const auto error = static_cast<tracker_error_t>(code);
        platmod_error_t expected = PLATMOD_ERROR_INTERNAL;
        if (code == 3) expected = PLATMOD_ERROR_INVALID_PARAMETER;
        if (code == 4 || code == 8) expected = PLATMOD_ERROR_CONNECTION_FAILED;
        EXPECT_EQ(platmod_from_tracker_create_error(error), expected) << code;
    }
    for (uint32_t code = 0; code <= 13; ++code) {
        const auto error = static_cast<services_error_t>(code);
        platmod_error_t expected = PLATMOD_ERROR_INTERNAL;
        if (code == 1) expected = PLATMOD_ERROR_NOT_AVAILABLE;
        if (code == 2 || code == 11) expected = PLATMOD_ERROR_CONNECTION_FAILED;
        EXPECT_EQ(platmod_from_services_init_error(error), expected) << code;
    }
}

}  // namespace
