// A client-library API context built through qarel_api_create with a
// counting allocator that can be made to fail and a sink that records every
// line with its level and source.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal_api.h"
#include "qarel.h"

struct api_log_entry {
    int level;
    std::string source_tag;  // the library's ten-character source field, padding dropped; empty for plain lines
    std::string text;        // the line as the sink received it
};

struct test_api {
    // Counted from the end of the context's own creation, so a test sees
    // only what the code under test allocates.
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    std::atomic<int> calls{0};
    std::atomic<int> fail_from{-1};  // calls numbered from 0; this one and later ones fail

    test_api();
    ~test_api();
    test_api(const test_api&) = delete;
    test_api& operator=(const test_api&) = delete;

    qarel_api_t* get() const { return api; }
    int live() const { return allocations - frees; }
    std::vector<api_log_entry> log_entries();
    void clear_log();

private:
    static void* on_malloc(void* self, size_t size);
    static void on_free(void* self, void* block);
    static void on_log(void* self, qarel_log_level_t level, const char* text);

    qarel_api_t* api = nullptr;
    std::mutex lock;
    std::vector<api_log_entry> entries;
};
