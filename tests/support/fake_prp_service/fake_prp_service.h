// A scripted platform-runtime service for tests: it serves the command,
// subscription and time-sync channels on the project's transport server and
// PRP codec, keeps every request it reads, answers from a model the test sets
// and misbehaves on script. It runs on a thread of its own, or pumped by the
// caller (a client's keep-alive), or as the fake-prp-service process. Behind
// "prp-embedded://" its command channel carries 24-byte records of messages
// in this process, released through a counting function.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prp.h"
#include "transport.h"


using fake_prp_bytes = std::vector<uint8_t>;

// How the service answers one request; requests take scripts in order, and
// without one the answer is plain and immediate.
struct fake_prp_script {
    bool never = false;              // read the request, answer nothing
    bool late = false;               // hold the reply until the next one, then send it first
    int delay_ms = 0;                // answer after this long (on its own thread)
    int answer_on_pump = 0;          // pumped: answer on this pump call after the request
    size_t split = 0;                // write the reply in pieces of this many bytes
    bool twice = false;              // write the reply twice
    bool older_id_first = false;     // first a reply carrying the previous transaction id
    bool never_issued_id = false;    // the reply carries an id no request had
    bool garbage = false;            // bytes that are no message, instead of the reply
    bool huge_length = false;        // a frame announcing far more than any message may hold
    fake_prp_bytes raw;              // non-empty: these bytes instead of the reply (serialising links)
    bool close_mid_frame = false;    // half of the reply, then the link is closed
    prp_error_enum_t status = PRP_ERROR_ENUM_NO_ERROR;
    bool wrong_property = false;     // an enumeration reply for another property
    uint32_t reply_command = 0;      // non-zero: a command reply names this command
    uint32_t for_command = 0;        // non-zero: taken by the next request of this command only
};

enum class fake_timesync_reply {
    reply,
    status_2,
    wrong_id,
    ignore,
    late,  // after delay_ms
};

struct fake_prp_timesync_script {
    fake_timesync_reply action = fake_timesync_reply::reply;
    int delay_ms = 0;
};

struct fake_prp_service_options {
    std::string url;               // the command channel's: qarel-prp://, prp-internal:// or prp-embedded://
    std::string subscription_url;  // named in the handshake; default prp-internal:// + name + "-sub"
    std::string timesync_url;      // default prp-internal:// + name + "-ts"
    bool serve_side_channels = true;  // listen at the two default URLs
    bool no_client_id = false;     // the subscription handshake's client id is 0xFFFFFFFF
    prp_error_enum_t connect_status = PRP_ERROR_ENUM_NO_ERROR;

    // Device identity, settings and calibration. Whatever is set here goes
    // into every connect response (texts, and the property and command lists
    // it needs, on top of set_connect_response's) and into the model.
    std::string serial_number;         // device info text 1
    std::string model;                 // device info text 2
    std::string device_name;           // property 8, read and written
    bool device_keeps_name = false;    // a name written is answered but not kept
    std::vector<float> display_area;   // property 1: 9 floats, top left, top right, bottom left
    std::vector<float> frequencies;    // property 9: the first is current; listed, read and written
    std::vector<float> lens_configuration;  // property 10: 6 floats, left then right
    bool calibration = false;          // screen-based and per-eye calibration commands
    bool hmd_calibration = false;      // and the 3-D ones
    fake_prp_bytes calibration_blob;   // what retrieve answers; apply replaces it
};

// Messages the service sends on the subscription channel, to the
// subscription client that connected last; of this process's own clients
// when it has one, since another process's discovery connects to every local
// service and would otherwise take the pushes meant for the test's client. Serialised, each is encoded when
// pushed; embedded, each travels as a record of a message the service owns
// (its blobs copied) until the client releases it.
struct fake_prp_push {
    std::vector<prp_message_t> messages;  // their blobs need to live only through push()
    size_t repeat = 1;                    // the list is sent this many times
    uint32_t interval_us = 0;             // between messages; 0: as fast as the link takes them
    std::vector<size_t> cuts;             // byte offsets where a piece ends; each piece on its own turn
    size_t garbage = 0;                   // instead: this many bytes that are no message
    fake_prp_bytes raw;                   // instead: these bytes as they are (serialising links)
};

struct fake_prp_request {
    int channel;               // 0 command, 2 time sync
    fake_prp_bytes raw;        // as read; for an embedded record, the message encoded here
    uint32_t transaction_id;
    prp_operation_enum_t operation;
    uint32_t selector;         // the command or the property
    uint32_t connection_id;    // connect requests
    uint32_t process_id;
    std::u32string process_name;
    uint32_t client_version[4];
    uint32_t field_of_use;
    prp_property_union_t value;  // property set requests
    fake_prp_bytes blob;         // a command's data (calibration apply, custom)
    prp_command_request_union_t command;  // as decoded; its pointers are not kept
};

class fake_prp_service {
public:
    explicit fake_prp_service(fake_prp_service_options options);
    ~fake_prp_service();
    fake_prp_service(const fake_prp_service&) = delete;
    fake_prp_service& operator=(const fake_prp_service&) = delete;

    // Listens; false when a server cannot be made.
    bool listen();
    // listen() and serve on a thread of its own.
    bool start();
    void stop();
    // One non-blocking turn: accept, read, answer what is due. For keep-alive.
    void pump();
    static void pump_callback(void* service) { static_cast<fake_prp_service*>(service)->pump(); }

    const fake_prp_service_options& options() const { return options_; }
    bool embedded() const;

