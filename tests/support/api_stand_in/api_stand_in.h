// A stand-in for the client library's API context, until that library exists:
// a counting allocator that can be made to fail, and a sink that records
// every entry handed to internal_log.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal_api.h"

struct api_log_entry {
    int level;
    std::string source_tag;
    std::string text;  // the entry as the client library would write it, time stamp excluded
};

struct qarel_api_t {
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    std::atomic<int> calls{0};
    std::atomic<int> fail_from{-1};  // calls numbered from 0; this one and later ones fail

    std::mutex lock;
    std::vector<api_log_entry> entries;

    int live() const { return allocations - frees; }
    std::vector<api_log_entry> log_entries() {
        std::lock_guard<std::mutex> hold(lock);
        return entries;
    }
};
