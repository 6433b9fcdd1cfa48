// The PRP client: creation and the connection sequence, the send step and
// the wait for a response on the command channel, every request operation,
// and the clock sample on the time-sync channel.
#include "prp_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <unistd.h>

#include "log_builder.h"
#include "prp_client_internal.h"
#include "sif_posix.h"
#include "transport.h"

namespace prp_client_internal {

namespace {
std::atomic<uint64_t> response_deadline_us{RESPONSE_DEADLINE_US};
std::atomic<uint64_t> timesync_wait_us{TIMESYNC_REPLY_WAIT_US};
}  // namespace

deadlines_t deadlines() { return {response_deadline_us.load(), timesync_wait_us.load()}; }

void set_deadlines(deadlines_t d) {
    response_deadline_us.store(d.response_us);
    timesync_wait_us.store(d.timesync_us);
}

}  // namespace prp_client_internal

namespace {

using namespace prp_client_internal;
using namespace prp_client_platform;

constexpr uint64_t CONNECT_TIMEOUT_US = 1'000'000;
constexpr uint64_t SEND_TIMEOUT_US = 1'000'000;
// A send buffer grown past this for one large request (a calibration blob,
// say) is given back once the request is sent, not kept for the connection.
constexpr size_t SEND_BUFFER_KEPT_SIZE = size_t{1} << 20;
constexpr uint64_t WAIT_STEP_US = 50'000;
constexpr uint64_t TIMESYNC_SEND_TIMEOUT_US = 100'000;
constexpr size_t TIMESYNC_ENCODE_SIZE = 256;
constexpr size_t PROCESS_NAME_BUFFER_SIZE = 512;
constexpr uint32_t NO_CONNECTION_ID = 0xFFFFFFFFu;
constexpr char EMBEDDED_SCHEME[] = "prp-embedded://";

// Where a service may send the client next. The handshake names these URLs,
// and any local process can stand behind a discovered name.
constexpr const char* kHandshakeSchemes[] = {"prp-internal://", "qarel-prp://", "prp-embedded://"};

void log_status(logging_setup log, const char* function, int line, prp_error_enum_t status) {
    log_builder(log, LOGGING_LEVEL_ERROR, create_tags(0, "PRP", nullptr), nullptr, log_file_base_name(__FILE__),
                function, line, "%s (%08x)", string_from_prp_error_enum(status), static_cast<unsigned>(status));
}
#define LOG_STATUS(client, status) log_status((client)->log, __func__, __LINE__, (status))

// The codec refuses to work without a log function; a creator that wants no
// lines gets one that drops them.
void drop_line(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

int64_t now_us() { return sif_get_timestamp_us(nullptr); }

bool has_prefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool handshake_url_allowed(const char* url) {
    for (const char* scheme : kHandshakeSchemes) {
        if (has_prefix(url, scheme) && url[std::strlen(scheme)] != '\0') return true;
    }
    return false;
}

// On an embedded link records carry addresses and release functions, so the
// peer of every channel must be this very process (pid 0, a process outside
// this pid namespace, never is).
bool served_here(transport_client_t* channel) {
    transport_peer_credentials_t peer{};
    return transport_client_get_peer_credentials(channel, &peer) == TRANSPORT_ERROR_NO_ERROR &&
           transport_peer_is_this_process(peer);
}

void close_channel(transport_client_t** channel) {
    if (*channel == nullptr) return;
    transport_client_destroy(*channel);
    *channel = nullptr;
}

void lock(sif_mutex* m) {
    if (m != nullptr) sif_mutex_lock(m);
}
void unlock(sif_mutex* m) {
    if (m != nullptr) sif_mutex_unlock(m);
}

std::atomic_ref<uint32_t> reconnects_waiting(prp_client_t* c) {
    return std::atomic_ref<uint32_t>(c->reconnects_waiting);
}

// Reconnect takes the subscription lock first, then the request lock, then
// the time-sync lock; it is the only place that blocks on the subscription
// lock. A subscription callback may issue a request: it holds the
// subscription lock while it waits for the request lock, and reconnect holds
// nothing while it waits behind that callback. Nothing that holds the request
// lock ever blocks on the subscription lock (processing and the wait object
// only try it), so waiting for the request lock with the subscription lock
// held closes no cycle. While reconnect waits, the pump's acquire and
// processing leave the subscription lock alone: a pump that gives it up
// between its waits and takes it straight back would otherwise win it again
// and again.
void lock_for_reconnect(prp_client_t* c) {
    reconnects_waiting(c).fetch_add(1);
    lock(c->subscription_lock);
    reconnects_waiting(c).fetch_sub(1);
    lock(c->request_lock);
    lock(c->timesync_lock);
}

void unlock_after_reconnect(prp_client_t* c) {
    unlock(c->timesync_lock);
    unlock(c->request_lock);
    unlock(c->subscription_lock);
}

// The calling thread's kernel id: never 0, and unique among live threads.
uint32_t this_thread_token() {
    thread_local const uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

std::atomic_ref<uint32_t> holder_of(prp_client_t* c) { return std::atomic_ref<uint32_t>(c->wait_object_holder); }

std::atomic_ref<uint32_t> consumed_of(const prp_client_t* c) {
    return std::atomic_ref<uint32_t>(const_cast<prp_client_t*>(c)->subscription_consumed);
}

// Where the message being handed on begins; kept per thread, since the pass
// that hands it on runs on the callback's own thread.
thread_local uint32_t position_handed_on = 0;

// The bytes of the subscription channel that the client holds, unread by
// the callbacks: a partial message or record.
size_t subscription_held(const prp_client_t* c) {
    return c->embedded ? c->subscription_staged : c->subscription_accumulator.used;
}

// Where the next message the service writes on the subscription channel
// will begin: what was handed on, what the client holds and what the kernel
// has queued. False, the queue taken as empty, without a channel or when its
// queue cannot be read. Only passes and reconnects move the first two, under
// the subscription lock; the caller keeps them out.
bool subscription_end(prp_client_t* c, uint32_t* out) {
    size_t queued = 0;
    const bool read = c->subscription_channel != nullptr &&
                      transport_client_queued_bytes(c->subscription_channel, &queued) == TRANSPORT_ERROR_NO_ERROR;
    if (!read) queued = 0;
    *out = consumed_of(c).load() + static_cast<uint32_t>(subscription_held(c) + queued);
    return read;
}

// Everything the old link holds is dropped with it: the count moves past it,
// so that no message of the next link begins behind a horizon handed out on
// this one (each lies at most at the link's end then). Whether the queue
// could be read is not asked: a start whose queue cannot be read is refused
// before it hands out a horizon, and the one queue read as empty here
// without being read is that of a link with no channel, where nothing waits.
void skip_subscription_backlog(prp_client_t* c) {
    uint32_t end = 0;
    subscription_end(c, &end);
    consumed_of(c).store(end);
}

void reset_send_buffer(prp_client_t* c) {
    if (c->send_buffer != nullptr && c->send_buffer != c->inline_send_buffer) {
        c->allocator.free(c->allocator.user, c->send_buffer);
    }
    c->send_buffer = c->inline_send_buffer;
    c->send_capacity = sizeof c->inline_send_buffer;
}

struct record_t {
    prp_message_t* message;
    prp_client_release_t release;
    void* release_context;
};
static_assert(sizeof(record_t) == PRP_CLIENT_RECORD_SIZE);

// Stages the bytes of one embedded link and hands each whole record to
// on_record; a partial record stays staged for the next piece.
template <typename F>
void take_records(uint8_t* staging, size_t* staged, const void* data, size_t size, F&& on_record) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t at = 0; at < size;) {
        size_t take = std::min(PRP_CLIENT_RECORD_SIZE - *staged, size - at);
        std::memcpy(staging + *staged, bytes + at, take);
        *staged += take;
        at += take;
        if (*staged < PRP_CLIENT_RECORD_SIZE) break;
        *staged = 0;
        record_t record;
        std::memcpy(&record, staging, sizeof record);
        on_record(record);
    }
}

void release_record(const record_t& record) {
    if (record.release != nullptr) record.release(record.message, record.release_context);
}

struct drain_t {
    uint8_t* staging;
    size_t* staged;
    size_t pieces;
};

bool release_without_dispatch(const void* data, size_t size, void* user) {
    auto* d = static_cast<drain_t*>(user);
    ++d->pieces;
    take_records(d->staging, d->staged, data, size, release_record);
    return true;
}

// A closing embedded link would lose the pool messages of the records still
// queued on it, and with them the service's pool, a little at every
// reconnect: each whole record is given back unread. The receiving direction
// is shut first, so that a service pumping on another thread gets a failed
// send (and keeps its message) instead of a record that would arrive between
// this drain and the close.
constexpr int DRAIN_ROUNDS = 64;

void release_queued(prp_client_t* c, transport_client_t* channel, uint8_t* staging, size_t* staged) {
    if (!c->embedded || channel == nullptr) return;
    transport_client_shutdown_receive(channel);
    drain_t d{staging, staged, 0};
    for (int round = 0; round < DRAIN_ROUNDS; ++round) {
        d.pieces = 0;
        if (transport_client_receive(channel, release_without_dispatch, &d) != TRANSPORT_ERROR_NO_ERROR) break;
        if (d.pieces == 0) break;
    }
    *staged = 0;
}

void close_channels(prp_client_t* c) {
    skip_subscription_backlog(c);
    release_queued(c, c->command_channel, c->response_staging, &c->response_staged);
    release_queued(c, c->subscription_channel, c->subscription_staging, &c->subscription_staged);
    close_channel(&c->command_channel);
    close_channel(&c->subscription_channel);
    close_channel(&c->timesync_channel);
}

// ---- Send step -----------------------------------------------------------

// The largest message and the writer's four spare bytes: a buffer of this
// size takes every message, so growth stops there rather than at twice it.
constexpr size_t SEND_BUFFER_MOST = PRP_MAX_MESSAGE_SIZE + 4;

prp_error_enum_t encode(prp_client_t* c, const prp_message_t* m, size_t* written) {
    for (;;) {
        prp_error_t r = prp_serialize(m, c->send_capacity, c->send_buffer, written, c->log);
        if (r == PRP_ERROR_NO_ERROR) return PRP_ERROR_ENUM_NO_ERROR;
        if (r != PRP_ERROR_BUFFER_TOO_SMALL || c->send_capacity >= SEND_BUFFER_MOST) return PRP_ERROR_ENUM_INTERNAL;
        size_t capacity = std::min(c->send_capacity * 2, SEND_BUFFER_MOST);
        auto* bigger = static_cast<uint8_t*>(c->allocator.alloc(c->allocator.user, capacity));
        if (bigger == nullptr) return PRP_ERROR_ENUM_INTERNAL;
        if (c->send_buffer != c->inline_send_buffer) c->allocator.free(c->allocator.user, c->send_buffer);
        c->send_buffer = bigger;
        c->send_capacity = capacity;
    }
}

prp_error_enum_t send_bytes(prp_client_t* c, const void* bytes, size_t size) {
    transport_error_t t = transport_client_send(c->command_channel, bytes, size, SEND_TIMEOUT_US);
    if (t == TRANSPORT_ERROR_NO_ERROR) return PRP_ERROR_ENUM_NO_ERROR;
    return t == TRANSPORT_ERROR_CONNECTION_FAILED ? PRP_ERROR_ENUM_CONNECTION_FAILED : PRP_ERROR_ENUM_INTERNAL;
}

prp_error_enum_t send_request(prp_client_t* c, prp_message_t* m) {
    // Without a channel (a reconnect failed) the link is what is missing.
    if (c->command_channel == nullptr) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    if (c->embedded) {
        record_t record{m, nullptr, nullptr};
        return send_bytes(c, &record, sizeof record);
    }
    size_t size = 0;
    prp_error_enum_t r = encode(c, m, &size);
    if (r == PRP_ERROR_ENUM_NO_ERROR) r = send_bytes(c, c->send_buffer, size);
    if (c->send_capacity > SEND_BUFFER_KEPT_SIZE) reset_send_buffer(c);
    return r;
}

// ---- Wait for the response -----------------------------------------------

using receiver_t = void (*)(const prp_message_t* message, void* context);

struct wait_t {
    uint32_t expected_id;
    int64_t deadline;
    prp_client_t* client;
    prp_error_enum_t status;
    bool decided;
    receiver_t receiver;
    void* receiver_context;
};

// A response to a request that already gave up: its id lies behind the one
// awaited (in the wrapping order of the counter).
bool older_than(uint32_t id, uint32_t expected) {
    uint32_t behind = expected - id;
    return behind != 0 && behind < 0x80000000u;
}

// Takes one response: the awaited one decides the request, an older one is
// passed over, any other fails it.
void take_response(wait_t* w, const prp_message_t* m) {
    prp_client_t* c = w->client;
    if (w->decided) {
        // Behind the awaited response in the same piece: nothing can wait for it.
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
        return;
    }
    if (m->transaction_id == w->expected_id) {
        w->status = PRP_ERROR_ENUM_NO_ERROR;
        w->receiver(m, w->receiver_context);
        w->decided = true;
        return;
    }
    LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
    if (older_than(m->transaction_id, w->expected_id)) return;
    w->status = PRP_ERROR_ENUM_INTERNAL;
    w->decided = true;
}

// The client whose last request on this thread got no response by its
// deadline, NULL after any other outcome. Per thread, since a request is
// asked about on the thread that made it, right after it.
thread_local const prp_client_t* unanswered_on = nullptr;

// A piece read at the deadline is used before the deadline is checked: it
// cannot be read again, and on an embedded link it may hold records that
// must be released.
bool past_deadline(wait_t* w) {
    if (w->decided || now_us() < w->deadline) return false;
    LOG_STATUS(w->client, PRP_ERROR_ENUM_CONNECTION_FAILED);
    w->status = PRP_ERROR_ENUM_CONNECTION_FAILED;
    w->decided = true;
    unanswered_on = w->client;
    return true;
}

bool receive_serialized(const void* data, size_t size, void* user) {
    auto* w = static_cast<wait_t*>(user);
    prp_client_t* c = w->client;
    prp_accumulator_t* acc = &c->response_accumulator;
    if (prp_accumulator_add_data(acc, data, size) != PRP_ERROR_NO_ERROR) {
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
        w->status = PRP_ERROR_ENUM_INTERNAL;
        return false;
    }
    while (!w->decided) {
        prp_message_t m;
        size_t consumed = 0;
        prp_error_t r = prp_deserialize(acc->data, acc->used, &m, &consumed, c->log);
        if (r == PRP_ERROR_NEED_MORE_DATA) break;
        if (r != PRP_ERROR_NO_ERROR) {
            // Whose answer it was is not known, so the request fails. A whole
            // frame goes with it, and the next request reads what follows;
            // bytes that are no frame stay until a reconnect empties the
            // accumulator, since where a frame begins behind them is lost.
            size_t frame = 0;
            if (prp_frame_size(acc->data, acc->used, &frame) == PRP_ERROR_NO_ERROR) {
                prp_accumulator_consume_data(acc, frame);
            }
            LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
            w->status = PRP_ERROR_ENUM_INTERNAL;
            return false;
        }
        take_response(w, &m);
        prp_accumulator_consume_data(acc, consumed);
    }
    past_deadline(w);
    return !w->decided;
}

// Every complete record of the piece is handled and released here: the
// transport hands a piece once. A partial record stays staged.
bool receive_embedded(const void* data, size_t size, void* user) {
    auto* w = static_cast<wait_t*>(user);
    prp_client_t* c = w->client;
    take_records(c->response_staging, &c->response_staged, data, size, [w, c](const record_t& record) {
        if (record.message != nullptr) {
            take_response(w, record.message);
        } else if (!w->decided) {
            LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
            w->status = PRP_ERROR_ENUM_INTERNAL;
            w->decided = true;
        }
        release_record(record);
    });
    past_deadline(w);
    return !w->decided;
}

prp_error_enum_t receive_response(prp_client_t* c, uint32_t expected_id, receiver_t receiver, void* context) {
    if (receiver == nullptr) return PRP_ERROR_ENUM_INTERNAL;
    wait_t w{expected_id, now_us() + static_cast<int64_t>(deadlines().response_us), c, PRP_ERROR_ENUM_NO_ERROR,
             false, receiver, context};
    transport_receive_callback_t on_piece = c->embedded ? receive_embedded : receive_serialized;
    transport_wait_object_t* channel = transport_client_get_wait_object(c->command_channel);
    for (;;) {
        if (now_us() >= w.deadline) {
            unanswered_on = c;
            return PRP_ERROR_ENUM_CONNECTION_FAILED;
        }
        if (c->config.keep_alive != nullptr) c->config.keep_alive(c->config.keep_alive_user);
        transport_error_t t = transport_wait(&channel, 1, WAIT_STEP_US, nullptr);
        if (t == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (t != TRANSPORT_ERROR_NO_ERROR) return PRP_ERROR_ENUM_CONNECTION_FAILED;
        t = transport_client_receive(c->command_channel, on_piece, &w);
        if (t == TRANSPORT_ERROR_OPERATION_ABORTED) return w.status;
        if (t != TRANSPORT_ERROR_NO_ERROR) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
}

// ---- Per-request receivers -----------------------------------------------

// What one request expects back and does with a response of status 0.
struct reply_t {
    prp_operation_enum_t operation;
    prp_command_enum_t command;  // command responses only
    prp_error_enum_t status;
    void (*on_success)(const prp_message_t* m, reply_t* reply);
    void (*callback)();  // the caller's, cast back by on_success
    void* user;
    prp_client_t* client;
};

prp_error_enum_t status_of(const prp_message_t* m) {
    switch (m->operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE: return m->payload.property_set_response.status;
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE: return m->payload.property_get_response.status;
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE: return m->payload.property_enumeration_response.status;
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE: return m->payload.command_response.status;
    default: return PRP_ERROR_ENUM_INTERNAL;
    }
}

// A response of another kind would have its payload read as the wrong
// member (a blob pointer taken from text, say): it counts as a protocol fault.
void receive_reply(const prp_message_t* m, void* context) {
    auto* reply = static_cast<reply_t*>(context);
    bool matches = m->operation == reply->operation &&
                   (m->operation != PRP_OPERATION_ENUM_COMMAND_RESPONSE ||
                    m->payload.command_response.command == reply->command);
    if (!matches) {
        reply->status = PRP_ERROR_ENUM_INTERNAL;
        return;
    }
    reply->status = status_of(m);
    if (reply->status == PRP_ERROR_ENUM_NO_ERROR && reply->on_success != nullptr) reply->on_success(m, reply);
}

void deliver_property(const prp_message_t* m, reply_t* reply) {
    reinterpret_cast<prp_client_property_callback_t>(reply->callback)(&m->payload.property_get_response.value,
                                                                      reply->user);
}

void deliver_initial_value(const prp_message_t* m, reply_t* reply) {
    if (reply->callback == nullptr) return;
    reinterpret_cast<prp_client_property_callback_t>(reply->callback)(
        &m->payload.command_response.response.property_notifications_start.value, reply->user);
}

void deliver_enumeration(const prp_message_t* m, reply_t* reply) {
    const auto& e = m->payload.property_enumeration_response;
    if (e.property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
        reply->status = PRP_ERROR_ENUM_INTERNAL;
        return;
    }
    int32_t count = std::clamp(e.count, 0, PRP_ENUMERATION_CAPACITY);
    auto callback = reinterpret_cast<prp_client_enumeration_callback_t>(reply->callback);
    for (int32_t i = 0; i < count; ++i) callback(&e.values[i], reply->user);
}

void deliver_command(const prp_message_t* m, reply_t* reply) {
    if (reply->callback == nullptr) return;
    reinterpret_cast<prp_client_command_callback_t>(reply->callback)(&m->payload.command_response.response,
                                                                     reply->user);
}

void deliver_connected(const prp_message_t* m, reply_t* reply) {
    if (reply->callback == nullptr) return;
    reinterpret_cast<prp_client_on_connected_t>(reply->callback)(
        reply->client, &m->payload.command_response.response.device_connect, reply->user);
}

// Send and wait, under the caller's lock: the send step's result, else the
// wait's, else the response's status.
prp_error_enum_t exchange(prp_client_t* c, prp_message_t* m, reply_t* reply) {
    unanswered_on = nullptr;
    m->transaction_id = ++c->request_counter;
    reply->status = PRP_ERROR_ENUM_NO_ERROR;
    reply->client = c;
    prp_error_enum_t r = send_request(c, m);
    if (r == PRP_ERROR_ENUM_NO_ERROR) r = receive_response(c, m->transaction_id, receive_reply, reply);
    if (r == PRP_ERROR_ENUM_NO_ERROR) r = reply->status;
    return r;
}

prp_error_enum_t run_request(prp_client_t* c, prp_message_t* m, reply_t* reply, const char* function) {
    sif_mutex_lock(c->request_lock);
    prp_error_enum_t r = exchange(c, m, reply);
    sif_mutex_unlock(c->request_lock);
    if (r != PRP_ERROR_ENUM_NO_ERROR) log_status(c->log, function, __LINE__, r);
    return r;
}

template <typename F>
void (*erase(F* f))() {
    return reinterpret_cast<void (*)()>(f);
}

prp_error_enum_t run_command(prp_client_t* c, prp_command_enum_t command, const prp_command_request_union_t* request,
                             void (*on_success)(const prp_message_t*, reply_t*), void (*callback)(), void* user,
                             const char* function) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.payload.command_request.command = command;
    if (request != nullptr) m.payload.command_request.request = *request;
    reply_t reply{PRP_OPERATION_ENUM_COMMAND_RESPONSE, command, PRP_ERROR_ENUM_NO_ERROR, on_success, callback, user,
                  c};
    return run_request(c, &m, &reply, function);
}

prp_error_enum_t run_word_command(prp_client_t* c, prp_command_enum_t command, uint32_t word,
                                  const char* function) {
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.custom_stream_id = word;  // the one word of commands 3 to 8, 23 and 24
    return run_command(c, command, &request, nullptr, nullptr, nullptr, function);
}

// ---- Connection sequence -------------------------------------------------

// The two URLs of the command channel's handshake, in a zeroed 256-byte area.
struct handshake_urls_t {
    char subscription[PRP_CLIENT_URL_SIZE];
    char timesync[PRP_CLIENT_URL_SIZE];
    bool too_long;
};

// A cut URL would name another socket, so one that does not fit is refused.
void copy_url(char (&target)[PRP_CLIENT_URL_SIZE], const char* text, bool* too_long) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    if (length >= sizeof target) {
        *too_long = true;
        target[0] = '\0';
        return;
    }
    std::memcpy(target, text, length + 1);
}

void on_command_handshake(const transport_handshake_data_t* items, int count, void* user) {
    auto* urls = static_cast<handshake_urls_t*>(user);
    for (int i = 0; i < count; ++i) {
        if (items[i].kind == TRANSPORT_HANDSHAKE_FIRST_STRING) {
            copy_url(urls->subscription, items[i].value.text, &urls->too_long);
        } else if (items[i].kind == TRANSPORT_HANDSHAKE_SECOND_STRING) {
            copy_url(urls->timesync, items[i].value.text, &urls->too_long);
        }
    }
}

void on_subscription_handshake(const transport_handshake_data_t* items, int count, void* user) {
    for (int i = 0; i < count; ++i) {
        if (items[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) *static_cast<uint32_t*>(user) = items[i].value.client_id;
    }
}

transport_error_t open_channel(prp_client_t* c, transport_client_t** channel, void* memory, const char* url,
                               transport_mode_t mode, transport_handshake_callback_t on_handshake, void* user) {
    return transport_client_create(channel, url, mode, CONNECT_TIMEOUT_US, on_handshake, user, c->config.keep_alive,
                                   c->config.keep_alive_user, memory, PRP_CLIENT_CHANNEL_SIZE, c->log);
}

// A service that runs in a pid namespace inside this process's sees this
// process with no pid, so it cannot tell that its command and subscription
// connections are one process's and refuses its device connect. That is said
// once in the process; a service whose pid namespace cannot be told says
// why in its own log only.
std::atomic<bool> pid_namespace_refusal_told{false};

void tell_pid_namespace_refusal(prp_client_t* c, int line) {
    transport_peer_credentials_t peer{};
    if (c->embedded || transport_client_get_peer_credentials(c->command_channel, &peer) != TRANSPORT_ERROR_NO_ERROR ||
        !platform_pid_namespace_inside_ours(peer.pid) || pid_namespace_refusal_told.exchange(true)) {
        return;
    }
    log_builder(c->log, LOGGING_LEVEL_WARNING, create_tags(0, "PRP", nullptr), nullptr, log_file_base_name(__FILE__),
                "connect", line,
                "The service at %s refused the connection: it runs in a pid namespace inside this process's, where "
                "this process has no pid, so it cannot tell that this process's connections are one process's. "
                "Connect from the service's own pid namespace or one inside it",
                c->config.url);
}

// The steps up to the connect response; the first failure's result.
prp_error_enum_t connection_steps(prp_client_t* c, prp_client_on_connected_t on_connected, void* user, int* line) {
#define FAIL(status)       \
    do {                   \
        *line = __LINE__;  \
        return (status);   \
    } while (0)
    handshake_urls_t urls;
    std::memset(&urls, 0, sizeof urls);
    if (open_channel(c, &c->command_channel, c->command_channel_memory, c->config.url, TRANSPORT_MODE_PRP_COMMAND,
                     on_command_handshake, &urls) != TRANSPORT_ERROR_NO_ERROR) {
        FAIL(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
    if (urls.too_long || !handshake_url_allowed(urls.subscription) || !handshake_url_allowed(urls.timesync)) {
        FAIL(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
    uint32_t connection_id = NO_CONNECTION_ID;
    if (open_channel(c, &c->subscription_channel, c->subscription_channel_memory, urls.subscription,
                     TRANSPORT_MODE_PRP_SUBSCRIPTION, on_subscription_handshake,
                     &connection_id) != TRANSPORT_ERROR_NO_ERROR) {
        FAIL(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
    if (c->embedded && !served_here(c->subscription_channel)) FAIL(PRP_ERROR_ENUM_CONNECTION_FAILED);
    if (connection_id == NO_CONNECTION_ID) FAIL(PRP_ERROR_ENUM_CONNECTION_FAILED);
    std::memcpy(c->timesync_url, urls.timesync, sizeof c->timesync_url);

    uint32_t name[PROCESS_NAME_BUFFER_SIZE / 4];
    uint8_t path[PROCESS_NAME_BUFFER_SIZE];
    size_t name_size = 0;
    size_t path_size = 0;
    uint32_t pid = static_cast<uint32_t>(platform_get_pid());
    if (!platform_get_process_name(name, sizeof name, &name_size, path, sizeof path, &path_size)) {
        FAIL(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }

    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.payload.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto& request = m.payload.command_request.request.device_connect;
    request.connection_id = connection_id;
    std::memcpy(request.client_version, c->config.client_version, sizeof request.client_version);
    request.field_of_use = c->config.field_of_use;
    request.process_id = pid;
    request.process_name = name;
    request.process_name_size = name_size;
    request.process_path = path;
    request.process_path_size = 0;

    reply_t reply{PRP_OPERATION_ENUM_COMMAND_RESPONSE, PRP_COMMAND_ENUM_DEVICE_CONNECT, PRP_ERROR_ENUM_NO_ERROR,
                  deliver_connected, erase(on_connected), user, c};
    prp_error_enum_t r = exchange(c, &m, &reply);
    if (r != PRP_ERROR_ENUM_NO_ERROR) {
        if (r == PRP_ERROR_ENUM_CONNECTION_FAILED) tell_pid_namespace_refusal(c, __LINE__);
        FAIL(r);
    }
    return PRP_ERROR_ENUM_NO_ERROR;
#undef FAIL
}

prp_error_enum_t connect(prp_client_t* c, prp_client_on_connected_t on_connected, void* user) {
    reset_send_buffer(c);
    holder_of(c).store(0);
    int line = 0;
    prp_error_enum_t r = connection_steps(c, on_connected, user, &line);
    if (r == PRP_ERROR_ENUM_NO_ERROR) return r;
    close_channels(c);
    c->request_counter = 0;
    log_status(c->log, "connect", line, r);
    // A service's socket refused for being shown as the overflow uid: said
    // once in the process, by whichever of discovery and connect meets it.
    if (const char* text = transport_unmapped_refusal_to_tell()) {
        log_builder(c->log, LOGGING_LEVEL_WARNING, create_tags(0, "PRP", nullptr), nullptr,
                    log_file_base_name(__FILE__), "connect", line, "%s", text);
    }
    return r;
}

void clear_buffered(prp_client_t* c) {
    prp_accumulator_clear(&c->response_accumulator);
    prp_accumulator_clear(&c->subscription_accumulator);
    prp_accumulator_clear(&c->timesync_accumulator);
    c->response_staged = 0;
    c->subscription_staged = 0;
    c->subscriptions_failed = false;
    c->package_skip_told = false;
}

// ---- Time sync -----------------------------------------------------------

struct timesync_t {
    prp_client_t* client;
    prp_client_timesync_data_t* data;
    int64_t t0;
    bool complete;
    bool failed;
};

bool discard(const void*, size_t, void*) { return true; }

bool receive_timesync(const void* bytes, size_t size, void* user) {
    auto* ts = static_cast<timesync_t*>(user);
    prp_client_t* c = ts->client;
    prp_accumulator_t* acc = &c->timesync_accumulator;
    if (prp_accumulator_add_data(acc, bytes, size) != PRP_ERROR_NO_ERROR) {
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
        ts->failed = true;
        return false;
    }
    prp_message_t m;
    size_t consumed = 0;
    prp_error_t r = prp_deserialize(acc->data, acc->used, &m, &consumed, c->log);
    if (r == PRP_ERROR_NEED_MORE_DATA) return true;
    ts->failed = true;
    if (r != PRP_ERROR_NO_ERROR) {
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
        return false;
    }
    const auto& response = m.payload.command_response;
    bool is_reply = m.operation == PRP_OPERATION_ENUM_COMMAND_RESPONSE &&
                    response.command == PRP_COMMAND_ENUM_TIMESTAMP_GET;
    if (m.transaction_id != c->timesync_counter || !is_reply) {
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
    } else if (response.status != PRP_ERROR_ENUM_NO_ERROR) {
        LOG_STATUS(c, response.status);
    } else {
        ts->data->system_request_time_us = ts->t0;
        ts->data->system_response_time_us = now_us();
        ts->data->device_time_us = response.response.timestamp_get.timestamp_us;
        ts->complete = true;
        ts->failed = false;
    }
    prp_accumulator_consume_data(acc, consumed);
    return false;
}

void tear_down_timesync(prp_client_t* c) {
    close_channel(&c->timesync_channel);
    prp_accumulator_clear(&c->timesync_accumulator);
}

prp_error_enum_t timesync_locked(prp_client_t* c, prp_client_timesync_data_t* data) {
    // A partial or undecodable reply of an abandoned exchange would fail every
    // later one, so each exchange starts from an empty accumulator.
    prp_accumulator_clear(&c->timesync_accumulator);
    if (c->timesync_channel != nullptr &&
        transport_client_receive(c->timesync_channel, discard, nullptr) != TRANSPORT_ERROR_NO_ERROR) {
        tear_down_timesync(c);
    }
    if (c->timesync_channel == nullptr) {
        transport_error_t t = open_channel(c, &c->timesync_channel, c->timesync_channel_memory, c->timesync_url,
                                           TRANSPORT_MODE_PRP_TIMESYNC, nullptr, nullptr);
        if (t != TRANSPORT_ERROR_NO_ERROR || (c->embedded && !served_here(c->timesync_channel))) {
            tear_down_timesync(c);
            LOG_STATUS(c, PRP_ERROR_ENUM_CONNECTION_FAILED);
            return PRP_ERROR_ENUM_OPERATION_FAILED;
        }
    }

    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = ++c->timesync_counter;
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.payload.command_request.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    uint8_t buffer[TIMESYNC_ENCODE_SIZE];
    size_t written = 0;
    if (prp_serialize(&m, sizeof buffer, buffer, &written, c->log) != PRP_ERROR_NO_ERROR) {
        return PRP_ERROR_ENUM_INTERNAL;
    }

    timesync_t ts{c, data, now_us(), false, false};
    if (transport_client_send(c->timesync_channel, buffer, written, TIMESYNC_SEND_TIMEOUT_US) !=
        TRANSPORT_ERROR_NO_ERROR) {
        tear_down_timesync(c);
        return PRP_ERROR_ENUM_OPERATION_FAILED;
    }
    if (c->config.keep_alive != nullptr) c->config.keep_alive(c->config.keep_alive_user);

    // A reply may come in pieces: the wait goes on for the rest of the second
    // until a whole one is there.
    int64_t deadline = now_us() + static_cast<int64_t>(deadlines().timesync_us);
    transport_wait_object_t* channel = transport_client_get_wait_object(c->timesync_channel);
    for (;;) {
        int64_t left = deadline - now_us();
        if (left <= 0) return PRP_ERROR_ENUM_OPERATION_FAILED;  // the channel stays open
        transport_error_t t = transport_wait(&channel, 1, static_cast<uint64_t>(left), nullptr);
        if (t == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (t != TRANSPORT_ERROR_NO_ERROR) {
            tear_down_timesync(c);
            return PRP_ERROR_ENUM_OPERATION_FAILED;
        }
        t = transport_client_receive(c->timesync_channel, receive_timesync, &ts);
        if (t != TRANSPORT_ERROR_NO_ERROR && t != TRANSPORT_ERROR_OPERATION_ABORTED) {
            tear_down_timesync(c);
            return PRP_ERROR_ENUM_OPERATION_FAILED;
        }
        if (ts.complete) return PRP_ERROR_ENUM_NO_ERROR;
        if (ts.failed) return PRP_ERROR_ENUM_OPERATION_FAILED;
    }
}

// ---- Subscriptions -------------------------------------------------------

void dispatch_message(const prp_client_config_t& config, const prp_message_t* m) {
    switch (m->operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        if (config.on_stream != nullptr) {
            config.on_stream(m->payload.stream_package.stream, &m->payload.stream_package.data,
                             config.on_stream_user);
        }
        break;
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        if (config.on_compound_stream != nullptr) {
            config.on_compound_stream(m->payload.compound_stream_package.stream,
                                      &m->payload.compound_stream_package.data, config.on_compound_stream_user);
        }
        break;
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        if (config.on_notification != nullptr) {
            config.on_notification(&m->payload.property_notification, config.on_notification_user);
        }
        break;
    default: break;
    }
}

// Hands one message on, with where it begins for the callback to ask.
void dispatch(prp_client_t* c, uint32_t position, const prp_message_t* m) {
    const uint32_t outer = position_handed_on;
    position_handed_on = position;
    dispatch_message(c->config, m);
    position_handed_on = outer;
}

void fail_subscriptions(prp_client_t* c) {
    LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
    c->subscriptions_failed = true;
}

// One package lost costs its own rows, not the channel: the frame around it
// says where the next one begins. A service that sends such a package with
// every row is said once a connection, not once a row.
void skip_package(prp_client_t* c, int line) {
    if (c->package_skip_told) return;
    c->package_skip_told = true;
    log_builder(c->log, LOGGING_LEVEL_WARNING, create_tags(0, "PRP", nullptr), nullptr, log_file_base_name(__FILE__),
                "skip_package", line,
                "A package on the subscription channel of %s could not be read and was skipped; further ones "
                "are skipped unsaid until the connection is made again",
                c->config.url);
}

// Messages are decoded where they lie in the accumulator and handed on before
// their bytes are given up; the piece's whole messages are consumed at once.
// Only bytes that are no frame stop the channel; the skip says why a package
// was passed over, so the codec's own line is not wanted.
bool receive_packages(const void* data, size_t size, void* user) {
    auto* c = static_cast<prp_client_t*>(user);
    prp_accumulator_t* acc = &c->subscription_accumulator;
    if (prp_accumulator_add_data(acc, data, size) != PRP_ERROR_NO_ERROR) {
        fail_subscriptions(c);
        return false;
    }
    logging_setup unsaid = c->log;
    unsaid.log = drop_line;
    const uint32_t start = consumed_of(c).load();
    size_t at = 0;
    while (at < acc->used) {
        size_t frame = 0;
        const prp_error_t framed = prp_frame_size(acc->data + at, acc->used - at, &frame);
        if (framed == PRP_ERROR_NEED_MORE_DATA) break;
        if (framed != PRP_ERROR_NO_ERROR) {
            fail_subscriptions(c);
            break;
        }
        prp_message_t m;
        size_t consumed = 0;
        if (prp_deserialize(acc->data + at, frame, &m, &consumed, unsaid) == PRP_ERROR_NO_ERROR) {
            dispatch(c, start + static_cast<uint32_t>(at), &m);
        } else {
            skip_package(c, __LINE__);
        }
        at += frame;
    }
    prp_accumulator_consume_data(acc, at);
    consumed_of(c).store(start + static_cast<uint32_t>(at));
    return !c->subscriptions_failed;
}

bool receive_package_records(const void* data, size_t size, void* user) {
    auto* c = static_cast<prp_client_t*>(user);
    take_records(c->subscription_staging, &c->subscription_staged, data, size, [c](const record_t& record) {
        const uint32_t position = consumed_of(c).fetch_add(PRP_CLIENT_RECORD_SIZE);
        if (record.message != nullptr) {
            dispatch(c, position, record.message);
        } else {
            skip_package(c, __LINE__);
        }
        release_record(record);
    });
    return true;
}

// Never waits for the lock: whoever holds it (a pump waiting on the channel,
// another pass) will see the data on its own next pass.
prp_error_enum_t process_subscriptions(prp_client_t* c, transport_receive_callback_t receiver,
                                       const char* function) {
    if (reconnects_waiting(c).load() != 0 || sif_mutex_try_lock(c->subscription_lock) == 0) {
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    transport_error_t t = TRANSPORT_ERROR_CONNECTION_FAILED;
    if (c->subscriptions_failed) {
        // The bytes that are no frame are still at the front: nothing behind them can be read.
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
    } else if (c->subscription_channel != nullptr) {
        t = transport_client_receive(c->subscription_channel, receiver, c);
    }
    sif_mutex_unlock(c->subscription_lock);
    if (t == TRANSPORT_ERROR_NO_ERROR) return PRP_ERROR_ENUM_NO_ERROR;
    log_status(c->log, function, __LINE__, PRP_ERROR_ENUM_CONNECTION_FAILED);
    return PRP_ERROR_ENUM_CONNECTION_FAILED;
}

}  // namespace

// ---- Public operations ---------------------------------------------------

prp_error_enum_t prp_client_create(prp_client_t** out, void* memory, size_t memory_size,
                                   const prp_client_config_t* config, logging_setup log,
                                   prp_accumulator_alloc_t allocator, prp_client_on_connected_t on_connected,
                                   void* user) {
    if (memory_size < PRP_CLIENT_MIN_SIZE) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (out == nullptr || memory == nullptr || config == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    std::memset(memory, 0, memory_size);
    auto* c = new (memory) prp_client_t;
    std::memset(c, 0, sizeof *c);
    c->config = *config;
    c->config.url[sizeof c->config.url - 1] = '\0';
    c->log = log;
    c->log.source_tag = "prp-client";
    if (c->log.log == nullptr) c->log.log = drop_line;
    c->allocator = allocator;
    c->embedded = has_prefix(c->config.url, EMBEDDED_SCHEME);
    c->send_buffer = c->inline_send_buffer;
    c->send_capacity = sizeof c->inline_send_buffer;

    c->context = sif_context_create(3, 0, 0, c->context_memory, sizeof c->context_memory);
    if (c->context != nullptr) {
        c->request_lock = sif_mutex_create(c->context);
        c->subscription_lock = sif_mutex_create(c->context);
        c->timesync_lock = sif_mutex_create(c->context);
    }
    bool built = c->timesync_lock != nullptr &&
                 prp_accumulator_init(&c->response_accumulator, allocator) == PRP_ERROR_NO_ERROR &&
                 prp_accumulator_init(&c->subscription_accumulator, allocator) == PRP_ERROR_NO_ERROR &&
                 prp_accumulator_init(&c->timesync_accumulator, allocator) == PRP_ERROR_NO_ERROR;
    if (!built) {
        LOG_STATUS(c, PRP_ERROR_ENUM_INTERNAL);
        prp_client_destroy(c);
        return PRP_ERROR_ENUM_INTERNAL;
    }
    if (connect(c, on_connected, user) != PRP_ERROR_ENUM_NO_ERROR) {
        LOG_STATUS(c, PRP_ERROR_ENUM_CONNECTION_FAILED);
        prp_client_destroy(c);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    *out = c;
    return PRP_ERROR_ENUM_NO_ERROR;
}

prp_error_enum_t prp_client_destroy(prp_client_t* c) {
    if (c == nullptr) return PRP_ERROR_ENUM_NO_ERROR;
    close_channels(c);
    for (prp_accumulator_t* acc : {&c->response_accumulator, &c->subscription_accumulator, &c->timesync_accumulator}) {
        if (acc->data != nullptr) prp_accumulator_term(acc);
    }
    for (sif_mutex** m : {&c->request_lock, &c->subscription_lock, &c->timesync_lock}) {
        if (*m != nullptr) sif_mutex_destroy(*m);
        *m = nullptr;
    }
    if (c->context != nullptr) sif_context_destroy(c->context);
    c->context = nullptr;
    if (c->send_buffer != nullptr && c->send_buffer != c->inline_send_buffer) {
        c->allocator.free(c->allocator.user, c->send_buffer);
    }
    c->send_buffer = nullptr;
    return PRP_ERROR_ENUM_NO_ERROR;
}

prp_error_enum_t prp_client_interrupt(prp_client_t* c) {
    if (c == nullptr || c->command_channel == nullptr) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    // Without the request lock, which the request it cuts short holds.
    return transport_client_shutdown_receive(c->command_channel) == TRANSPORT_ERROR_NO_ERROR
               ? PRP_ERROR_ENUM_NO_ERROR
               : PRP_ERROR_ENUM_CONNECTION_FAILED;
}

prp_error_enum_t prp_client_reconnect(prp_client_t* c, prp_client_on_connected_t on_connected, void* user) {
    if (c == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    lock_for_reconnect(c);
    close_channels(c);
    clear_buffered(c);
    prp_error_enum_t r = connect(c, on_connected, user);
    unlock_after_reconnect(c);
    if (r == PRP_ERROR_ENUM_NO_ERROR) return r;
    LOG_STATUS(c, PRP_ERROR_ENUM_CONNECTION_FAILED);
    return PRP_ERROR_ENUM_CONNECTION_FAILED;
}

prp_error_enum_t prp_client_stream_start(prp_client_t* c, prp_stream_enum_t stream) {
    return run_word_command(c, PRP_COMMAND_ENUM_STREAM_START, stream, __func__);
}
prp_error_enum_t prp_client_stream_stop(prp_client_t* c, prp_stream_enum_t stream) {
    return run_word_command(c, PRP_COMMAND_ENUM_STREAM_STOP, stream, __func__);
}
prp_error_enum_t prp_client_compound_stream_start(prp_client_t* c, prp_compound_stream_enum_t stream) {
    return run_word_command(c, PRP_COMMAND_ENUM_COMPOUND_STREAM_START, stream, __func__);
}
prp_error_enum_t prp_client_compound_stream_stop(prp_client_t* c, prp_compound_stream_enum_t stream) {
    return run_word_command(c, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, stream, __func__);
}
prp_error_enum_t prp_client_custom_stream_start(prp_client_t* c, uint32_t custom_stream_id) {
    return run_word_command(c, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, custom_stream_id, __func__);
}
prp_error_enum_t prp_client_custom_stream_stop(prp_client_t* c, uint32_t custom_stream_id) {
    return run_word_command(c, PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, custom_stream_id, __func__);
}
prp_error_enum_t prp_client_property_notification_stop(prp_client_t* c, prp_property_enum_t property) {
    return run_word_command(c, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, property, __func__);
}

prp_error_enum_t prp_client_property_notification_start(prp_client_t* c, prp_property_enum_t property,
                                                        prp_client_property_callback_t callback, void* user) {
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.property = property;
    return run_command(c, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, &request, deliver_initial_value,
                       erase(callback), user, __func__);
}

prp_error_enum_t prp_client_property_get(prp_client_t* c, prp_property_enum_t property,
                                         prp_client_property_callback_t callback, void* user) {
    if (callback == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    m.payload.property_get_request.property = property;
    reply_t reply{PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE, PRP_COMMAND_ENUM_INVALID, PRP_ERROR_ENUM_NO_ERROR,
                  deliver_property, erase(callback), user, c};
    return run_request(c, &m, &reply, __func__);
}

prp_error_enum_t prp_client_property_set(prp_client_t* c, prp_property_enum_t property,
                                         const prp_property_union_t* value) {
    if (value == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
    m.payload.property_set_request.property = property;
    m.payload.property_set_request.value = *value;
    reply_t reply{PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE, PRP_COMMAND_ENUM_INVALID, PRP_ERROR_ENUM_NO_ERROR,
                  nullptr, nullptr, nullptr, c};
    return run_request(c, &m, &reply, __func__);
}

prp_error_enum_t prp_client_property_enumerate(prp_client_t* c, prp_property_enum_t property,
                                               prp_client_enumeration_callback_t callback, void* user) {
    if (callback == nullptr) return PRP_ERROR_ENUM_INTERNAL;
    if (property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) return PRP_ERROR_ENUM_NOT_SUPPORTED;
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST;
    m.payload.property_enumeration_request.property = property;
    reply_t reply{PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE, PRP_COMMAND_ENUM_INVALID,
                  PRP_ERROR_ENUM_NO_ERROR, deliver_enumeration, erase(callback), user, c};
    return run_request(c, &m, &reply, __func__);
}

prp_error_enum_t prp_client_command(prp_client_t* c, prp_command_enum_t command,
                                    const prp_command_request_union_t* request,
                                    prp_client_command_callback_t callback, void* user) {
    return run_command(c, command, request, deliver_command, erase(callback), user, __func__);
}

prp_error_enum_t prp_client_timesync(prp_client_t* c, prp_client_timesync_data_t* data) {
    if (c == nullptr || data == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    sif_mutex_lock(c->timesync_lock);
    prp_error_enum_t r = timesync_locked(c, data);
    sif_mutex_unlock(c->timesync_lock);
    if (r != PRP_ERROR_ENUM_NO_ERROR) LOG_STATUS(c, r);
    return r;
}

prp_error_t prp_client_enumerate_devices(logging_setup log, void (*found)(const char* url, void* user),
                                         void* user) {
    if (found == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    return platform_enumerate_devices(log, found, user);
}

prp_error_enum_t prp_client_process_subscriptions(prp_client_t* c) {
    if (c == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (c->embedded) return prp_client_process_subscriptions_embedded(c);
    return process_subscriptions(c, receive_packages, __func__);
}

prp_error_enum_t prp_client_process_subscriptions_embedded(prp_client_t* c) {
    if (c == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // Records carry addresses and functions to call: bytes of a serialising
    // link, which another process writes, must never be taken for them.
    if (!c->embedded) {
        LOG_STATUS(c, PRP_ERROR_ENUM_INVALID_PARAMETER);
        return PRP_ERROR_ENUM_INVALID_PARAMETER;
    }
    return process_subscriptions(c, receive_package_records, __func__);
}

uint32_t prp_client_subscription_position() { return position_handed_on; }

bool prp_client_last_request_unanswered(const prp_client_t* c) { return c != nullptr && unanswered_on == c; }

void prp_client_internal::set_subscription_consumed(prp_client_t* c, uint32_t consumed) {
    lock(c->subscription_lock);
    consumed_of(c).store(consumed);
    unlock(c->subscription_lock);
}

uint32_t prp_client_subscription_consumed(const prp_client_t* c) { return c == nullptr ? 0 : consumed_of(c).load(); }

prp_error_enum_t prp_client_subscription_horizon(prp_client_t* c, uint32_t* out) {
    if (c == nullptr || out == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    uint32_t end = 0;
    if (!subscription_end(c, &end)) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    *out = end;
    return PRP_ERROR_ENUM_NO_ERROR;
}

transport_wait_object_t* prp_client_acquire_wait_object(prp_client_t* c) {
    if (c == nullptr || reconnects_waiting(c).load() != 0 || sif_mutex_try_lock(c->subscription_lock) == 0) {
        return nullptr;
    }
    // After a failed reconnect there is nothing to wait on; a lock kept here
    // would never be given back, and the next reconnect would wait for it.
    if (c->subscription_channel == nullptr) {
        sif_mutex_unlock(c->subscription_lock);
        return nullptr;
    }
    holder_of(c).store(this_thread_token());
    return transport_client_get_wait_object(c->subscription_channel);
}

void prp_client_release_wait_object(prp_client_t* c) {
    // Only the acquiring thread gives the lock back: a release after a NULL
    // acquire, or from another thread, would unlock a mutex held by another.
    if (c == nullptr || holder_of(c).load() != this_thread_token()) return;
    holder_of(c).store(0);
    sif_mutex_unlock(c->subscription_lock);
}
