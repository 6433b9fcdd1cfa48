// The test API context's allocator and sink.
#include "test_api.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// Lines from internal_log read `WORD [source----] "message" {...}`; the
// source field is padded with '-' to ten characters.
std::string source_of(const std::string& text) {
    const size_t open = text.find(" [");
    // The bracket must come right after the level word; accepting only positions up to 8 keeps a "
    // [" inside the message from being taken for the source field.
    if (open == std::string::npos || open > 8) return "";
    const size_t close = text.find("] \"", open);
    // The field must be exactly ten characters. For INFO [net-------] "x", open is 4 and close is
    // 16, so 16 - 4 - 2 = 10 and the result is net.
    if (close == std::string::npos || close - open - 2 != 10) return "";
    std::string field = text.substr(open + 2, 10);
    while (!field.empty() && field.back() == '-') field.pop_back();
    return field;
}

}  // namespace

test_api::test_api() {
    const qarel_custom_alloc_t alloc{this, on_malloc, on_free};
    const qarel_custom_log_t log{this, on_log};
    // If creation fails the constructor throws, so the destructor never runs on a null context.
    if (qarel_api_create(&api, &alloc, &log) != QAREL_ERROR_NO_ERROR) throw std::runtime_error("qarel_api_create");
    allocations = 0;
    frees = 0;
    calls = 0;
}

test_api::~test_api() {
    // Allocations made while the context is destroyed must not be refused by a leftover fail_from
    // setting.
    fail_from = -1;
    qarel_api_destroy(api);
}

void* test_api::on_malloc(void* self, size_t size) {
    auto* t = static_cast<test_api*>(self);
    const int call = t->calls++;
    if (t->fail_from >= 0 && call >= t->fail_from) return nullptr;
    void* block = std::malloc(size ? size : 1);
    if (block != nullptr) ++t->allocations;
    return block;
}

void test_api::on_free(void* self, void* block) {
    if (block == nullptr) return;
    ++static_cast<test_api*>(self)->frees;
    std::free(block);
}

void test_api::on_log(void* self, qarel_log_level_t level, const char* text) {
    auto* t = static_cast<test_api*>(self);
    std::string line = text != nullptr ? text : "";
    // The source is parsed before the lock is taken, so the lock covers only the push.
    std::string source = source_of(line);
    std::lock_guard<std::mutex> hold(t->lock);
    t->entries.push_back({level, std::move(source), std::move(line)});
}

std::vector<api_log_entry> test_api::log_entries() {
    // Returns a copy, so a caller can read the entries while other threads keep logging.
    std::lock_guard<std::mutex> hold(lock);
    return entries;
}

void test_api::clear_log() {
    std::lock_guard<std::mutex> hold(lock);
    entries.clear();
}
