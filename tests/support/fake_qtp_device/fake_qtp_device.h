// A fake legacy device for tests and demos: it listens on "QAREL-" plus a
// name with raw sockets on a thread of its own, logs the requests of its main
// links, answers them from a model the test sets and a script per op code,
// sends rows and notifications on demand, and answers clock queries on its
// time-sync links. It shares no code with the tracker client.
//
// Every process that shares its network namespace may connect: the SDK's
// discovery opens every "QAREL-" listener it finds. Only links from the
// device's own process, and from processes it started, are the test's:
// scripts, logs, counters, streams and sent packets apply to them alone,
// while any other process (a stranger) reads the model's plain answers and
// has its writes refused. No peer can stall the device or the test's calls
// into it, nor run it out of descriptors: the device takes a few connections
// a round and holds at most 32 links of strangers, ending newcomers beyond
// them at once; it takes a stranger's requests one at a time, writes each
// answer at once or ends the link, and ends a link announcing a request
// above 64 KiB. What goes to the test's links is queued, to be written as
// their peers read, each link's replies and the packets sent on it in the
// order they were made, and a stream's rows pass over a subscriber whose
// queue is full; the device thread waits for nobody while it holds its lock.
//
// What this says of strangers holds only without any_process, which the
// stand-alone device (fake_qtp_device_main.cpp) sets: there no process is a
// stranger, so any local peer may hold as many links as it likes, send
// requests of any size, have its replies queued however little it reads,
// and write the model.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

using fake_bytes = std::vector<uint8_t>;

// Big-endian field writer for device payloads: each field is its type byte,
// its length word and its value, each node its prolog field and children.
struct fake_qtp_fields {
    fake_bytes bytes;

    fake_qtp_fields& be(uint64_t value, int width);
    fake_qtp_fields& raw(const fake_bytes& more);
    fake_qtp_fields& field(uint8_t type, uint32_t length) { return be(type, 1).be(length, 4); }
    fake_qtp_fields& s32(int32_t v) { return field(1, 4).be(static_cast<uint32_t>(v), 4); }
    fake_qtp_fields& u32(uint32_t v) { return field(2, 4).be(v, 4); }
    fake_qtp_fields& f16(uint32_t fixed) { return field(3, 4).be(fixed, 4); }
    fake_qtp_fields& f22(uint64_t fixed) { return field(4, 8).be(fixed, 8); }
    fake_qtp_fields& prolog(uint32_t id, uint32_t children) {
        return field(5, 4).be(children << 16 | id, 4);
    }
    fake_qtp_fields& s64(int64_t v) { return field(6, 8).be(static_cast<uint64_t>(v), 8); }
    fake_qtp_fields& u64(uint64_t v) { return field(7, 8).be(v, 8); }
    fake_qtp_fields& str(const std::string& text);
    fake_qtp_fields& blob(const fake_bytes& data);
    fake_qtp_fields& str_vector(const std::vector<std::string>& texts);
    fake_qtp_fields& row(uint32_t columns) { return prolog(3000, columns); }
    fake_qtp_fields& column(uint32_t id) { return prolog(3001, 2).u32(id); }
    fake_qtp_fields& point2d(uint64_t x, uint64_t y) { return prolog(8000, 2).f22(x).f22(y); }
    fake_qtp_fields& point3d(uint64_t x, uint64_t y, uint64_t z) {
        return prolog(8001, 3).f22(x).f22(y).f22(z);
    }
    // A list node of count entries; the entries follow it.
    fake_qtp_fields& list(uint32_t count, uint32_t element_type) {
        return prolog(256, count + 1).u32(element_type);
    }
    fake_qtp_fields& stream_type(uint32_t stream_id, const std::string& name,
                                 const std::string& description, uint32_t value) {
        return prolog(5001, 4).u32(stream_id).str(name).str(description).u32(value);
    }
    fake_qtp_fields& stream_column(uint32_t column_id, const std::string& name,
                                   const std::string& description, uint32_t value_1,
                                   uint32_t value_2) {
        return prolog(5000, 5).u32(column_id).str(name).str(description).u32(value_1).u32(value_2);
    }
};

