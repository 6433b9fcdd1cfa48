// A recording sink for the service's log lines and an allocator that counts
// what it hands out and what comes back.
#pragma once

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pr_ipc_service.h"

struct pris_line_t {
    pris_log_level_t level;
    std::string text;
};

struct pris_recorder_t {
    std::mutex lock;
    std::vector<pris_line_t> lines;

    static void log(void* user, pris_log_level_t level, const char* text) {
        auto* self = static_cast<pris_recorder_t*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.push_back({level, text});
    }

    pris_log_t sink() { return pris_log_t{log, nullptr, this}; }

    std::vector<pris_line_t> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }

    size_t count_containing(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& line : lines) {
            n += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

// Frees are checked against what was handed out: a double or foreign free
// is recorded instead of reaching the heap.
struct counting_allocator_t {
    std::mutex lock;
    std::set<void*> live;
    size_t allocations = 0;
    size_t frees = 0;
    size_t bad_frees = 0;

    static void* allocate(void* user, size_t size) {
        auto* self = static_cast<counting_allocator_t*>(user);
        void* block = malloc(size);
        std::lock_guard<std::mutex> guard(self->lock);
        self->live.insert(block);
        ++self->allocations;
        return block;
    }

    static void release(void* user, void* block) {
        auto* self = static_cast<counting_allocator_t*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->live.erase(block) == 0) {
            ++self->bad_frees;
            return;
        }
        ++self->frees;
        free(block);
    }

    pris_custom_alloc_t alloc() { return pris_custom_alloc_t{this, allocate, release}; }

    void* block(size_t size = 16) { return allocate(this, size); }

    ~counting_allocator_t() {
        for (void* block : live) {
            free(block);
        }
    }
};
