// The error texts, the API context's life cycle and allocator, and the
// callback-in-progress rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "internal.h"

namespace {

// One expected row: a raw error value and the name and message the two lookups must return for it.
struct error_row {
    uint32_t value;
    const char* name;
    const char* message;
};

TEST(ErrorTexts, NamesAndMessagesByValue) {
    // Values 2, 21 and 0xFFFFFFFF have no name, so both texts fall back to a formatted lowercase
    // hex form. For example, 21 gives "(0x15)", and the row for 0xFFFFFFFF shows that all 32 bits
    // are printed.
    const error_row rows[] = {
        {0, "QAREL_ERROR_NO_ERROR", "No error."},
        {1, "QAREL_ERROR_INTERNAL", "Internal error. Not recoverable. Please contact support."},
        {2, "Undefined qarel error (0x2).", "Undefined error (0x2). Please contact support."},
        {5, "QAREL_ERROR_CONNECTION_FAILED", "Connection to the eye tracker was lost or could not be established."},
        {8, "QAREL_ERROR_INVALID_PARAMETER", "API usage error: Invalid parameter."},
        {16, "QAREL_ERROR_CALLBACK_IN_PROGRESS",
         "API usage error: An API function was called from within an API callback."},
        {20, "QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS", "Tracker firmware upgrade is in progress."},
        {21, "Undefined qarel error (0x15).", "Undefined error (0x15). Please contact support."},
        {0xFFFFFFFF, "Undefined qarel error (0xffffffff).", "Undefined error (0xffffffff). Please contact support."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        // Both lookups take the raw value cast to the enum, so values outside the named ones reach
        // the undefined branch.
        EXPECT_STREQ(string_from_qarel_error(static_cast<qarel_error_t>(row.value)), row.name);
        EXPECT_STREQ(qarel_error_message(static_cast<qarel_error_t>(row.value)), row.message);
    }
}

// Each thread's undefined text stays its own while another thread formats
// other values (ThreadSanitizer sees a shared buffer).
TEST(ErrorTexts, UndefinedTextsArePerThread) {
    // run keeps the first message pointer, then has the same thread format names for value + 1.
    // The kept message text must stay intact, so on one thread the name and message texts cannot
    // overwrite each other.
    auto run = [](uint32_t value, bool* ok) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "Undefined error (0x%x). Please contact support.", value);
        const char* mine = qarel_error_message(static_cast<qarel_error_t>(value));
        *ok = true;
        for (int i = 0; i < 2000; ++i) {
            (void)string_from_qarel_error(static_cast<qarel_error_t>(value + 1));
            if (std::strcmp(expected, mine) != 0) *ok = false;
        }
        // A second message call on the same thread must return the very pointer kept before, so
        // the text lives in a buffer reused by that thread.
        if (qarel_error_message(static_cast<qarel_error_t>(value)) != mine) *ok = false;
    };
    bool a = false;
    bool b = false;
    // Two threads with different values, 30 and 40, run at once, so a shared buffer would show up
    // as a wrong text or a data race.
    std::thread first(run, 30, &a);
    std::thread second(run, 40, &b);
    first.join();
    second.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

// Allocator and log stubs: no_memory always fails, and the other two do nothing.
void* no_memory(void*, size_t) { return nullptr; }
void free_nothing(void*, void*) {}
void log_nothing(void*, qarel_log_level_t, const char*) {}

TEST(ApiCreate, RefusesIncompleteArgumentsAndLeavesOutAlone) {
    // A sentinel that is never dereferenced: any write to api on a refused call would replace it.
    qarel_api_t* const marker = reinterpret_cast<qarel_api_t*>(0x1234);
    const qarel_custom_alloc_t no_free{nullptr, no_memory, nullptr};
    const qarel_custom_alloc_t no_malloc{nullptr, nullptr, free_nothing};
    const qarel_custom_log_t no_log_func{nullptr, nullptr};
    struct row {
        const char* name;
        const qarel_custom_alloc_t* alloc;
        const qarel_custom_log_t* log;
    } rows[] = {
        {"free function missing", &no_free, nullptr},
        {"malloc function missing", &no_malloc, nullptr},
        {"log function missing", nullptr, &no_log_func},
    };
    // Each row leaves one function pointer null in a supplied struct. Every row must be refused
    // with INVALID_PARAMETER and must leave api holding the marker.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qarel_api_t* api = marker;
        EXPECT_EQ(qarel_api_create(&api, r.alloc, r.log), QAREL_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(api, marker);
    }
    // A null out pointer is refused even when the defaults are used for allocator and log.
    EXPECT_EQ(qarel_api_create(nullptr, nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

TEST(ApiCreate, AllocatorWithoutMemoryGives7AndNull) {
    const qarel_custom_alloc_t empty{nullptr, no_memory, free_nothing};
    const qarel_custom_log_t log{nullptr, log_nothing};
    // Unlike the invalid-argument cases, an allocation failure does reset out to null.
    qarel_api_t* api = reinterpret_cast<qarel_api_t*>(0x1234);
    EXPECT_EQ(qarel_api_create(&api, &empty, &log), QAREL_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(api, nullptr);
}

TEST(ApiCreate, DefaultsAndUserAllocatorBalance) {
    qarel_api_t* api = nullptr;
    // With a null allocator and log the library's defaults are used, and reading the clock shows
    // the context works.
    ASSERT_EQ(qarel_api_create(&api, nullptr, nullptr), QAREL_ERROR_NO_ERROR);
    int64_t now = 0;
    EXPECT_EQ(qarel_system_clock(api, &now), QAREL_ERROR_NO_ERROR);
    EXPECT_GT(now, 0);
    EXPECT_EQ(qarel_api_destroy(api), QAREL_ERROR_NO_ERROR);

    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    // The context itself takes one block from the counting allocator, so live is 1 right after
    // create.
    EXPECT_EQ(counted.live, 1);
    void* block = internal_api_alloc(counted.api, 100);
    EXPECT_EQ(counted.live, 2);
    internal_api_free(counted.api, block);
    // Destroying frees the context's own block too, which brings live back to 0. api is cleared
    // afterwards so the fixture's destructor does not destroy it a second time.
    EXPECT_EQ(qarel_api_destroy(counted.api), QAREL_ERROR_NO_ERROR);
    counted.api = nullptr;
    EXPECT_EQ(counted.live, 0);
    EXPECT_EQ(qarel_api_destroy(nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

TEST(ApiVersion, ReportsTheLibraryVersion) {
    EXPECT_EQ(qarel_get_api_version(nullptr), QAREL_ERROR_INVALID_PARAMETER);
    qarel_api_version_t v{};
    ASSERT_EQ(qarel_get_api_version(&v), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.minor, 19);
    EXPECT_EQ(v.revision, 0);
    EXPECT_EQ(v.build, 3);
}

// State shared between the test and destroy_inside: the results of the two calls made inside the
// receiver and a count of its invocations.
struct inside_receiver {
    counting_api* counted;
    qarel_error_t destroy_result = QAREL_ERROR_NO_ERROR;
    qarel_error_t other_thread_result = QAREL_ERROR_NO_ERROR;
    int calls = 0;
};

// The flag is this thread's: the same call from another thread goes on.
void destroy_inside(const char*, void* user) {
    auto* r = static_cast<inside_receiver*>(user);
    // Only the first invocation acts; later ones return at once.
    if (r->calls++ > 0) return;
    r->destroy_result = qarel_api_destroy(r->counted->api);
    // The create runs on a fresh thread, which has no callback flag, so it is not refused with
    // CALLBACK_IN_PROGRESS. Nothing listens at the URL, so it fails to connect instead.
    std::thread other([r] {
        qarel_device_t* device = nullptr;
        r->other_thread_result =
            qarel_device_create(r->counted->api, "qarel-prp://nobody-listens-here", QAREL_FIELD_OF_USE_INTERACTIVE,
                                &device);
    });
    // Joining before returning keeps r alive for the thread and makes its result visible to the
    // test.
    other.join();
}

TEST(CallbackRule, DestroyInsideAReceiverGives16WithItsLine) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    // As the local discovery does around its receivers (the discovery tests
    // run the same through a listed device).
    inside_receiver r{&counted};
    // The flag is set and cleared by hand around a direct call, so the call runs as if from inside
    // a receiver.
    set_callback_in_progress(counted.api, true);
    destroy_inside("qarel-qtp://x", &r);
    set_callback_in_progress(counted.api, false);
    EXPECT_EQ(r.destroy_result, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_NE(r.other_thread_result, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(r.other_thread_result, QAREL_ERROR_CONNECTION_FAILED);
    // find returns the first recorded line containing the text, which is the error line logged for
    // the refused destroy.
    const sink_line line = counted.find("qarel_api_destroy");
    EXPECT_EQ(line.level, QAREL_LOG_LEVEL_ERROR);
    // The code 16 appears as eight zero-padded hex digits, 00000010.
    EXPECT_NE(line.text.find("error \"QAREL_ERROR_CALLBACK_IN_PROGRESS\" (00000010) in function "
                             "\"qarel_api_destroy\""),
              std::string::npos)
        << line.text;
    // rfind from position 0 checks that the line starts with "qarel(".
    EXPECT_EQ(line.text.rfind("qarel(", 0), 0u) << line.text;
    // The context is still usable and goes normally.
    EXPECT_EQ(qarel_api_destroy(counted.api), QAREL_ERROR_NO_ERROR);
    // Cleared after the successful destroy so that ~counting_api does not destroy the context
    // twice.
    counted.api = nullptr;
    EXPECT_EQ(counted.live, 0);
}

}  // namespace
