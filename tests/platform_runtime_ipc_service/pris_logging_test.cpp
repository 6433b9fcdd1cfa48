// The service's log line format, the adapters' level map, the hand-over of
// the host's log files, result names and the device-list walk.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pr_ipc_service.h"
#include "service_fixtures.h"

namespace {

std::string thread_tag() {
    char text[64];
    // The tag is built on the calling thread, so it matches lines the service logs on this same
    // thread; `%lx` prints the thread handle in lowercase hex, and the cast matches that format.
    snprintf(text, sizeof text, "[ThreadID=%lx]", static_cast<unsigned long>(pthread_self()));
    return text;
}

// Expected layout: the category in brackets, the thread tag, then the file with the line in
// parentheses, the quoted formatted message, and the function name. "value %d of %s" with 5 and
// "six" becomes "value 5 of six", and the level reaches the sink unchanged.
TEST(pris_logging, logf_writes_the_whole_line) {
    pris_recorder_t log;
    const pris_log_t sink = log.sink();
    pris_logf(&sink, PRIS_LOG_LEVEL_WARNING, "GENERAL", "pr_ipc_service", "pris_create", 42, "value %d of %s", 5,
              "six");
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, PRIS_LOG_LEVEL_WARNING);
    EXPECT_EQ(lines[0].text,
              "[GENERAL] " + thread_tag() + " pr_ipc_service(42): \"value 5 of six\" in function \"pris_create\"");
}

TEST(pris_logging, logf_cuts_the_message_at_511_characters_and_skips_missing_parts) {
    pris_recorder_t log;
    const pris_log_t sink = log.sink();
    // 700 characters is longer than the message limit; the expected text holds exactly 511 'm'
    // characters followed by the closing quote, so the message is cut and the rest of the line
    // still follows.
    const std::string long_text(700, 'm');
    pris_logf(&sink, PRIS_LOG_LEVEL_ERROR, "T", "device", "f", 1, "%s", long_text.c_str());
    // A null file name, a null function name, a null sink, and a sink with no log function each
    // write nothing, which is why only one line is recorded.
    pris_logf(&sink, PRIS_LOG_LEVEL_ERROR, "T", nullptr, "f", 1, "x");
    pris_logf(&sink, PRIS_LOG_LEVEL_ERROR, "T", "device", nullptr, 1, "x");
    pris_logf(nullptr, PRIS_LOG_LEVEL_ERROR, "T", "device", "f", 1, "x");
    // The sink still carries the recorder as its context, so any recorded line here would come
    // from the missing function slot.
    const pris_log_t no_function{nullptr, nullptr, &log};
    pris_logf(&no_function, PRIS_LOG_LEVEL_ERROR, "T", "device", "f", 1, "x");
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("device(1): \"" + std::string(511, 'm') + "\" in function \"f\""), std::string::npos);
}

// The adapters find the sink through the pris instance, so the instance's sink is pointed at the
// recorder before each test.
struct adapter_fixture : testing::Test {
    std::unique_ptr<pris_t> pris = std::make_unique<pris_t>();
    pris_recorder_t log;
    void SetUp() override { pris->log = log.sink(); }
};

// Rows run 0 to 2 onto error, warning and info; both 3 and 4 map to debug; 7 and -1, which are
// outside that range, fall back to error.
TEST_F(adapter_fixture, levels_map_for_all_four_adapters) {
    const struct {
        int32_t level;
        pris_log_level_t expected;
    } rows[] = {
        {0, PRIS_LOG_LEVEL_ERROR}, {1, PRIS_LOG_LEVEL_WARNING}, {2, PRIS_LOG_LEVEL_INFO},
        {3, PRIS_LOG_LEVEL_DEBUG}, {4, PRIS_LOG_LEVEL_DEBUG},   {7, PRIS_LOG_LEVEL_ERROR},
        {-1, PRIS_LOG_LEVEL_ERROR},
    };
    for (const auto& row : rows) {
        // The recorder is cleared for each row, so the snapshot holds exactly this row's four
        // lines, one per adapter, in call order.
        log.lines.clear();
        platmod_log_to_pris_log(pris.get(), row.level, "from the module");
        // The int is cast to `logging_level`, so 7 and -1 reach these adapters as values that name
        // no enumerator.
        common_log_to_pris_log(static_cast<logging_level>(row.level), pris.get(), "x", "from common", {}, nullptr);
        prp_log_to_pris_log(static_cast<logging_level>(row.level), pris.get(), "x", "from prp", {}, nullptr);
        // A client record's codec lines: the user is a copy of the sink.
        const pris_log_t sink = pris->log;
        // This adapter takes a non-const pointer to the sink itself as its user, not the pris
        // instance, so the copy is passed through a const_cast.
        prp_log_to_log_sink(static_cast<logging_level>(row.level), const_cast<pris_log_t*>(&sink), "x", "from a record",
                            {}, nullptr);
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 4u) << row.level;
        // The platmod adapter tags its lines PLATMOD; the other three all tag theirs PRP.
        EXPECT_EQ(lines[0].text, "[PLATMOD] " + thread_tag() + " from the module");
        EXPECT_EQ(lines[1].text, "[PRP] " + thread_tag() + " from common");
        EXPECT_EQ(lines[2].text, "[PRP] " + thread_tag() + " from prp");
        EXPECT_EQ(lines[3].text, "[PRP] " + thread_tag() + " from a record");
        for (const auto& line : lines) {
            EXPECT_EQ(line.level, row.expected) << row.level;
        }
    }
}

