// What the services client's two units share: the exchange record, the lock
// guard, the flags and the one request runner every operation goes through.
// Nothing here is for the client's owner.
#pragma once

#include <atomic>

#include "services.h"
#include "text_copy.h"

namespace services_internal {

constexpr const char* SERVICES_URL = "qarel-oxsp://ostrelservices";
constexpr uint64_t SEND_TIMEOUT_US = 20'000;
// Once a frame has begun to go out, the service reads whatever follows as its
// rest: each further stall may last as long as a request waits for its answer.
constexpr uint64_t FRAME_FINISH_STALL_US = 3'000'000;
constexpr uint64_t WAIT_STEP_US = 50'000;
constexpr int64_t REQUEST_DEADLINE_US = 3'000'000;
constexpr uint64_t HANDSHAKE_TIMEOUT_US = 1'000'000;

// Process-wide: the URL services_init and services_reconnect connect to, so
// that tests can run a service of their own under another name. NULL
// restores SERVICES_URL. Not for production callers.
void set_url(const char* url);

// Holds a sif mutex for a scope; a NULL mutex is not locked. The second form
// takes it only when it is free: busy() then says it was not.
class sif_lock_guard {
public:
    explicit sif_lock_guard(sif_mutex* mutex) : mutex_(mutex) {
        if (mutex_ != nullptr) sif_mutex_lock(mutex_);
    }
    struct unless_busy_t {};
    sif_lock_guard(sif_mutex* mutex, unless_busy_t) : mutex_(mutex) {
        if (mutex_ != nullptr && sif_mutex_try_lock(mutex_) != 1) {
            mutex_ = nullptr;
            busy_ = true;
        }
    }
    ~sif_lock_guard() {
        if (mutex_ != nullptr) sif_mutex_unlock(mutex_);
    }
    sif_lock_guard(const sif_lock_guard&) = delete;
    sif_lock_guard& operator=(const sif_lock_guard&) = delete;
    bool busy() const { return busy_; }

private:
    sif_mutex* mutex_;
    bool busy_ = false;
};
constexpr sif_lock_guard::unless_busy_t unless_busy{};

// Every flag is read and written through these. services_supports_feature
// runs on the owner's threads without the command lock (a request may hold
// it for seconds) while a reconnect on another thread rewrites the features.
// Relaxed: each flag stands alone, and nothing else is published through it.
inline bool flag(const services_t* client, int index) {
    return std::atomic_ref<bool>(const_cast<bool&>(client->flags[index])).load(std::memory_order_relaxed);
}
inline void set_flag(services_t* client, int index, bool value) {
    std::atomic_ref<bool>(client->flags[index]).store(value, std::memory_order_relaxed);
}

// One receive call of a request. output_type is the response type that fills
// output (0 for a request without output): a matching id of any other type
// must not be written through it.
struct exchange_t {
    services_t* client;
    uint32_t expected_id;
    uint32_t output_type;
    void* output;
    bool done;
    services_error_t status;
    int frames;  // whole frames the parser handed over, of any id
};

// The outputs of types 17 and 21.
struct device_list_output_t {
    services_device_callback_t callback;
    void* user_data;
};
struct profiles_output_t {
    int* count;
    services_profile_t* profiles;
    int capacity;
};

// The send result of one built frame; torn when part of a frame larger than
// SERVICES_WHOLE_FRAME_SIZE went out and the rest did not.
struct send_record_t {
    transport_client_t* channel;
    transport_error_t result;
    bool torn;
};
void forward_oxsp_data_to_commands_transport(const uint8_t* frame, size_t size, void* user_data);

// Closes the command channel after a torn frame: the service would read every
// later request as the rest of it. Requests then give 2 at once until a
// reconnect opens the channel again.
void break_command_channel(services_t* client);

// Waits at most wait_us for the response to the last request sent (steps
// after the send).
services_error_t await_response(services_t* client, uint32_t output_type, void* output,
                                int64_t wait_us = REQUEST_DEADLINE_US);

// Reads, without waiting, whatever the command channel holds: answers to
// requests already given up on or never waited for, each dropped. 2 when the
// channel is missing or the read finds the service gone; 0 otherwise, also
// for bytes that cannot be parsed (the parser let them go, and the next
// request's wait meets whatever follows).
services_error_t drain_answers(services_t* client);

// Builds and sends one request, without the lock and without a feature test.
// build: (context, transaction id, receiver, receiver user data) -> oxsp_error_t.
template <class Build>
services_error_t send_request(services_t* client, Build build) {
    // Missing after a failed reconnect: the request cannot be sent at all.
    if (client->command.client == nullptr || client->command.context == nullptr)
        return SERVICES_ERROR_CONNECTION_FAILED;
    const uint32_t id = ++client->transaction_counter;
    send_record_t sent{client->command.client, TRANSPORT_ERROR_NO_ERROR, false};
    if (build(client->command.context, id, forward_oxsp_data_to_commands_transport, &sent) !=
        OXSP_ERROR_NO_ERROR)
        return SERVICES_ERROR_INTERNAL;
    if (sent.torn) break_command_channel(client);
    if (sent.result == TRANSPORT_ERROR_CONNECTION_FAILED) return SERVICES_ERROR_CONNECTION_FAILED;
    if (sent.result != TRANSPORT_ERROR_NO_ERROR) return SERVICES_ERROR_INTERNAL;
    set_flag(client, SERVICES_FLAG_ANSWER_OWED, true);
    return SERVICES_ERROR_NO_ERROR;
}

// Sends one request and waits for its answer: reconnect's restarts run this
// under its own lock.
template <class Build>
services_error_t exchange(services_t* client, uint32_t output_type, void* output, Build build,
                          int64_t wait_us = REQUEST_DEADLINE_US) {
    const services_error_t sent = send_request(client, build);
    if (sent != SERVICES_ERROR_NO_ERROR) return sent;
    return await_response(client, output_type, output, wait_us);
}

// Every operation: the command lock for the whole exchange, then the feature
// test, then the exchange.
template <class Build>
services_error_t run_request(services_t* client, services_feature_t feature, uint32_t output_type, void* output,
                             Build build) {
    sif_lock_guard hold(client->command_lock);
    if (!flag(client, feature)) return SERVICES_ERROR_NOT_SUPPORTED;
    return exchange(client, output_type, output, build);
}

inline uint32_t reduced_kind(uint32_t kind) { return kind == 1 || kind == 2 ? kind : 0; }
inline uint32_t reduced_readiness(uint32_t readiness) { return readiness <= 7 ? readiness : 7; }

}  // namespace services_internal
