// A fake local services process for tests: an OXSP server on raw abstract
// local sockets, scripted line by line from a command stream, reporting every
// handshake and request as a line. It reassembles frames itself and reads
// requests with the schema's generated accessors, so it shares no receiving
// code with the services client; it can misbehave in ways a real server
// would not.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "service_protocol.h"

using fake_services_bytes = std::vector<uint8_t>;

struct fake_services_options {
    std::string name;             // the abstract socket name: the URL is "qarel-oxsp://" + name
    uint32_t init_status = 0;     // status of the initialise answer
    uint32_t features = 0xFF;     // bit i: the client's feature i offered
    uint32_t first_client_id = 1;
    bool no_client_id = false;    // answer every handshake with 0xFFFFFFFF
};

// One scripted answer to the next request of one kind.
struct fake_services_script {
    enum class action {
        status,      // answer with this status
        delay,       // answer after delay_ms
        silent,      // never answer
        wrong_id,    // answer with an id never issued (id + 1000)
        hold,        // answer in front of the next answer on the link (a late answer)
        wrong_type,  // answer with a default message of wire kind `kind`
        split,       // answer in two writes, delay_ms apart
        doubled,     // answer, then the same frame again, in one write
        close,       // close the link instead of answering
        raw,         // write these bytes instead of an answer
        trail,       // answer, then these bytes, in one write
    } what = action::status;
    uint32_t status = 0;
    int delay_ms = 0;
    uint32_t kind = 0;
    fake_services_bytes bytes;
};

class fake_services {
    using steady_time = std::chrono::steady_clock::time_point;

public:
    explicit fake_services(fake_services_options options, FILE* out);
    ~fake_services();
    fake_services(const fake_services&) = delete;
    fake_services& operator=(const fake_services&) = delete;

    // False when the name is taken.
    bool listen();
    // Serves until the command stream ends or says "quit". Each command line
    // is answered with "OK ..." or "ERR ...", each link accepted with an
    // "ACCEPT" line, each handshake with a "HELLO" line and each request with
    // a "REQ" line.
    void run(int command_fd);

    // One command line; see fake_services_main.cpp for the list.
    void command(const std::string& line);

private:
    struct link {
        int fd = -1;
        uint32_t mode = 0;  // 0 until the handshake
        fake_services_bytes hello;
        fake_services_bytes received;
        fake_services_bytes held;  // a late answer waiting for the next one
    };
    struct pending_write {
        std::chrono::steady_clock::time_point due;
        int link_id;
        fake_services_bytes bytes;
    };

    void accept_link();
    void read_link(int id);
    void handle_hello(int id);
    void handle_frames(int id);
    void handle_request(int id, const uint8_t* data, size_t size);
    void answer(int id, uint32_t kind, uint32_t transaction_id);
    fake_services_bytes default_reply(uint32_t kind, uint32_t transaction_id, uint32_t status);
    void write_now(int id, const fake_services_bytes& bytes);
    void write_later(int id, fake_services_bytes bytes, int delay_ms);
    void flush_due();
    void close_link(int id);
    void push(const fake_services_bytes& bytes);
    void say(const std::string& line);

    fake_services_options options_;
    FILE* out_;
    int listener_ = -1;
    int next_link_ = 0;
    uint32_t next_client_id_;
    bool initialised_ = false;
    bool quit_ = false;
    steady_time reading_resumes_{};  // links are not read before then
    // Another program at the name: a new link's first bytes are answered
    // with foreign_answer_, and the link closed.
    bool foreign_ = false;
    fake_services_bytes foreign_answer_;
    std::map<int, link> links_;
    std::deque<pending_write> pending_;
    std::map<uint32_t, std::deque<fake_services_script>> scripts_;
    std::map<uint32_t, int> copies_;  // per request kind: its answers go out this many times over

    // The model the default answers come from.
    std::string display_name_ = "Display";
    uint32_t display_values_[2] = {1920, 1080};
    std::vector<oxsp_device_info_t> devices_;
    std::vector<oxsp_profile_t> profiles_;
    oxsp_profile_t current_profile_{};

    oxsp_context_t* context_ = nullptr;
    alignas(16) unsigned char context_memory_[OXSP_CONTEXT_MIN_SIZE];
};