TEST_F(adapter_fixture, adapters_without_instance_or_sink_log_nothing) {
    platmod_log_to_pris_log(nullptr, 0, "x");
    common_log_to_pris_log(LOGGING_LEVEL_ERROR, nullptr, "x", "x", {}, nullptr);
    // From here the instance exists but its sink has no log function, so these four calls must
    // also stay silent.
    pris->log.log = nullptr;
    platmod_log_to_pris_log(pris.get(), 0, "x");
    prp_log_to_pris_log(LOGGING_LEVEL_ERROR, pris.get(), "x", "x", {}, nullptr);
    prp_log_to_log_sink(LOGGING_LEVEL_ERROR, nullptr, "x", "x", {}, nullptr);
    prp_log_to_log_sink(LOGGING_LEVEL_ERROR, &pris->log, "x", "x", {}, nullptr);
    EXPECT_TRUE(log.snapshot().empty());
}

// Names and both values of every entry are flattened in order, so one comparison checks the whole
// list; context records what was passed through.
struct received_t {
    int calls = 0;
    std::vector<std::string> names;
    std::vector<uint64_t> values;
    void* context = nullptr;
};

// The receiver copies each entry out, because the host builds its list on its own stack, and that
// list is gone once the call returns.
void receiver(const pris_log_file_list_t* list, void* context) {
    auto* got = static_cast<received_t*>(context);
    ++got->calls;
    got->context = context;
    for (uint32_t i = 0; i < list->count; ++i) {
        got->names.emplace_back(list->entries[i].name);
        got->values.push_back(list->entries[i].value_1);
        got->values.push_back(list->entries[i].value_2);
    }
}

TEST_F(adapter_fixture, log_files_without_a_host_function_are_an_empty_list) {
    const platmod_logging_t logging{platmod_log_to_pris_log, nullptr, pris.get()};
    received_t got;
    // With no host function on the sink, the receiver is still called once, with an empty list and
    // the caller's context.
    pm_get_pris_log(&logging, receiver, &got);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.context, &got);
    EXPECT_TRUE(got.names.empty());

    // A null logging record, a null receiver, or a record without an instance calls nothing, so
    // the count stays at 1.
    pm_get_pris_log(nullptr, receiver, &got);
    pm_get_pris_log(&logging, nullptr, &got);
    const platmod_logging_t no_instance{platmod_log_to_pris_log, nullptr, nullptr};
    pm_get_pris_log(&no_instance, receiver, &got);
    EXPECT_EQ(got.calls, 1);
}

TEST_F(adapter_fixture, the_host_list_reaches_the_module_as_a_bounded_copy) {
    counting_allocator_t heap;
    pris->allocator = heap.alloc();
    // A lambda with no captures converts to the function pointer the sink holds.
    pris->log.get_log_files = [](const pris_log_t*, pris_log_file_receiver_t to, void* context) {
        pris_log_file_t files[2] = {};
        strcpy(files[0].name, "service.log");
        files[0].value_1 = 1;
        files[0].value_2 = 2;
        // The name is filled with no terminator; the module still receives 255 'n' characters, so
        // the copy bounds the name.
        memset(files[1].name, 'n', sizeof files[1].name);  // no terminator
        files[1].value_1 = 3;
        files[1].value_2 = 4;
        const pris_log_file_list_t list{2, files};
        to(&list, context);
    };
    const platmod_logging_t logging{platmod_log_to_pris_log, nullptr, pris.get()};
    received_t got;
    pm_get_pris_log(&logging, receiver, &got);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.names, (std::vector<std::string>{"service.log", std::string(255, 'n')}));
    EXPECT_EQ(got.values, (std::vector<uint64_t>{1, 2, 3, 4}));
    // One allocation from the instance's allocator holds the copy, and it is freed once the
    // receiver returns.
    EXPECT_EQ(heap.allocations, 1u);
    EXPECT_EQ(heap.frees, 1u);
}