constexpr uint32_t FAKE_QTP_KIND_RESPONSE = 'R';
constexpr uint32_t FAKE_QTP_KIND_STREAM = 'S';
constexpr uint32_t FAKE_QTP_KIND_NOTIFICATION = 'N';
constexpr uint32_t FAKE_QTP_OP_UPGRADE_CHANNEL_PROTOCOL = 1000;
constexpr uint32_t FAKE_QTP_OP_UNIT_INFORMATION = 1420;
constexpr uint32_t FAKE_QTP_OP_ENUMERATE_STREAM_TYPES = 1200;
constexpr uint32_t FAKE_QTP_OP_ENUMERATE_COLUMNS = 1210;
constexpr uint32_t FAKE_QTP_OP_STREAM_SUBSCRIBE = 1220;
constexpr uint32_t FAKE_QTP_OP_STREAM_UNSUBSCRIBE = 1230;
constexpr uint32_t FAKE_QTP_STREAM_GAZE = 1280;
constexpr uint32_t FAKE_QTP_STREAM_IMAGE = 1281;
constexpr uint32_t FAKE_QTP_STREAM_PRESENCE = 1284;
constexpr uint32_t FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE = 1286;
constexpr uint32_t FAKE_QTP_STREAM_DIGITAL_SYNCPORT = 1287;

// What the device tells about itself, from its model.
struct fake_qtp_identity {
    std::string serial_number = "FAKE-0001";
    std::string model = "Fake device";
    std::string generation = "fake";
    std::string firmware_version = "1.0.0";
};

struct fake_qtp_stream_type {
    uint32_t stream_id;  // on the wire: 1280 gaze, 1284 presence, ...
    std::string name;
    std::string description;
    uint32_t value = 0;
};

struct fake_qtp_column {
    uint32_t column_id;
    std::string name;
    std::string description;
    uint32_t value_1 = 0;
    uint32_t value_2 = 0;
};

// The column ids of a full gaze row, in the order the device sends them; 41
// to 44 are the eye-openness columns.
const std::vector<uint32_t>& fake_qtp_gaze_column_ids();

// A whole packet: the six header words, then, when there are fields, the
// status word 0 and the fields.
fake_bytes fake_qtp_packet(uint32_t kind, uint32_t transaction_id, uint32_t op_code,
                           const fake_bytes& fields, uint32_t protocol_error = 0);

// A gaze row with all 26 columns the tracker decodes, filled from seed: whole
// numbers, exact at the far end, whose validity words mark both eyes invalid.
fake_bytes fake_qtp_gaze_row(int64_t timestamp_us, uint32_t seed);

// What a person looking about the display gives at a time stamp: both eyes
// valid, the gaze point on a slow smooth path over the display area (the
// eyes 0.8 % of its width apart), the eyes about 650 mm out swaying slowly,
// pupils of 3.2-3.8 mm, eyes about 11 mm open. Every value is a multiple of
// 1/1024, exact in the row's fixed-point forms and in a float, so what
// arrives can be compared with what was sent.
struct fake_qtp_lively_eye {
    double origin[3];               // gaze origin, mm
    double origin_in_track_box[3];  // the same, normalised
    double point[3];                // gaze point on the display, mm
    double point_on_display[2];     // the same, normalised in the display area
    double pupil_mm;
    double centre[3];  // eyeball centre, mm
    double openness_mm;
};
struct fake_qtp_lively_sample {
    fake_qtp_lively_eye eye[2];  // left, right
    double combined[2];          // on the display, normalised
};
fake_qtp_lively_sample fake_qtp_lively_gaze(int64_t timestamp_us);
// The row of that sample, as the device's process sends by default.
fake_bytes fake_qtp_lively_gaze_row(int64_t timestamp_us);
// The same row stamped with the host's CLOCK_MONOTONIC time (µs) when it is
// made, its left pupil diameter the sequence number modulo 32768 (the
// column's 16.16 form holds no more): added latency, lost and repeated rows
// are read off at the far end.
constexpr uint64_t FAKE_QTP_SEQUENCE_MODULUS = 32768;
fake_bytes fake_qtp_monotonic_gaze_row(uint64_t sequence);
// The host's CLOCK_MONOTONIC time in µs, as those rows carry it.
int64_t fake_qtp_monotonic_us();