    // The model.
    void set_property(prp_property_enum_t property, const prp_property_union_t& value);
    void set_enumeration(const std::vector<float>& values);
    void set_command_response(prp_command_enum_t command, const prp_command_response_union_t& response);
    void set_clock_us(uint64_t microseconds);
    // From now on the device clock reads the host's monotonic clock (the
    // one the client stamps its exchanges with) plus this offset.
    void set_clock_follows_host(int64_t offset_us);
    // The connect response of the next connects (build version, lists,
    // compound records, texts, platform values, firmware flag).
    void set_connect_response(const prp_command_device_connect_response_t& response);
    void set_connect_status(prp_error_enum_t status);
    void push_script(const fake_prp_script& script);
    void push_timesync_script(const fake_prp_timesync_script& script);

    void push(const fake_prp_push& push);
    // Every push written out (or dropped for want of a subscriber).
    bool wait_for_pushes(std::chrono::milliseconds limit = std::chrono::seconds(10));
    size_t packages_written() const { return packages_written_.load(); }
    // Releases of a record that was not out, or was released already.
    size_t bad_releases() const { return bad_releases_.load(); }

    std::vector<fake_prp_request> requests();
    bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    size_t pump_calls() const { return pump_calls_.load(); }
    // Writes made on any link (a held or delayed reply counts once it is out).
    size_t writes() const { return writes_.load(); }
    // Embedded replies handed out and given back.
    size_t records_sent() const { return records_sent_.load(); }
    size_t records_released() const { return records_released_.load(); }
    size_t connected_clients(uint32_t mode);
    std::vector<uint32_t> connected_pids();

    // Called, outside the lock, for every request read (the executable prints them).
    std::function<void(const fake_prp_request&)> on_request;

    struct package_copy;

private:
    struct pending;
    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t* item, void* user);
    transport_callback_result_t handle_event(int server, const transport_server_event_t* event,
                                             transport_handshake_data_t* item);
    void turn();
    void on_command_bytes(int client, const uint8_t* data, size_t size);
    void on_timesync_bytes(int client, const uint8_t* data, size_t size);
    fake_prp_bytes* take_in(int channel, int client, const uint8_t* data, size_t size);
    void handle_serialised(int channel, int client, fake_prp_bytes* in);
    void handle_request(int channel, int client, const prp_message_t& m, const uint8_t* raw, size_t size);
    void answer(int channel, int client, const prp_message_t& m, const uint8_t* raw, size_t size);
    prp_message_t build_reply(const prp_message_t& request, const fake_prp_script& script);
    void queue(int server, int client, fake_prp_bytes bytes, const fake_prp_script& script,
               prp_message_t* record_message);
    void flush_due();
    void write(int server, int client, const fake_prp_bytes& bytes, size_t split);
    fake_prp_bytes encode(const prp_message_t& m);
    static void release_record(prp_message_t* message, void* self);
    struct push_job;
    void write_pushes();
    int newest_subscriber();
    uint64_t push_wait_us();
    void drop_push();
    void generate_unit(push_job* job);

    fake_prp_service_options options_;
    std::string name_;
    transport_server_t* servers_[3] = {nullptr, nullptr, nullptr};
    std::vector<uint8_t> server_memory_[3];
    transport_signal_t* stop_signal_ = nullptr;
    alignas(8) uint8_t signal_memory_[64];
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::recursive_mutex turn_lock_;  // one turn at a time, thread or pump

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint32_t, prp_property_union_t> properties_;
    std::vector<float> enumeration_;
    std::map<uint32_t, prp_command_response_union_t> command_responses_;
    uint64_t clock_us_ = 1'000'000;
    bool clock_follows_host_ = false;
    int64_t clock_offset_us_ = 0;
    std::deque<fake_prp_script> scripts_;
    std::deque<fake_prp_timesync_script> timesync_scripts_;
    std::vector<fake_prp_request> requests_;
    std::map<std::pair<int, int>, fake_prp_bytes> inbound_;  // (server, client) -> bytes not yet a message
    std::vector<pending*> pending_;
    pending* held_ = nullptr;  // a late reply
    std::map<std::pair<int, int>, uint32_t> connected_;  // (server, client) -> pid
    uint32_t next_client_id_ = 1;
    std::atomic<size_t> pump_calls_{0};
    std::atomic<size_t> records_sent_{0};
    std::atomic<size_t> writes_{0};
    std::atomic<size_t> records_released_{0};
    std::atomic<size_t> bad_releases_{0};
    std::atomic<size_t> packages_written_{0};
    std::deque<push_job*> pushes_;
    std::map<prp_message_t*, bool> out_;  // records handed over, not yet released -> a pushed copy
    std::map<std::pair<int, int>, uint64_t> connection_order_;
    std::set<std::pair<int, int>> own_process_;  // (server, client) whose peer is this very process
    uint64_t connections_ = 0;

    // Device identity, settings and calibration from the options.
    void apply_device_options(prp_command_device_connect_response_t& response) const;
    void apply_device_request(const fake_prp_request& request);  // under lock_
    // Under lock_; the last is current. Answers point into them, so none goes before the service.
    std::deque<fake_prp_bytes> calibration_blobs_;
};

// A message of the stream, compound stream or property notification with
// every field of its block set from seed; blobs and texts point to storage
// that lives as long as the process. Blocks: fake_prp_*_with_block.
prp_message_t fake_prp_sample_stream(prp_stream_enum_t stream, uint32_t seed);
prp_message_t fake_prp_sample_compound_stream(prp_compound_stream_enum_t stream, uint32_t seed);
prp_message_t fake_prp_sample_notification(prp_property_enum_t property, uint32_t seed);
std::vector<prp_stream_enum_t> fake_prp_streams_with_block();
std::vector<prp_compound_stream_enum_t> fake_prp_compound_streams_with_block();

// A process-unique service name.
std::string fake_prp_unique_name(const char* tag);