// Unnamed values print as unsigned 32-bit lowercase hex: 12 gives 0xc, and -1 gives 0xffffffff.
// `PRIS_ERROR_NO_ERROR` has no name in the pris table, so it prints as undefined 0x0.
TEST(pris_logging, result_names) {
    EXPECT_STREQ(string_from_platmod_error(PLATMOD_ERROR_NO_ERROR), "PLATMOD_ERROR_NO_ERROR");
    EXPECT_STREQ(string_from_platmod_error(PLATMOD_ERROR_CALIBRATION_NOT_STARTED),
                 "PLATMOD_ERROR_CALIBRATION_NOT_STARTED");
    EXPECT_STREQ(string_from_platmod_error(PLATMOD_ERROR_UNAUTHORIZED), "PLATMOD_ERROR_UNAUTHORIZED");
    EXPECT_STREQ(string_from_platmod_error(static_cast<platmod_error_t>(12)), "Undefined platmod error (0xc).");
    EXPECT_STREQ(string_from_platmod_error(static_cast<platmod_error_t>(-1)),
                 "Undefined platmod error (0xffffffff).");
    EXPECT_STREQ(string_from_pris_error(PRIS_ERROR_INTERNAL), "PRIS_ERROR_INTERNAL");
    EXPECT_STREQ(string_from_pris_error(PRIS_ERROR_NO_ERROR), "Undefined pris error (0x0).");
    EXPECT_STREQ(string_from_pris_error(static_cast<pris_error_t>(4)), "Undefined pris error (0x4).");
}

// Two pumps may log an undefined value at once: each keeps its own text.
TEST(pris_logging, undefined_texts_belong_to_their_thread) {
    // Both threads format before either reads. The first reads while the second still holds its
    // pointer. If the two texts shared one buffer, the first would read "0x21".
    std::latch both_formatted(2);
    std::latch first_checked(1);
    std::string first_text;
    std::string second_text;
    std::thread first([&] {
        const char* text = string_from_platmod_error(static_cast<platmod_error_t>(0x20));
        both_formatted.arrive_and_wait();
        first_text = text;
        first_checked.count_down();
    });
    std::thread second([&] {
        const char* text = string_from_platmod_error(static_cast<platmod_error_t>(0x21));
        both_formatted.arrive_and_wait();
        first_checked.wait();
        second_text = text;
    });
    first.join();
    second.join();
    EXPECT_EQ(first_text, "Undefined platmod error (0x20).");
    EXPECT_EQ(second_text, "Undefined platmod error (0x21).");
}

// A device record as the list sees it: only its link is read.
struct test_device_t {
    // The link must come first: `link_of` reinterprets the device pointer as this struct.
    pris_device_link_t link;
    int id;
};

pris_device_link_t* link_of(device_t* device) { return &reinterpret_cast<test_device_t*>(device)->link; }

TEST(pris_device_list, the_walk_visits_newest_first_and_can_stop) {
    sif_ctx* ctx = sif_context_create(4, 0, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    auto pris = std::make_unique<pris_t>();
    pris->list_mutex = sif_mutex_create(ctx);
    test_device_t devices[3];
    for (int i = 0; i < 3; ++i) {
        devices[i].id = i;
        devices[i].link.mutex = sif_mutex_create(ctx);
        // The chain runs 2 → 1 → 0 with 2 as the head, so a walk from the head visits ids 2, 1, 0.
        devices[i].link.next = i > 0 ? reinterpret_cast<device_t*>(&devices[i - 1]) : nullptr;
    }
    pris->devices = reinterpret_cast<device_t*>(&devices[2]);

    struct visit_t {
        std::vector<int> ids;
        int stop_at = -1;
    } seen;
    const auto visit = [](device_t* device, void* user) {
        auto* v = static_cast<visit_t*>(user);
        auto* d = reinterpret_cast<test_device_t*>(device);
        // No mutex may be held while a device is worked on.
        EXPECT_EQ(sif_mutex_try_lock(d->link.mutex), 1);
        sif_mutex_unlock(d->link.mutex);
        v->ids.push_back(d->id);
        // Returning false stops the walk after this device has been recorded.
        return d->id != v->stop_at;
    };
    pris_walk_devices(pris.get(), link_of, visit, &seen);
    EXPECT_EQ(seen.ids, (std::vector<int>{2, 1, 0}));
    // With `stop_at` set to 1, device 1 is still recorded, and device 0 is never reached.
    seen = visit_t{{}, 1};
    pris_walk_devices(pris.get(), link_of, visit, &seen);
    EXPECT_EQ(seen.ids, (std::vector<int>{2, 1}));
    sif_context_destroy(ctx);
}

}  // namespace
