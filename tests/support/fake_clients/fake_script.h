// The scripting engine both client fakes share: per-function queues of
// scripted replies, a standing reply for each function, and one call log.
// Tests use it through fake_tracker_client.h and fake_services_client.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fake_script {

using bytes_t = std::vector<uint8_t>;

// Something a fake does on the calling thread while it runs a request, before
// it returns: client is the tracker_t* or services_t* of the call, user_data
// what the real client would hand its callbacks.
using action_t = std::function<void(void* client, void* user_data)>;

// What one call of a function does.
// - result: what it returns (its error enumeration as an int).
// - output: when not empty, copied over the function's output record; its
//   size must be the record's (the fake aborts on a mismatch).
// - items: handed to the function's receiver or callback one by one, in
//   order (enumerations, blobs, device lists).
// - during: run in order before the result returns, on the calling thread.
// A reply with a non-zero result still writes its output and items: scripts
// that want "nothing written" leave them empty.
struct reply_t {
    int result = 0;
    bytes_t output;
    std::vector<bytes_t> items;
    std::vector<action_t> during;
};

// One call as the log keeps it: the function's name and address, its input
// arguments (after the client) packed as pack() does, and what it returned.
struct call_t {
    std::string function;
    const void* key = nullptr;
    bytes_t input;
    int result = 0;

    // The input read as one record (or a scalar) from its start.
    template <class T>
    T input_as(size_t offset = 0) const {
        T value{};
        if (offset + sizeof(T) <= input.size()) std::memcpy(&value, input.data() + offset, sizeof(T));
        return value;
    }
    // The input read as text from offset to its terminator.
    std::string input_text(size_t offset = 0) const {
        if (offset >= input.size()) return {};
        const char* start = reinterpret_cast<const char*>(input.data() + offset);
        return std::string(start, strnlen(start, input.size() - offset));
    }
};

template <class T>
bytes_t bytes(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* start = reinterpret_cast<const uint8_t*>(&record);
    return bytes_t(start, start + sizeof(T));
}
// A text with its terminator.
inline bytes_t text(std::string_view value) {
    bytes_t out(value.begin(), value.end());
    out.push_back(0);
    return out;
}

// Input packing: scalars and records by their bytes, texts with their
// terminator (a NULL text as a single 0), data blocks by their bytes.
inline void pack_one(bytes_t& out, const char* value) {
    const bytes_t t = text(value == nullptr ? "" : value);
    out.insert(out.end(), t.begin(), t.end());
}
struct block_t {
    const void* data;
    size_t size;
};
inline void pack_one(bytes_t& out, block_t block) {
    if (block.data == nullptr) return;
    const auto* start = static_cast<const uint8_t*>(block.data);
    out.insert(out.end(), start, start + block.size);
}
template <class T>
void pack_one(bytes_t& out, const T& value) {
    if constexpr (std::is_pointer_v<T>) {
        if (value != nullptr) pack_one(out, *value);
    } else {
        const bytes_t b = bytes(value);
        out.insert(out.end(), b.begin(), b.end());
    }
}
template <class... Args>
bytes_t pack(const Args&... args) {
    bytes_t out;
    (pack_one(out, args), ...);
    return out;
}

template <class F>
const void* key_of(F* function) {
    return reinterpret_cast<const void*>(function);
}

// The replies and the log of one fake client; safe from any thread.
class table_t {
public:
    void script(const void* key, reply_t reply) {
        std::lock_guard<std::mutex> hold(lock_);
        queued_[key].push_back(std::move(reply));
    }
    void script_always(const void* key, reply_t reply) {
        std::lock_guard<std::mutex> hold(lock_);
        standing_[key] = std::move(reply);
    }
    // Logs the call and gives the reply it runs; returns the log index.
    size_t take(const void* key, const char* name, bytes_t input, reply_t* reply) {
        std::lock_guard<std::mutex> hold(lock_);
        auto queued = queued_.find(key);
        if (queued != queued_.end() && !queued->second.empty()) {
            *reply = std::move(queued->second.front());
            queued->second.pop_front();
        } else {
            auto standing = standing_.find(key);
            *reply = standing != standing_.end() ? standing->second : reply_t{};
        }
        log_.push_back({name, key, std::move(input), reply->result});
        return log_.size() - 1;
    }
    void set_result(size_t index, int result) {
        std::lock_guard<std::mutex> hold(lock_);
        if (index < log_.size()) log_[index].result = result;
    }
    std::vector<call_t> calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    std::vector<call_t> calls_of(const void* key) const {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<call_t> out;
        for (const call_t& call : log_)
            if (call.key == key) out.push_back(call);
        return out;
    }
    // Not-yet-used queued replies of every function, for "all consumed" checks.
    size_t pending() const {
        std::lock_guard<std::mutex> hold(lock_);
        size_t count = 0;
        for (const auto& [key, queue] : queued_) count += queue.size();
        return count;
    }
    void reset() {
        std::lock_guard<std::mutex> hold(lock_);
        queued_.clear();
        standing_.clear();
        log_.clear();
    }

private:
    mutable std::mutex lock_;
    std::map<const void*, std::deque<reply_t>> queued_;
    std::map<const void*, reply_t> standing_;
    std::vector<call_t> log_;
};

// Copies a scripted output over a record of the function's own type.
inline void write_output(const reply_t& reply, void* record, size_t size, const char* function) {
    if (reply.output.empty() || record == nullptr) return;
    if (reply.output.size() != size) {
        std::fprintf(stderr, "fake %s: scripted output of %zu bytes for a record of %zu\n", function,
                     reply.output.size(), size);
        std::abort();
    }
    std::memcpy(record, reply.output.data(), size);
}

inline void run_during(const reply_t& reply, void* client, void* user_data) {
    for (const action_t& action : reply.during)
        if (action) action(client, user_data);
}

}  // namespace fake_script
