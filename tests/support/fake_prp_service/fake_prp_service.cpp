// The scripted platform-runtime service: three transport servers, a model of
// one device, and the scripts that make it answer late, twice, in pieces,
// with wrong ids or not at all.
#include "fake_prp_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "prp_layouts.h"
#include "sif_posix.h"
#include "transport.h"

namespace {

// Indices into servers_ and server_memory_, and the server number that handle_event receives; they
// follow the order of the URL and mode arrays in listen.
constexpr int COMMAND = 0;
constexpr int SUBSCRIPTION = 1;
constexpr int TIMESYNC = 2;
// Client slot count given to every transport server; transport_server_memory_size also uses it to
// size each server's buffer.
constexpr int SLOTS = 4;
// Frame header, header block and its link, block length, status.
constexpr size_t ENUMERATION_PROPERTY_AT = 12 + 16 + 8;

// The unit of an embedded command channel and of embedded pushes: a message pointer plus the
// release callback and context the receiver calls to give the message back. The struct's raw bytes
// are sent, so the static_assert pins the 24-byte stride that on_command_bytes steps through.
struct record_t {
    prp_message_t* message;
    void (*release)(prp_message_t*, void*);
    void* context;
};
static_assert(sizeof(record_t) == 24);

// Copies the record byte for byte, pointers included, so the pointers mean something only inside
// this address space.
fake_prp_bytes record_bytes(const record_t& record) {
    fake_prp_bytes out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// The codec wants a log function; the fake's complaints are of no interest.
void ignore_line(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}
// Every transport and codec call in this file is given this setup, so none of their log lines
// appear anywhere.
logging_setup quiet() { return logging_setup{ignore_line, nullptr, "fake-prp", nullptr}; }

std::string after_scheme(const std::string& url) {
    size_t at = url.find("://");
    return at == std::string::npos ? url : url.substr(at + 3);
}

}  // namespace

// One queued write. due and due_pump must both be reached before flush_due sends it, and messages
// holds the record copies that go out with its bytes.
struct fake_prp_service::pending {
    int server;
    int client;
    fake_prp_bytes bytes;
    // Chunk size for write; 0 sends the whole buffer in one call.
    size_t split;
    // Set for close_mid_frame: queue has already cut the bytes to half, and flush_due disconnects
    // the client after writing them.
    bool close_after;
    // Earliest send time: the queue time plus the script's delay_ms.
    std::chrono::steady_clock::time_point due;
    size_t due_pump;                        // 0: not tied to pump calls
    std::vector<prp_message_t*> messages;   // records not yet handed over
};

// The user data of each server's callback.
struct server_ref {
    fake_prp_service* service;
    int index;
};

// Derives the service name from the URL and gives each side channel a default URL from it. It then
// sets up the baseline connect response and seeds properties only when an option has the exact
// size its union member needs (9 display-area values, 6 lens values).
fake_prp_service::fake_prp_service(fake_prp_service_options options) : options_(std::move(options)) {
    name_ = after_scheme(options_.url);
    if (options_.subscription_url.empty()) options_.subscription_url = "prp-internal://" + name_ + "-sub";
    if (options_.timesync_url.empty()) options_.timesync_url = "prp-internal://" + name_ + "-ts";
    prp_command_response_union_t connected;
    std::memset(&connected, 0, sizeof connected);
    // Baseline build string; set_connect_response can later replace the whole device_connect
    // answer.
    std::strcpy(connected.device_connect.build_version, "fake-prp-service 1.0");
    command_responses_[PRP_COMMAND_ENUM_DEVICE_CONNECT] = connected;
    // Device identity, settings and calibration from the options.
    prp_property_union_t value;
    if (!options_.device_name.empty()) {
        std::memset(&value, 0, sizeof value);
        std::strncpy(value.device_name.value, options_.device_name.c_str(), sizeof value.device_name.value - 1);
        properties_[PRP_PROPERTY_ENUM_DEVICE_NAME] = value;
    }
    if (options_.display_area.size() == 9) {
        std::memset(&value, 0, sizeof value);
        std::memcpy(&value.display_area, options_.display_area.data(), sizeof value.display_area);
        properties_[PRP_PROPERTY_ENUM_DISPLAY_AREA] = value;
    }
    if (!options_.frequencies.empty()) {
        std::memset(&value, 0, sizeof value);
        value.advanced_gaze_output_frequency.value = options_.frequencies.front();
        properties_[PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY] = value;
        // The first frequency becomes the current value and the whole list becomes the
        // enumeration. For example, {120, 60} reads back as 120 and enumerates both.
        enumeration_ = options_.frequencies;
    }
    if (options_.lens_configuration.size() == 6) {
        std::memset(&value, 0, sizeof value);
        std::memcpy(value.lens_configuration.values, options_.lens_configuration.data(),
                    sizeof value.lens_configuration.values);
        properties_[PRP_PROPERTY_ENUM_LENS_CONFIGURATION] = value;
    }
    // Pushed even when empty, so calibration_blobs_.back() in build_reply always has an element.
    calibration_blobs_.push_back(options_.calibration_blob);
}

// Called from answer under lock_, after a property set has been stored. With device_keeps_name it
// writes the name from the options back over the name just set. It also appends each applied
// calibration blob, so a later retrieve returns the newest one.
void fake_prp_service::apply_device_request(const fake_prp_request& r) {
    if (r.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST && r.selector == PRP_PROPERTY_ENUM_DEVICE_NAME &&
        options_.device_keeps_name) {
        prp_property_union_t kept;
        std::memset(&kept, 0, sizeof kept);
        std::strncpy(kept.device_name.value, options_.device_name.c_str(), sizeof kept.device_name.value - 1);
        properties_[PRP_PROPERTY_ENUM_DEVICE_NAME] = kept;
    }
    if (r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == PRP_COMMAND_ENUM_CALIBRATION_APPLY &&
        (options_.calibration || options_.hmd_calibration)) {
        calibration_blobs_.push_back(r.blob);
    }
}

// Fills the connect reply's identity texts and capability lists from the options. build_reply
// calls it on every connect reply, after the stored response has been copied in.
void fake_prp_service::apply_device_options(prp_command_device_connect_response_t& r) const {
    // Leaves the field as it is for an empty option; snprintf truncates to size-1 and always
    // terminates.
    auto text = [](char* field, size_t size, const std::string& value) {
        if (!value.empty()) std::snprintf(field, size, "%s", value.c_str());
    };
    text(r.device_info.text_1, sizeof r.device_info.text_1, options_.serial_number);
    text(r.device_info.text_2, sizeof r.device_info.text_2, options_.model);
    // Appends id unless it is already listed or the list is at capacity, so ids are never
    // duplicated and an overfull list silently stops growing. The entry type is taken from the
    // list, so one lambda serves lists of different enum types.
    auto add = [](auto* list, int32_t& count, int32_t capacity, uint32_t id) {
        using entry = std::remove_reference_t<decltype(list[0])>;
        for (int32_t i = 0; i < count; ++i) {
            if (list[i] == static_cast<entry>(id)) return;
        }
        if (count < capacity) list[count++] = static_cast<entry>(id);
    };
    auto readable_writable = [&](prp_property_enum_t property) {
        add(r.property_get, r.property_get_count, 25, property);
        add(r.property_set, r.property_set_count, 25, property);
    };
    if (!options_.device_name.empty()) readable_writable(PRP_PROPERTY_ENUM_DEVICE_NAME);
    if (!options_.display_area.empty()) readable_writable(PRP_PROPERTY_ENUM_DISPLAY_AREA);
    if (!options_.lens_configuration.empty()) readable_writable(PRP_PROPERTY_ENUM_LENS_CONFIGURATION);
    if (!options_.frequencies.empty()) {
        readable_writable(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
        add(r.property_enumerate, r.property_enumerate_count, 25, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    }
    // Ids are added in the listed order. The two option lists share several ids, and add's
    // duplicate check keeps each only once when both options are set.
    if (options_.calibration) {
        for (uint32_t command : {9u, 10u, 11u, 13u, 15u, 16u, 17u, 18u, 28u, 29u, 30u}) {
            add(r.commands, r.command_count, 33, command);
        }
    }
    if (options_.hmd_calibration) {
        for (uint32_t command : {9u, 10u, 12u, 14u, 15u, 16u, 17u, 18u}) add(r.commands, r.command_count, 33, command);
    }
}

// stop runs first so the thread no longer touches servers or queues while they are freed. Servers
// go next, then queued writes with their record copies that were never handed over, the held reply
// and any unfinished pushes.
fake_prp_service::~fake_prp_service() {
    stop();
    for (int i = 0; i < 3; ++i) {
        if (servers_[i] != nullptr) transport_server_destroy(servers_[i]);
    }
    auto drop = [](pending* p) {
        for (prp_message_t* m : p->messages) delete m;
        delete p;
    };
    for (pending* p : pending_) drop(p);
    // The held reply is kept outside pending_, so it is freed on its own.
    if (held_ != nullptr) drop(held_);
    while (!pushes_.empty()) drop_push();
}

// Chosen by URL prefix. In this mode command traffic is records of in-memory messages instead of
// serialised frames.
bool fake_prp_service::embedded() const { return options_.url.rfind("prp-embedded://", 0) == 0; }

// Always creates the command server; the subscription and timesync servers are created only with
// serve_side_channels. Each server gets its own buffer in server_memory_, which lasts as long as
// the server. On failure it returns false and leaves the servers already made for the destructor.
bool fake_prp_service::listen() {
    std::string urls[3] = {options_.url, "prp-internal://" + name_ + "-sub", "prp-internal://" + name_ + "-ts"};
    transport_mode_t modes[3] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION,
                                 TRANSPORT_MODE_PRP_TIMESYNC};
    // With a count of 1, servers_[1] and servers_[2] stay null, and every loop over servers_ skips
    // them.
    int count = options_.serve_side_channels ? 3 : 1;
    for (int i = 0; i < count; ++i) {
        server_memory_[i].assign(transport_server_memory_size(SLOTS), 0);
        if (transport_server_create(&servers_[i], urls[i].c_str(), modes[i], SLOTS, server_memory_[i].data(),
                                    server_memory_[i].size(), quiet()) != TRANSPORT_ERROR_NO_ERROR) {
            servers_[i] = nullptr;
            return false;
        }
    }
    return true;
}

// Order matters: the servers must listen before the stop signal and thread exist. Any failure
// returns false with no thread started.
bool fake_prp_service::start() {
    if (!listen()) return false;
    if (transport_signal_create(&stop_signal_, signal_memory_, sizeof signal_memory_, quiet()) !=
        TRANSPORT_ERROR_NO_ERROR) {
        return false;
    }
    running_ = true;
    // The loop waits on every live server plus the stop signal, with a timeout from push_wait_us
    // of at most 2 ms. It then runs a turn whether or not anything woke it, so delayed replies and
    // paced pushes go out without new traffic.
    thread_ = std::thread([this] {
        while (running_) {
            // Room for up to three servers plus the signal.
            transport_wait_object_t* objects[4];
            int n = 0;
            for (transport_server_t* s : servers_) {
                if (s != nullptr) objects[n++] = transport_server_get_wait_object(s);
            }
            objects[n++] = transport_signal_get_wait_object(stop_signal_);
            transport_wait(objects, n, push_wait_us(), nullptr);
            turn();
        }
    });
    return true;
}

// exchange lets only one caller raise the signal and join; the signal wakes the thread so it sees
// running_ cleared. The signal is destroyed even when start failed before the thread ran, and a
// second call finds nothing left to do.
void fake_prp_service::stop() {
    if (running_.exchange(false)) {
        transport_signal_raise(stop_signal_);
        thread_.join();
    }
    if (stop_signal_ != nullptr) {
        transport_signal_destroy(stop_signal_);
        stop_signal_ = nullptr;
    }
}

// Lets a client drive the service from its own wait loop instead of the thread. The count feeds
// answer_on_pump scripts, which hold a reply until enough pump calls have passed.
void fake_prp_service::pump() {
    ++pump_calls_;
    turn();
}

// A pass reads each ready server at most once, sweeps clients that disconnected, sends due replies
// and then pushes. turn_lock_ keeps the thread and pump callers from running passes at the same
// time.
void fake_prp_service::turn() {
    std::lock_guard<std::recursive_mutex> turn(turn_lock_);
    // Only servers with something to read are processed: a pass over a quiet
    // server still costs several system calls, and a pumped service runs in
    // every wait step of its client.
    bool done[3] = {false, false, false};
    // Each round polls the servers not yet handled with a zero timeout and processes the one
    // reported ready. When nothing is ready, or the wait reports anything other than success, the
    // loop ends.
    for (int round = 0; round < 3; ++round) {
        transport_wait_object_t* objects[3];
        int index[3];
        int n = 0;
        for (int i = 0; i < 3; ++i) {
            if (servers_[i] == nullptr || done[i]) continue;
            index[n] = i;
            objects[n++] = transport_server_get_wait_object(servers_[i]);
        }
        int ready = -1;
        if (n == 0 || transport_wait(objects, n, 0, &ready) != TRANSPORT_ERROR_NO_ERROR) break;
        // ready indexes the compacted objects array, and index maps it back to a server number.
        int i = index[ready];
        done[i] = true;
        server_ref ref{this, i};
        transport_server_process(servers_[i], on_event, &ref);
    }
    // Clients marked 0 by DISCONNECTED events are erased and disconnected here, after
    // transport_server_process has returned.
    std::vector<std::pair<int, int>> gone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = connected_.begin(); it != connected_.end();) {
            if (it->second == 0) {
                gone.push_back(it->first);
                it = connected_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto [server, client] : gone) transport_server_disconnect_client(servers_[server], client);
    flush_due();
    write_pushes();
}

// Static trampoline for the transport callback; user is the server_ref that turn built on its
// stack.
transport_callback_result_t fake_prp_service::on_event(const transport_server_event_t* event,
                                                       transport_handshake_data_t* item, void* user) {
    auto* ref = static_cast<server_ref*>(user);
    return ref->service->handle_event(ref->index, event, item);
}

// Answers handshake items, keeps the connection tables and routes incoming data. Data arriving on
// the subscription server is accepted and dropped.
transport_callback_result_t fake_prp_service::handle_event(int server, const transport_server_event_t* event,
                                                           transport_handshake_data_t* item) {
    switch (event->type) {
    case TRANSPORT_SERVER_EVENT_ITEM_WANTED: {
        std::lock_guard<std::mutex> guard(lock_);
        // Client ids count up across all three servers. no_client_id makes the subscription server
        // hand out the all-ones id instead.
        if (event->item.kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
            item->value.client_id =
                server == SUBSCRIPTION && options_.no_client_id ? 0xFFFFFFFFu : next_client_id_++;
        } else if (event->item.kind == TRANSPORT_HANDSHAKE_FIRST_STRING) {
            item->value.text = options_.subscription_url.c_str();
        } else {
            item->value.text = options_.timesync_url.c_str();
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    case TRANSPORT_SERVER_EVENT_CONNECTED: {
        std::lock_guard<std::mutex> guard(lock_);
        // A pid of 0 is stored as 1, because 0 marks a client waiting for the sweep in turn. For
        // example, a peer reporting pid 0 is recorded as 1 and still counts in connected_clients.
        connected_[{server, event->connected.client}] = event->connected.pid == 0 ? 1 : event->connected.pid;
        // A strictly increasing number per connection; newest_subscriber picks the highest.
        connection_order_[{server, event->connected.client}] = ++connections_;
        transport_peer_credentials_t peer{};
        // A client is marked as in this process only when the credential query succeeds and its
        // pid matches getpid().
        if (transport_server_get_peer_credentials(servers_[server], event->connected.client, &peer) ==
                TRANSPORT_ERROR_NO_ERROR &&
            peer.pid == getpid()) {
            own_process_.insert({server, event->connected.client});
        }
        // A reused client slot starts without bytes left over from an earlier connection.
        inbound_.erase({server, event->connected.client});
        changed_.notify_all();
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    case TRANSPORT_SERVER_EVENT_DISCONNECTED: {
        std::lock_guard<std::mutex> guard(lock_);
        connected_[{server, event->disconnected.client}] = 0;  // freed after the pass
        own_process_.erase({server, event->disconnected.client});
        inbound_.erase({server, event->disconnected.client});
        changed_.notify_all();
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    // Data is handled without lock_; take_in locks only while it appends.
    case TRANSPORT_SERVER_EVENT_DATA: {
        const auto* bytes = static_cast<const uint8_t*>(event->data.data);
        if (server == COMMAND) on_command_bytes(event->data.client, bytes, event->data.size);
        if (server == TIMESYNC) on_timesync_bytes(event->data.client, bytes, event->data.size);
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    }
    return TRANSPORT_CALLBACK_ACCEPT;
}

// Starts with 4096 bytes and doubles on BUFFER_TOO_SMALL. For example, a 10000-byte message tries
// 4096, then 8192, then 16384, and is trimmed to 10000. Any other error returns an empty buffer.
fake_prp_bytes fake_prp_service::encode(const prp_message_t& m) {
    fake_prp_bytes out(4096);
    for (;;) {
        size_t written = 0;
        prp_error_t r = prp_serialize(&m, out.size(), out.data(), &written, quiet());
        if (r == PRP_ERROR_BUFFER_TOO_SMALL) {
            out.resize(out.size() * 2);
            continue;
        }
        out.resize(r == PRP_ERROR_NO_ERROR ? written : 0);
        return out;
    }
}

// Appends a channel's bytes to what it holds; only this turn touches inbound
// bytes, so the lock need not be held while the requests are handled.
fake_prp_bytes* fake_prp_service::take_in(int channel, int client, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    fake_prp_bytes* in = &inbound_[{channel, client}];
    in->insert(in->end(), data, data + size);
    return in;
}

// In wire mode frames are decoded. In embedded mode only whole 24-byte records are read and a
// partial record waits for the next data event; for example, 60 held bytes give two records and
// keep 12. Null-message records are skipped, and each message is re-encoded so the logged request
// carries serialised bytes.
void fake_prp_service::on_command_bytes(int client, const uint8_t* data, size_t size) {
    fake_prp_bytes* in = take_in(COMMAND, client, data, size);
    if (!embedded()) {
        handle_serialised(COMMAND, client, in);
        return;
    }
    size_t at = 0;
    for (; in->size() - at >= sizeof(record_t); at += sizeof(record_t)) {
        record_t record;
        std::memcpy(&record, in->data() + at, sizeof record);
        if (record.message == nullptr) continue;
        fake_prp_bytes raw = encode(*record.message);
        handle_request(COMMAND, client, *record.message, raw.data(), raw.size());
    }
    in->erase(in->begin(), in->begin() + static_cast<long>(at));
}

void fake_prp_service::on_timesync_bytes(int client, const uint8_t* data, size_t size) {
    handle_serialised(TIMESYNC, client, take_in(TIMESYNC, client, data, size));
}

// Every whole message held; undecodable bytes are dropped.
void fake_prp_service::handle_serialised(int channel, int client, fake_prp_bytes* in) {
    for (;;) {
        prp_message_t m;
        size_t consumed = 0;
        prp_error_t r = prp_deserialize(in->data(), in->size(), &m, &consumed, quiet());
        if (r == PRP_ERROR_NEED_MORE_DATA) return;
        if (r != PRP_ERROR_NO_ERROR) {
            in->clear();
            return;
        }
        fake_prp_bytes raw(in->begin(), in->begin() + static_cast<long>(consumed));
        handle_request(channel, client, m, raw.data(), raw.size());
        in->erase(in->begin(), in->begin() + static_cast<long>(consumed));
    }
}

void fake_prp_service::handle_request(int channel, int client, const prp_message_t& m, const uint8_t* raw,
                                      size_t size) {
    answer(channel, client, m, raw, size);
    // An answer due now goes out at once, not after the rest of the pass.
    flush_due();
}

// Turns a decoded request into a fake_prp_request. Under lock_ it logs the request, takes a
// matching script, updates the device model and builds the reply. It then calls on_request outside
// the lock and queues bytes or records as the script says.
void fake_prp_service::answer(int channel, int client, const prp_message_t& m, const uint8_t* raw, size_t size) {
    fake_prp_request r{};
    r.channel = channel;
    r.raw.assign(raw, raw + size);
    r.transaction_id = m.transaction_id;
    r.operation = m.operation;
    if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST) {
        const auto& command = m.payload.command_request;
        r.selector = command.command;
        r.command = command.request;
        if (command.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
            const auto& c = command.request.device_connect;
            r.connection_id = c.connection_id;
            r.process_id = c.process_id;
            std::memcpy(r.client_version, c.client_version, sizeof r.client_version);
            r.field_of_use = c.field_of_use;
            const auto* name = static_cast<const char32_t*>(c.process_name);
            // process_name is UTF-32 with its size in bytes, and the loop copies size/4 - 1 code
            // units, leaving out the last. For example, 24 bytes hold 6 units and 5 are copied.
            for (size_t i = 0; name != nullptr && i + 1 < c.process_name_size / 4; ++i) r.process_name += name[i];
        } else if (command.command == PRP_COMMAND_ENUM_CALIBRATION_APPLY) {
            const auto* data = static_cast<const uint8_t*>(command.request.calibration_apply.data);
            if (data != nullptr) r.blob.assign(data, data + command.request.calibration_apply.data_size);
        } else if (command.command == PRP_COMMAND_ENUM_CUSTOM) {
            const auto* data = static_cast<const uint8_t*>(command.request.custom.data);
            if (data != nullptr) r.blob.assign(data, data + command.request.custom.data_size);
        }
    } else if (m.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST) {
        r.selector = m.payload.property_set_request.property;
        r.value = m.payload.property_set_request.value;
    } else {
        r.selector = m.payload.property_get_request.property;
    }

    fake_prp_script script;
    fake_prp_timesync_script timesync;
    prp_message_t reply;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(r);
        // Scripts are taken in order and only on the command channel. A front script with
        // for_command 0 applies to any request; otherwise it waits for a command with that id and
        // holds back every script behind it.
        if (channel == COMMAND && !scripts_.empty() &&
            (scripts_.front().for_command == 0 || (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                                                  r.selector == scripts_.front().for_command))) {
            script = scripts_.front();
            scripts_.pop_front();
        }
        if (channel == TIMESYNC && !timesync_scripts_.empty()) {
            timesync = timesync_scripts_.front();
            timesync_scripts_.pop_front();
        }
        // The set is stored before apply_device_request, so device_keeps_name can overwrite it
        // with the name from the options.
        if (m.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST) {
            properties_[r.selector] = m.payload.property_set_request.value;
        }
        apply_device_request(r);
        reply = build_reply(m, script);
        // Timesync replies carry either the host clock plus an offset, or a manual clock that
        // moves 1000 us per request. For example, a clock of 5000 replies 5000, then 6000, then
        // 7000.
        if (channel == TIMESYNC) {
            if (clock_follows_host_) {
                reply.payload.command_response.response.timestamp_get.timestamp_us =
                    static_cast<uint64_t>(sif_get_timestamp_us(nullptr) + clock_offset_us_);
            } else {
                reply.payload.command_response.response.timestamp_get.timestamp_us = clock_us_;
                clock_us_ += 1000;
            }
            if (timesync.action == fake_timesync_reply::status_2) {
                reply.payload.command_response.status = PRP_ERROR_ENUM_NOT_SUPPORTED;
            }
            // Shifts the reply id 7 past the request's own id.
            if (timesync.action == fake_timesync_reply::wrong_id) reply.transaction_id += 7;
        }
        changed_.notify_all();
    }
    // Called without lock_, so the callback may use the service's locking accessors without
    // deadlocking on the non-recursive mutex.
    if (on_request) on_request(r);

    // Timesync traffic uses only its own script: ignore sends nothing, late delays by delay_ms,
    // and every other action sends at once.
    if (channel == TIMESYNC) {
        if (timesync.action == fake_timesync_reply::ignore) return;
        fake_prp_script s;
        if (timesync.action == fake_timesync_reply::late) s.delay_ms = timesync.delay_ms;
        queue(TIMESYNC, client, encode(reply), s, nullptr);
        return;
    }
    // The request is still logged and applied to the model; only the reply is withheld.
    if (script.never) return;

    // Each reply goes out as a record of its own heap copy, which passes to queue so it is freed
    // if it is never handed over. Records come in the order older id, main reply, duplicate, and
    // only the main record carries the script's delay, split and other timing.
    if (embedded()) {
        auto send_record = [&](const prp_message_t& message, const fake_prp_script& s) {
            auto* copy = new prp_message_t(message);
            queue(COMMAND, client, record_bytes({copy, release_record, this}), s, copy);
        };
        if (script.older_id_first) {
            prp_message_t old = reply;
            old.transaction_id -= 1;
            send_record(old, fake_prp_script{});
        }
        send_record(reply, script);
        if (script.twice) send_record(reply, fake_prp_script{});
        return;
    }

    fake_prp_bytes bytes;
    // build_reply has already set the answer's property to the display area; here the encoder sees
    // property 9, and the 4 bytes at ENUMERATION_PROPERTY_AT are then overwritten with the
    // display-area id.
    if (script.wrong_property) {
        // Only property 9 has an encoding for its values, so the property
        // word of the answer is changed on the wire.
        prp_message_t nine = reply;
        nine.payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
        bytes = encode(nine);
        const uint32_t display_area = PRP_PROPERTY_ENUM_DISPLAY_AREA;
        std::memcpy(bytes.data() + ENUMERATION_PROPERTY_AT, &display_area, 4);
    } else {
        bytes = encode(reply);
    }
    // The older-id frame goes before the reply and the duplicate after it in one buffer, so a
    // single write carries every frame.
    if (script.older_id_first) {
        prp_message_t old = reply;
        old.transaction_id -= 1;
        fake_prp_bytes first = encode(old);
        bytes.insert(bytes.begin(), first.begin(), first.end());
    }
    if (script.twice) {
        fake_prp_bytes again = encode(reply);
        bytes.insert(bytes.end(), again.begin(), again.end());
    }
    // Later settings win: garbage replaces the frames, raw replaces that, and huge_length replaces
    // everything with a header and zeros. The header's third word is the length XOR PRP_MAGIC.
    if (script.garbage) bytes.assign(64, 0xA5);
    if (!script.raw.empty()) bytes = script.raw;
    if (script.huge_length) {
        uint32_t header[3] = {PRP_MAGIC, 0x7FFFFFF0u, 0x7FFFFFF0u ^ PRP_MAGIC};
        bytes.assign(8192, 0);
        std::memcpy(bytes.data(), header, sizeof header);
    }
    queue(COMMAND, client, std::move(bytes), script, nullptr);
}

// Runs under lock_ from answer. never_issued_id moves the reply's id 1000 past the request's, and
// every reply kind takes its status from the script.
prp_message_t fake_prp_service::build_reply(const prp_message_t& request, const fake_prp_script& script) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = request.transaction_id + (script.never_issued_id ? 1000 : 0);
    switch (request.operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        m.operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
        m.payload.property_set_response.status = script.status;
        m.payload.property_set_response.property = request.payload.property_set_request.property;
        break;
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST: {
        m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
        auto& r = m.payload.property_get_response;
        r.status = script.status;
        r.property = request.payload.property_get_request.property;
        auto it = properties_.find(r.property);
        if (it != properties_.end()) r.value = it->second;
        break;
    }
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST: {
        m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
        auto& r = m.payload.property_enumeration_response;
        r.status = script.status;
        r.property = script.wrong_property ? PRP_PROPERTY_ENUM_DISPLAY_AREA
                                           : request.payload.property_enumeration_request.property;
        // Capped at PRP_ENUMERATION_CAPACITY. The values always fill the frequency member,
        // whatever property was asked about.
        r.count = static_cast<int32_t>(std::min<size_t>(enumeration_.size(), PRP_ENUMERATION_CAPACITY));
        for (int32_t i = 0; i < r.count; ++i) r.values[i].advanced_gaze_output_frequency = enumeration_[i];
        break;
    }
    default: {
        m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        auto& r = m.payload.command_response;
        r.command = request.payload.command_request.command;
        // A nonzero reply_command replaces the command, and the stored response is then looked up
        // for the replacement.
        if (script.reply_command != 0) r.command = static_cast<prp_command_enum_t>(script.reply_command);
        r.status = script.status;
        // Any operation reaching this default other than a command request gets a command response
        // with UNKNOWN_OPERATION.
        if (request.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) r.status = PRP_ERROR_ENUM_UNKNOWN_OPERATION;
        // connect_status applies only when the script left the status at 0.
        if (r.command == PRP_COMMAND_ENUM_DEVICE_CONNECT && r.status == 0) r.status = options_.connect_status;
        auto it = command_responses_.find(r.command);
        if (it != command_responses_.end()) r.response = it->second;
        if (r.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) apply_device_options(r.response.device_connect);
        // Without a stored retrieve response, the reply points into the newest calibration blob;
        // an empty blob gives a null pointer and size 0.
        if (r.command == PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE && it == command_responses_.end()) {
            const fake_prp_bytes& blob = calibration_blobs_.back();
            r.response.calibration_retrieve = {blob.empty() ? nullptr : blob.data(), blob.size()};
        }
        if (r.command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) {
            // A notification starts with the property's current value.
            const prp_property_enum_t property = request.payload.command_request.request.property;
            r.response.property_notifications_start.property = property;
            auto value = properties_.find(property);
            if (value != properties_.end()) r.response.property_notifications_start.value = value->second;
        }
        break;
    }
    }
    return m;
}

// due_pump is pump_calls_ + answer_on_pump - 1. For example, with 5 pump calls, answer_on_pump 1
// gives 5 and is sent in this same pass, while 2 gives 6 and waits for the next pump.
// answer_on_pump 0 leaves it untied.
void fake_prp_service::queue(int server, int client, fake_prp_bytes bytes, const fake_prp_script& script,
                             prp_message_t* record_message) {
    auto* p = new pending{server, client, std::move(bytes), script.split, script.close_mid_frame,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(script.delay_ms),
                          script.answer_on_pump > 0 ? pump_calls_.load() + script.answer_on_pump - 1 : 0, {}};
    if (record_message != nullptr) p->messages.push_back(record_message);
    // Only the first half is kept; for example, 100 bytes send 50 and then the client is
    // disconnected.
    if (script.close_mid_frame) p->bytes.resize(p->bytes.size() / 2);
    std::lock_guard<std::mutex> guard(lock_);
    // A late reply is held back. A reply already held moves to pending_ first, so at most one is
    // held at a time.
    if (script.late) {
        if (held_ != nullptr) pending_.push_back(held_);
        held_ = p;
        return;
    }
    // A held reply goes out just ahead of the next one.
    if (held_ != nullptr && server == COMMAND) {
        held_->due = p->due;
        held_->due_pump = p->due_pump;
        pending_.push_back(held_);
        held_ = nullptr;
    }
    pending_.push_back(p);
}


// Repeatedly removes the first entry in queue order that is due by both time and pump count, and
// writes it without lock_. now is read once, so entries that come due while writing wait for a
// later flush.
void fake_prp_service::flush_due() {
    auto now = std::chrono::steady_clock::now();
    for (;;) {
        pending* p = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if ((*it)->due <= now && ((*it)->due_pump == 0 || pump_calls_.load() >= (*it)->due_pump)) {
                    p = *it;
                    pending_.erase(it);
                    break;
                }
            }
        }
        if (p == nullptr) return;
        // Half a record hands nothing over: its message stays the service's.
        if (p->close_after) {
            for (prp_message_t* m : p->messages) delete m;
        } else {
            std::lock_guard<std::mutex> guard(lock_);
            // Marked before the write, because the receiver may release a record before the write
            // returns.
            for (prp_message_t* m : p->messages) out_[m] = false;
            records_sent_ += p->messages.size();
        }
        write(p->server, p->client, p->bytes, p->split);
        if (p->close_after) transport_server_disconnect_client(servers_[p->server], p->client);
        delete p;
    }
}

// Sends in chunks of split bytes with a 2 ms pause between chunks. For example, 10 bytes with
// split 4 go as 4, 4 and 2 with two pauses. writes_ counts calls, not chunks.
void fake_prp_service::write(int server, int client, const fake_prp_bytes& bytes, size_t split) {
    size_t step = split == 0 ? bytes.size() : split;
    for (size_t at = 0; at < bytes.size(); at += step) {
        if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        transport_server_send(servers_[server], bytes.data() + at, std::min(step, bytes.size() - at), client,
                              1'000'000);
    }
    ++writes_;
}

// Pushed messages are copies of their own: the message and the encoding its
// blobs point into, freed together.
struct fake_prp_service::package_copy {
    // The standard-layout assert below backs the reinterpret_cast from the message pointer to
    // package_copy that release_record and drop_push use.
    prp_message_t message;  // first, so the record's message address is the copy's
    uint8_t* bytes;
};
static_assert(std::is_standard_layout_v<fake_prp_service::package_copy>);

// The release callback inside every record. A pointer missing from out_ is counted in
// bad_releases_ and left alone. Otherwise true marks a push copy, freed with its bytes, and false
// marks a reply copy made with new prp_message_t.
void fake_prp_service::release_record(prp_message_t* message, void* self) {
    auto* service = static_cast<fake_prp_service*>(self);
    bool copy;
    {
        std::lock_guard<std::mutex> guard(service->lock_);
        auto it = service->out_.find(message);
        if (it == service->out_.end()) {
            // Not out, or given back already: touching it could free it twice.
            ++service->bad_releases_;
            return;
        }
        copy = it->second;
        service->out_.erase(it);
    }
    service->records_released_++;
    if (copy) {
        auto* c = reinterpret_cast<package_copy*>(message);
        delete[] c->bytes;
        delete c;
    } else {
        delete message;
    }
}

// ---- Pushes ----------------------------------------------------------------

struct fake_prp_service::push_job {
    std::vector<fake_prp_bytes> units;  // one round: each message's encoding, or the garbage
    size_t repeat = 1;
    uint32_t interval_us = 0;
    // Cumulative written offsets at which sending pauses until the next turn.
    std::deque<size_t> cuts;
    size_t next_unit = 0;  // over all rounds
    size_t written = 0;    // bytes over all rounds
    size_t generated = 0;  // bytes generated so far
    fake_prp_bytes ready;  // generated, not yet written
    std::deque<std::pair<size_t, prp_message_t*>> records;  // (end offset, message) not yet wholly written
    // Cumulative generated offsets where units end; each one passed counts one package written.
    std::deque<size_t> unit_ends;
    int client = -1;
    // Next send time for a paced job.
    std::chrono::steady_clock::time_point due{};
    bool records_of_messages = false;

    // For example, 3 messages repeated 4 times give 12 units.
    size_t total_units() const { return units.size() * repeat; }
};

namespace {
// PUSH_WRITE_SIZE bounds how much is generated ahead for one send; PUSH_TURN_SIZE ends a turn's
// pushing once that many bytes have gone out.
constexpr size_t PUSH_WRITE_SIZE = 64 * 1024;
constexpr size_t PUSH_TURN_SIZE = 256 * 1024;
}  // namespace

// Garbage or raw bytes make a single unit sent once, so repeat is forced to 1. Otherwise each
// message is encoded once and, in embedded mode, becomes records of decoded copies. Jobs run one
// at a time from the front, and the signal wakes the thread instead of leaving it to wait up to 2
// ms.
void fake_prp_service::push(const fake_prp_push& push) {
    auto* job = new push_job;
    job->repeat = push.repeat;
    job->interval_us = push.interval_us;
    job->cuts.assign(push.cuts.begin(), push.cuts.end());
    if (push.garbage > 0 || !push.raw.empty()) {
        job->units.push_back(push.raw.empty() ? fake_prp_bytes(push.garbage, 0xA5) : push.raw);
        job->repeat = 1;
    } else {
        for (const prp_message_t& m : push.messages) job->units.push_back(encode(m));
        job->records_of_messages = embedded();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        pushes_.push_back(job);
    }
    if (running_) transport_signal_raise(stop_signal_);
}

// True once every job has finished or been dropped; drop_push notifies.
bool fake_prp_service::wait_for_pushes(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return pushes_.empty(); });
}