// An 18-byte time-sync record in host order.
fake_bytes fake_qtp_timesync_record(uint32_t kind, uint32_t id, uint32_t seconds,
                                    uint32_t microseconds);

struct fake_qtp_request {
    int connection;  // the order in which main links were accepted, from 0
    uint32_t transaction_id;
    uint32_t op_code;
    fake_bytes payload;  // status word and fields
};

// How the device answers requests with one op code. Everything defaults to a
// plain, immediate reply.
struct fake_qtp_script {
    uint32_t protocol_error = 0;
    int delay_ms = 0;
    bool hold = false;          // keep the reply until release_held()
    bool never = false;         // read the request, never answer
    uint32_t reply_op = 0;      // non-zero: reply with this op code
    bool wrong_fields = false;  // reply with `fields` instead of the model's
    fake_bytes fields;
    size_t split = 0;  // non-zero: write the reply in pieces of this many bytes
    std::vector<fake_bytes> before;  // packets written ahead of the reply
    std::vector<fake_bytes> after;   // packets written behind the reply
    bool separate_writes = false;    // before, reply and after each in own writes
    int gap_ms = 50;                 // pause between separate writes
    bool late_previous = false;      // first answer the previous transaction id
    bool twice = false;              // the reply is written twice
    bool close = false;              // close the link instead of answering
    bool stop_reading = false;       // stop reading the link, answer nothing
    int times = -1;                  // requests served before the script lapses
    int skip = 0;                    // requests answered plainly before it applies
    int for_ms = 0;                  // non-zero: it lapses this long after the first request it served
};

enum class fake_timesync_action {
    reply,
    ignore,       // answer nothing
    short_reply,  // 17 bytes
    wrong_id,
    stale_id,      // the id of the query before
    kind_version,  // kind 2 instead of 1
    late,          // after delay_ms
    two_in_one,    // two answers in one write
    close,
};

struct fake_timesync_script {
    fake_timesync_action action = fake_timesync_action::reply;
    int count = 1;  // queries it applies to
    int delay_ms = 0;
};

struct fake_qtp_device_options {
    std::string name;        // the socket is "QAREL-" + name
    bool tcp = false;        // also TCP 4455 and UDP 4457 on 127.0.0.1
    uint32_t version = 0x10008;
    bool tcp_any = false;    // those two on every address, for a device in a namespace of its own
    bool any_process = false;  // every process's links are the test's (the stand-alone device)
};

class fake_qtp_device {
public:
    explicit fake_qtp_device(fake_qtp_device_options options);
    ~fake_qtp_device();
    fake_qtp_device(const fake_qtp_device&) = delete;
    fake_qtp_device& operator=(const fake_qtp_device&) = delete;

    // False when a socket could not be bound.
    bool start();
    void stop();
    std::string url() const { return "qarel-qtp://" + options_.name; }