// Called with lock_ held. Subscription clients in this process are preferred, with the highest
// connection order winning, and any subscriber is the fallback. Clients awaiting the sweep (pid 0)
// are skipped, and -1 means none.
int fake_prp_service::newest_subscriber() {
    for (bool own_only : {true, false}) {
        int client = -1;
        uint64_t newest = 0;
        for (const auto& [key, pid] : connected_) {
            if (key.first != SUBSCRIPTION || pid == 0 || (own_only && own_process_.count(key) == 0)) continue;
            uint64_t order = connection_order_[key];
            if (order >= newest) {
                newest = order;
                client = key.second;
            }
        }
        if (client >= 0) return client;
    }
    return -1;
}

// The thread's wait timeout: 2 ms with nothing queued, 0 when the front job is unpaced or due, or
// else the time left capped at 2 ms. For example, a job due in 700 us gives 700.
uint64_t fake_prp_service::push_wait_us() {
    std::lock_guard<std::mutex> guard(lock_);
    if (pushes_.empty()) return 2'000;
    push_job* job = pushes_.front();
    auto now = std::chrono::steady_clock::now();
    if (job->interval_us == 0 || job->due <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(job->due - now).count();
    return static_cast<uint64_t>(std::min<int64_t>(left, 2'000));
}

// The front job, with the copies it made that never went out.
void fake_prp_service::drop_push() {
    push_job* job = pushes_.front();
    pushes_.pop_front();
    for (auto& [end, message] : job->records) {
        out_.erase(message);
        --records_sent_;
        auto* c = reinterpret_cast<package_copy*>(message);
        delete[] c->bytes;
        delete c;
    }
    delete job;
    changed_.notify_all();
}

// Appends the next unit: an encoding as it is, or a record of a fresh copy
// decoded from it (its blobs then point into the copy's own bytes).
void fake_prp_service::generate_unit(push_job* job) {
    const fake_prp_bytes& unit = job->units[job->next_unit % job->units.size()];
    ++job->next_unit;
    if (!job->records_of_messages) {
        job->ready.insert(job->ready.end(), unit.begin(), unit.end());
        job->generated += unit.size();
        job->unit_ends.push_back(job->generated);
        return;
    }
    auto* c = new package_copy;
    c->bytes = new uint8_t[unit.size()];
    std::memcpy(c->bytes, unit.data(), unit.size());
    size_t consumed = 0;
    prp_deserialize(c->bytes, unit.size(), &c->message, &consumed, quiet());
    fake_prp_bytes record = record_bytes({&c->message, release_record, this});
    job->ready.insert(job->ready.end(), record.begin(), record.end());
    job->generated += record.size();
    job->unit_ends.push_back(job->generated);
    job->records.emplace_back(job->generated, &c->message);
    // Counted before it goes out: the client may release it before the
    // write returns.
    out_[&c->message] = true;
    ++records_sent_;
}

// lock_ is held except around each send. For the front job the client is fixed at the first
// attempt; the job is dropped when there is no subscriber or nothing is left, a paced job waits
// for due, and sends stop at the next cut.
void fake_prp_service::write_pushes() {
    size_t this_turn = 0;
    std::unique_lock<std::mutex> guard(lock_);
    while (!pushes_.empty()) {
        push_job* job = pushes_.front();
        if (job->client < 0) job->client = newest_subscriber();
        if (job->client < 0 || (job->next_unit == job->total_units() && job->ready.empty())) {
            drop_push();
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (job->interval_us > 0 && now < job->due) return;
        // Bytes left before the next cut. For example, a cut at 1000 with 600 written gives 400;
        // once written reaches the cut the limit is 0.
        size_t limit = job->cuts.empty() ? SIZE_MAX : job->cuts.front() - std::min(job->cuts.front(), job->written);
        size_t want = std::min(limit, PUSH_WRITE_SIZE);
        // Generates until want bytes are ready or the units run out. A paced job generates one
        // unit per turn, so each interval sends one unit.
        while (job->ready.size() < want && job->next_unit < job->total_units()) {
            generate_unit(job);
            if (job->interval_us > 0) break;
        }
        // n is 0 when the limit is 0; then nothing is sent, but the cut is still popped below.
        size_t n = std::min(job->ready.size(), limit);
        int client = job->client;
        fake_prp_bytes piece(job->ready.begin(), job->ready.begin() + static_cast<long>(n));
        // The writes may wait for the client to read, so they run unlocked;
        // only this turn touches the front job.
        guard.unlock();
        transport_error_t r = n == 0 ? TRANSPORT_ERROR_NO_ERROR
                                     : transport_server_send(servers_[SUBSCRIPTION], piece.data(), n, client,
                                                             1'000'000);
        guard.lock();
        // A failed send drops the whole job together with its unsent copies.
        if (r != TRANSPORT_ERROR_NO_ERROR) {
            drop_push();
            continue;
        }
        ++writes_;
        job->ready.erase(job->ready.begin(), job->ready.begin() + static_cast<long>(n));
        job->written += n;
        while (!job->records.empty() && job->records.front().first <= job->written) job->records.pop_front();
        while (!job->unit_ends.empty() && job->unit_ends.front() <= job->written) {
            job->unit_ends.pop_front();
            ++packages_written_;
        }
        // The next due time counts from the time read before the send.
        if (job->interval_us > 0) job->due = now + std::chrono::microseconds(job->interval_us);
        this_turn += n;
        // Reaching a cut ends this turn, so the following bytes go out in a separate send.
        if (!job->cuts.empty() && job->written >= job->cuts.front()) {
            job->cuts.pop_front();
            return;  // the next piece on the next turn
        }
        if (this_turn >= PUSH_TURN_SIZE) return;
    }
}

void fake_prp_service::set_property(prp_property_enum_t property, const prp_property_union_t& value) {
    std::lock_guard<std::mutex> guard(lock_);
    properties_[property] = value;
}

void fake_prp_service::set_enumeration(const std::vector<float>& values) {
    std::lock_guard<std::mutex> guard(lock_);
    enumeration_ = values;
}

void fake_prp_service::set_command_response(prp_command_enum_t command, const prp_command_response_union_t& r) {
    std::lock_guard<std::mutex> guard(lock_);
    command_responses_[command] = r;
}

void fake_prp_service::set_clock_us(uint64_t microseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    clock_us_ = microseconds;
}

void fake_prp_service::set_clock_follows_host(int64_t offset_us) {
    std::lock_guard<std::mutex> guard(lock_);
    clock_follows_host_ = true;
    clock_offset_us_ = offset_us;
}

void fake_prp_service::set_connect_response(const prp_command_device_connect_response_t& response) {
    std::lock_guard<std::mutex> guard(lock_);
    command_responses_[PRP_COMMAND_ENUM_DEVICE_CONNECT].device_connect = response;
}

void fake_prp_service::set_connect_status(prp_error_enum_t status) {
    std::lock_guard<std::mutex> guard(lock_);
    options_.connect_status = status;
}

void fake_prp_service::push_script(const fake_prp_script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.push_back(script);
}

void fake_prp_service::push_timesync_script(const fake_prp_timesync_script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    timesync_scripts_.push_back(script);
}

std::vector<fake_prp_request> fake_prp_service::requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

bool fake_prp_service::wait_for_requests(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return requests_.size() >= count; });
}

// The server index is the mode's offset from TRANSPORT_MODE_PRP_COMMAND. Clients marked for the
// sweep (pid 0) are not counted.
size_t fake_prp_service::connected_clients(uint32_t mode) {
    std::lock_guard<std::mutex> guard(lock_);
    int server = static_cast<int>(mode) - TRANSPORT_MODE_PRP_COMMAND;
    size_t n = 0;
    for (const auto& [key, pid] : connected_) n += key.first == server && pid != 0;
    return n;
}

// Covers all three servers, so a process with several connections appears several times.
std::vector<uint32_t> fake_prp_service::connected_pids() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> pids;
    for (const auto& [key, pid] : connected_) {
        if (pid != 0) pids.push_back(pid);
    }
    return pids;
}

// Unique across processes through the pid and within one process through the counter; for example,
// tag "cmd" gives "fake-prp-cmd-<pid>-0" on the first call.
std::string fake_prp_unique_name(const char* tag) {
    static std::atomic<int> counter{0};
    return std::string("fake-prp-") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// ---- Sample messages -------------------------------------------------------

namespace {

constexpr char kSampleText[] = "sample text";
// Refills the same static 48 bytes with increasing values on every call and returns their address.
const uint8_t* sample_blob() {
    static uint8_t blob[48];
    for (size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<uint8_t>(0x30 + i);
    return blob;
}

// Sets every field the block carries from seed, small values throughout.
void fill_block(uint8_t* record, const prp_layout_t& layout, uint32_t seed) {
    for (size_t f = 0; f < layout.field_count; ++f) {
        const prp_field_t& field = layout.fields[f];
        uint8_t* at = record + field.offset;
        switch (field.kind) {
        case PRP_FIELD_WORDS:
            for (uint16_t i = 0; i < field.n; ++i) {
                uint32_t v = seed * 131 + field.word * 7 + i;
                std::memcpy(at + 4 * i, &v, 4);
            }
            break;
        case PRP_FIELD_BOOLS:
            for (uint16_t i = 0; i < field.n; ++i) at[i] = 1;
            break;
        case PRP_FIELD_WIDE:
            for (uint16_t i = 0; i < field.n; ++i) {
                uint64_t v = uint64_t{seed} * 1000 + field.word + i;
                std::memcpy(at + 8 * i, &v, 8);
            }
            break;
        case PRP_FIELD_STR:
            std::snprintf(reinterpret_cast<char*>(at), field.n, "text %u", seed);
            break;
        case PRP_FIELD_TEXT: {
            const char* text = kSampleText;
            std::memcpy(at, &text, sizeof text);
            break;
        }
        case PRP_FIELD_BLOB: {
            const void* blob = sample_blob();
            uint64_t size = 16 + seed % 32;
            std::memcpy(at, &blob, sizeof blob);
            std::memcpy(record + field.offset2, &size, sizeof size);
            break;
        }
        case PRP_FIELD_ARRAY: {
            int32_t count = std::min<int32_t>(field.n, 3);
            for (int32_t i = 0; i < count; ++i) {
                fill_block(at + static_cast<size_t>(i) * field.element->element_size, *field.element, seed % 8 + i);
            }
            std::memcpy(record + field.offset2, &count, sizeof count);
            break;
        }
        case PRP_FIELD_COUNT: {
            int32_t count = std::min<int32_t>(field.n, 2);
            std::memcpy(at, &count, sizeof count);
            break;
        }
        }
    }
}

}  // namespace

// Without a layout for the stream, only the operation and stream id are set.
prp_message_t fake_prp_sample_stream(prp_stream_enum_t stream, uint32_t seed) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = stream;
    if (const prp_layout_t* layout = prp_stream_layout(stream)) {
        fill_block(reinterpret_cast<uint8_t*>(&m.payload.stream_package.data), *layout, seed);
    }
    return m;
}

prp_message_t fake_prp_sample_compound_stream(prp_compound_stream_enum_t stream, uint32_t seed) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    m.payload.compound_stream_package.stream = stream;
    if (const prp_layout_t* layout = prp_compound_stream_layout(stream)) {
        fill_block(reinterpret_cast<uint8_t*>(&m.payload.compound_stream_package.data), *layout, seed);
    }
    return m;
}

prp_message_t fake_prp_sample_notification(prp_property_enum_t property, uint32_t seed) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    m.payload.property_notification.property = property;
    if (const prp_layout_t* layout = prp_property_layout(property)) {
        fill_block(reinterpret_cast<uint8_t*>(&m.payload.property_notification.value), *layout, seed);
    }
    return m;
}

namespace {

// Collects the ids from 1 to count-1 that have a layout; id 0 is never included.
template <typename Stream>
std::vector<Stream> streams_with_block(uint32_t count, const prp_layout_t* (*layout)(uint32_t)) {
    std::vector<Stream> streams;
    for (uint32_t s = 1; s < count; ++s) {
        if (layout(s) != nullptr) streams.push_back(static_cast<Stream>(s));
    }
    return streams;
}

}  // namespace

std::vector<prp_stream_enum_t> fake_prp_streams_with_block() {
    return streams_with_block<prp_stream_enum_t>(PRP_STREAMCOUNT, prp_stream_layout);
}

std::vector<prp_compound_stream_enum_t> fake_prp_compound_streams_with_block() {
    return streams_with_block<prp_compound_stream_enum_t>(PRP_COMPOUNDSTREAMCOUNT, prp_compound_stream_layout);
}