    // The model: the version answer; the identity (1420), the stream types
    // (1200) and each stream's columns (1210), by default gaze, presence, image
    // and sync port with the gaze columns of fake_qtp_gaze_row; and the fields
    // answering any op code, which take precedence (empty by default).
    void set_version(uint32_t version);
    void set_identity(const fake_qtp_identity& identity);
    void set_stream_types(const std::vector<fake_qtp_stream_type>& types);
    void add_stream_type(const fake_qtp_stream_type& type);
    void set_columns(uint32_t stream_id, const std::vector<fake_qtp_column>& columns);
    // Whether the gaze stream lists columns 41 to 44 (it does by default).
    void set_eye_openness_columns(bool listed);
    void set_answer(uint32_t op_code, const fake_bytes& fields);
    void set_script(uint32_t op_code, const fake_qtp_script& script);
    void clear_script(uint32_t op_code);
    void release_held();

    std::vector<fake_qtp_request> requests();
    // Waits until count requests with op_code (0: any) have arrived.
    bool wait_for_requests(uint32_t op_code, size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Main links of the test's processes (see the top of this file).
    size_t accepted_main_links();
    size_t open_main_links();
    bool wait_for_open_main_links(size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Queues bytes for every open main link, behind what each has queued
    // and behind the replies it is still owed (late, held or in pieces): one
    // write when the socket has room for them. A stream's rows do not wait
    // for owed replies.
    void send(const fake_bytes& bytes);
    // Writes each packet in its own write, gap apart.
    void send_paced(const std::vector<fake_bytes>& packets, std::chrono::milliseconds gap);
    // Ends every open main link of the test's processes, behind what their
    // sockets took of their queues (the rest is dropped).
    void close_main_links();
    // Links of the test's processes, of any kind, that the device still
    // holds; a link is let go once it ended.
    size_t links_held();

    // Time sync: the device clock, scripts taken in order, and the queries.
    void set_clock_us(uint64_t microseconds);
    // The clock runs on from what it reads now at `rate` device microseconds
    // a host microsecond (1.001 runs 0.1 % fast); 0, the default, holds it.
    void set_clock_rate(double rate);
    // What the clock reads now; and, while it runs, the host's
    // CLOCK_MONOTONIC time (as fake_qtp_monotonic_us) at which it read a
    // value: a row stamped with clock_now_us() was made then. Row makers may
    // call both.
    uint64_t clock_now_us();
    int64_t host_time_at_clock(uint64_t device_us);
    void push_timesync_script(const fake_timesync_script& script);
    // Drops the scripts not yet used up: every query is answered again.
    void clear_timesync_scripts();
    size_t timesync_queries();
    size_t accepted_timesync_links();

private:
    struct link;
    struct pending_reply;

    void run();
    void accept_on(int listener, int kind);
    void read_link(link& l);
    // Handles the whole requests in the link's buffer; the caller holds the lock.
    void take_requests(link& l);
    void receive_datagram();
    bool is_test_peer(pid_t pid) const;
    // type: SOCK_STREAM for a connection, SOCK_DGRAM for a datagram's sender.
    bool is_test_peer(const sockaddr_in& peer, int type) const;
    void handle_request(link& l, uint32_t transaction_id, uint32_t op_code, fake_bytes payload);
    void answer_plainly(link& l, uint32_t transaction_id, uint32_t op_code, const fake_bytes& payload);
    // A time-sync query from a link, or from a datagram's sender when l is NULL.
    void handle_timesync(link* l, const sockaddr_in& sender, bool test_peer, const uint8_t* query);
    // The fields of the model's answer; the device model may set the
    // script's status and notifications.
    fake_bytes model_fields(uint32_t op_code, const fake_bytes& payload, fake_qtp_script* script);
    fake_bytes model_answer(uint32_t op_code, const fake_bytes& payload);
    void write_due_replies();
    // Queues bytes for a test's link and writes what its socket takes; a
    // stranger's are written at once or its link is ended. The caller holds
    // the lock.
    void write_to(link& l, const uint8_t* data, size_t size);
    // Writes what the link's socket takes of its queue, without waiting.
    void flush(link& l);
    // Whether a reply to the link is still to be written whole; the caller
    // holds the lock.
    bool owes_replies(const link& l) const;
    // write_to for a test's main link, behind the replies it is owed; the
    // caller holds the lock.
    void write_behind_replies(link& l, const fake_bytes& bytes);
    void close_link(link& l);
    void remove_ended_links();

    fake_qtp_device_options options_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    int local_listener_ = -1;
    int tcp_listener_ = -1;
    int udp_socket_ = -1;

    // Guards everything below and every link; no thread holding it waits for
    // a peer: writes only queue, and a link's queue is written without
    // waiting.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<link*> links_;
    std::vector<pending_reply*> pending_;
    std::map<uint32_t, fake_bytes> answers_;
    fake_qtp_identity identity_;
    std::vector<fake_qtp_stream_type> stream_types_;
    std::map<uint32_t, std::vector<fake_qtp_column>> columns_;
    bool eye_openness_columns_ = true;
    std::map<uint32_t, fake_qtp_script> scripts_;
    std::map<uint32_t, std::chrono::steady_clock::time_point> script_began_;  // of scripts with for_ms
    std::vector<fake_qtp_request> requests_;
    std::vector<fake_timesync_script> timesync_scripts_;
    // Apart from lock_, which row makers run under.
    std::mutex clock_lock_;
    uint64_t clock_us_ = 0;
    int64_t clock_set_at_us_ = 0;  // host time of clock_us_
    double clock_rate_ = 0.0;
    size_t timesync_queries_ = 0;
    size_t accepted_timesync_ = 0;
    size_t accepted_main_ = 0;
    bool release_ = false;
    bool stopping_ = false;  // stop() began: no stream writer starts

    // ---- Named settings, extensions, custom commands, diagnostics, files and
    // power (fake_qtp_model_settings.cpp).
public:
    struct settings_model {
        struct extension {
            uint32_t number;  // the first of the entry's numbers, enabled by it
            uint32_t value_2;
            std::string name;
            uint32_t value_3;
        };
        std::string device_name = "Fake device";
        std::string illumination_mode = "Default";
        std::vector<std::string> illumination_modes = {"Default", "Bright pupil", "Dark pupil"};
        std::string face_type = "Adult";
        std::vector<std::string> face_types = {"Adult", "Child"};
        std::vector<extension> extensions = {{1, 1, "Low blink", 0}, {2, 1, "Frame sequence", 0}};
        std::vector<uint32_t> enabled_extensions;  // in the order they were enabled
        uint32_t lowblinkmode = 0;
        std::vector<int32_t> frame_sequence;  // the last forced pair
        int32_t algo_box_mode = 0;
        std::map<std::string, fake_bytes> files;
        bool power_save = false;
        bool remote_wake = false;
        std::map<int32_t, fake_bytes> diagnostics;  // by kind; others answer an empty blob
        std::vector<std::pair<int32_t, int32_t>> image_dumps;
        // The reply of a custom command: the command's bytes unless set.
        bool custom_reply_set = false;
        fake_bytes custom_reply;
    };
    settings_model settings();
    void set_settings(const settings_model& settings);

private:
    // Fills out for the op codes it models; false for the others.
    bool settings_answer(uint32_t op_code, const fake_bytes& payload, fake_qtp_fields* out);
    settings_model settings_;
    // ---- Streams: rows of each stream while a link holds a subscription to
    // it, from that link's start (1220) until its stop (1230) or its end (one
    // link's stop leaves the others' subscriptions alone), made by a thread of
    // their own and queued for the links subscribed to that stream; a link
    // that holds a megabyte unwritten is passed over, and rows wait only
    // while every subscriber is that full. Bursts and notifications on demand.
public:
    // Makes one row packet of a stream from its running index and time stamp.
    using row_maker = std::function<fake_bytes(uint64_t index, int64_t timestamp_us)>;
    // By default fake_qtp_stream_row with the index as seed and 16 image bytes.
    void set_stream_rows(uint32_t stream_id, row_maker maker);
    // Rows per second while the stream runs; 0 (the default) sends none of
    // its own accord.
    void set_stream_rate(uint32_t stream_id, int rows_per_second);
    // Time stamps of every stream start at first_us and step by step_us.
    void set_stream_clock(int64_t first_us, int64_t step_us);
    // Queues n rows of the stream on every main link, as send does, written
    // back to back as fast as the links take them, whether or not the stream
    // runs: none is lost, so the rows wait while any link holds a megabyte
    // unwritten.
    void send_stream_burst(uint32_t stream_id, size_t rows);
    bool stream_running(uint32_t stream_id);
    bool wait_for_stream(uint32_t stream_id, bool running,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until every row of the bursts was made and every main link's
    // queue is written.
    bool wait_for_rows_written(std::chrono::milliseconds limit = std::chrono::seconds(30));
    uint64_t rows_written(uint32_t stream_id);
    // A notification packet with these fields, malformed or not.
    void send_notification(uint32_t op_code, const fake_bytes& fields);

private:
    struct stream_model {
        bool running = false;  // some link subscribed
        std::set<const link*> subscribers;
        int rate = 0;
        uint64_t next_index = 0;
        uint64_t written = 0;
        size_t burst = 0;
        std::chrono::steady_clock::time_point next_due{};
        row_maker maker;
    };
    void note_stream_request(const link& l, uint32_t op_code, const fake_bytes& payload);
    // The link ended: its subscriptions go with it.
    void forget_subscriber(const link& l);
    void wake_stream_writer();
    void write_streams();
    void stop_streams();
    // The open main links of the test's processes, what one has queued, and
    // the most any of them has; the caller holds the lock.
    std::vector<link*> main_links() const;
    static size_t queued(const link* l);
    size_t most_queued() const;

    std::map<uint32_t, stream_model> streams_;
    int64_t stream_first_us_ = 1'000'000;
    int64_t stream_step_us_ = 1'000;
    std::thread stream_thread_;
    std::condition_variable stream_wake_;
    bool stream_stop_ = false;
    // ---- Device model: display area and lens, calibration, frequencies,
    // track box and mounting, device state (fake_qtp_model_device.cpp) ----
public:
    struct xyz {
        double x, y, z;
    };
    struct calibration_point {
        uint32_t op_code;  // 1030, 1031 or 1032
        double x, y, z;
        uint32_t eye;
    };
    using key_text = std::pair<uint32_t, std::string>;
    // What the device answers with and what requests change. Requests that
    // change state are answered with the device's notification behind the
    // reply; calibration steps out of order (a second start, points, clear or
    // compute without a calibration running, compute without points) get
    // status 0x20000508, a stop without one is accepted; values the device does
    // not offer 0x20000509, writes it does not allow 0x20000502.
    struct device_state {
        std::vector<xyz> display_area{{-256.0, 160.5, 30.0}, {256.0, 160.5, 30.0}, {-256.0, 10.25, 0.0}};
        uint32_t display_area_writable = 1;
        std::vector<xyz> lenses{{-32.5, 0.0, 15.0}, {32.5, 0.0, 15.0}};
        uint32_t lens_writable = 1;
        // (first, second); the wire carries second first.
        std::vector<std::pair<uint32_t, uint32_t>> frequency_pairs{{60, 30}, {120, 40}, {250, 50}};
        std::pair<uint32_t, uint32_t> frequency_pair{60, 30};
        std::vector<double> output_frequencies{30.0, 60.0, 120.0};
        double output_frequency = 60.0;
        std::vector<xyz> track_box{{-150, 100, 500}, {150, 100, 500}, {-150, -100, 500},
                                   {150, -100, 500}, {-200, 150, 800}, {200, 150, 800},
                                   {-200, -150, 800}, {200, -150, 800}};
        uint32_t mounting_value = 1;
        double mounting_scalar_1 = 20.0;
        double mounting_scalar_2 = 0.5;
        xyz mounting_point_1{0.0, -10.0, 5.0};
        xyz mounting_point_2{0.0, 0.0, 0.0};
        std::vector<key_text> properties{{0, "FAKE-0001"}, {1, "true"}, {3, "Fake device"},
                                         {4, "fake"}, {5, "false"}, {7, "true"}};
        std::vector<key_text> capabilities{{0, "true"}, {1, "true"}, {4, "false"}};
        bool has_status_override = false;  // answer `status_override` as it is
        std::vector<key_text> status_override;
        bool power_save = false;
        bool remote_wake = false;
        bool exclusive_mode = false;
        std::string faults;
        std::string warnings;
        uint32_t enabled_eye = 3;
        std::map<std::string, uint32_t> number_keys{{"gaze.filter", 2}};
        std::map<std::string, std::string> text_keys{{"device.region", "EU"}};
        bool paused = false;
        bool calibrating = false;
        std::vector<calibration_point> points;
        fake_bytes calibration_data;  // what retrieve returns, apply replaces
        uint32_t calibration_id = 0;
    };
    // Changes the model under the device's lock.
    template <typename Change>
    void edit_device(Change change) {
        std::lock_guard<std::mutex> guard(lock_);
        change(device_);
    }
    device_state device_snapshot();
    // The device's value changes right as it answers, as when another client
    // changed it at that moment: the next answer to op_code on a test's link
    // is the model's as it stands; then change runs on the model, and the
    // packets it returns (the device's notifications of the change) are
    // written behind that answer, in the same write.
    using model_change = std::function<std::vector<fake_bytes>(device_state&)>;
    void change_behind_next_answer(uint32_t op_code, model_change change);

private:
    // False for op codes the model does not own; may set the script's status
    // (unless a test scripted one) and notifications behind the reply.
    bool device_model_answer(uint32_t op_code, const fake_bytes& payload, fake_bytes* fields,
                             fake_qtp_script* script);
    device_state device_;
    std::map<uint32_t, model_change> changes_behind_answers_;
};

// A row packet of the wire stream with every column its decoder reads, each
// value seed + column id in its wire form, column 1 the time stamp, image
// columns blob_size bytes, region-group and LED lists of two entries.
fake_bytes fake_qtp_stream_row(uint32_t stream_id, int64_t timestamp_us, uint32_t seed,
                               size_t blob_size = 16);
// A diagnostics image row of one whole 8-bit frame of camera 0, a gradient
// that moves with the index: one region that lies inside its image.
fake_bytes fake_qtp_eye_image_row(int64_t timestamp_us, uint64_t index, uint32_t width, uint32_t height);

// Why no process this one starts can be a stranger to its devices, or NULL
// when one can: a test of what strangers get skips with the reason.
const char* fake_qtp_no_strangers();

// The foreign prober (tests/support/foreign_qtp_probe.py) beside a test, as
// another SDK process on a developer's machine would be: started from a
// child that exits at once, so that no device takes it for the test's (see
// fake_qtp_no_strangers). It probes every 50 ms until stop, and ends with
// the test's process at the latest.
struct fake_qtp_foreign_probe {
    pid_t pid = -1;
    // False when the script cannot be read or python3 did not start.
    bool start(const char* script);
    void stop();
    ~fake_qtp_foreign_probe() { stop(); }
};

// A process-unique device name.
std::string fake_qtp_unique_name(const char* tag);

// The fake legacy device in a process of its own, as a real device is:
// `program` (the fake-qtp-device executable) started with `arguments`, its
// URL the first line it prints once it listens. Ended with SIGTERM by stop
// or when destroyed.
struct fake_qtp_device_process {
    pid_t pid = -1;
    std::string url;

    bool start(const char* program, const std::vector<std::string>& arguments);
    // The process's exit status, or -1 when it was not running or was killed.
    int stop();
    ~fake_qtp_device_process() { stop(); }
};
