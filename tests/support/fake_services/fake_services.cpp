// The fake services process: one thread, one poll loop over the listener,
// the command stream and every link, with delayed writes kept in a queue.
#include "fake_services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "service_protocol_generated.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t kMagic = 0x7073786fu;
constexpr uint32_t kNoClientId = 0xFFFFFFFFu;
constexpr uint32_t kSubscriptionMode = 10002;

// Reads four bytes as a little-endian word whatever the host order: bytes 01 02 00 00 give 0x0201,
// that is 513. The caller must have four readable bytes at `at`.
uint32_t get_u32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Two lowercase digits per byte, high nibble first, so byte 0xA5 becomes "a5" and an empty input
// gives an empty string.
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The output is cleared first, so after a failure it may hold the pairs read so far. An odd length
// fails, and each pair must be consumed whole by strtol: "0g" fails because parsing stops after
// one character. An empty text succeeds with no bytes, which is how the foreign command turns
// itself off.
bool parse_hex(const std::string& text, fake_services_bytes* out) {
    out->clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The sink handed to every oxsp_* builder; it appends each frame to the vector passed as `user`,
// so the frames of one call collect in order.
void collect(const uint8_t* frame, size_t size, void* user) {
    auto* out = static_cast<fake_services_bytes*>(user);
    out->insert(out->end(), frame, frame + size);
}

// Discards every message of the context's log, so only say() writes to the report stream.
void quiet_log(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

template <size_t N>
void put_text(char (&to)[N], const std::string& from) {
    // Zero-fills the whole array, then copies at most N-1 bytes, so the result always ends in a
    // NUL and longer text is cut: with N = 8, "Defaults!" is stored as "Default".
    std::memset(to, 0, N);
    std::memcpy(to, from.data(), from.size() < N - 1 ? from.size() : N - 1);
}

// Long texts by their length alone: a megabyte of statistics is one line.
std::string text_of(const flatbuffers::String* s) {
    if (s == nullptr) return "<none>";
    // Up to 256 characters are printed as they are; a 300-character text is printed as "<300
    // characters>".
    if (s->size() <= 256) return s->str();
    // Appends: GCC 12 at -O3 warns of overlap on a chain of string +.
    std::string out = "<";
    out += std::to_string(s->size());
    out += " characters>";
    return out;
}

// Comma-joined values, so {3, 7} gives "3,7"; a missing vector and an empty one both give "".
std::string list_of(const flatbuffers::Vector<uint32_t>* v) {
    std::string out;
    if (v == nullptr) return out;
    for (uint32_t i = 0; i < v->size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(v->Get(i));
    }
    return out;
}

// The request's fields worth checking, read through the generated accessors.
std::string details_of(const flatbuf::message* m) {
    // Each case prints only when the union member casts to its table, and every piece starts with
    // a space, so the result appends straight onto the REQ line; unlisted kinds add nothing.
    std::ostringstream d;
    switch (m->op_type()) {
    case flatbuf::operation_request_initialize:
        if (const auto* t = m->op_as_request_initialize())
            d << " url=" << text_of(t->device_url()) << " client=" << t->subscription_client_id();
        break;
    case flatbuf::operation_request_notify_stream_status:
        if (const auto* t = m->op_as_request_notify_stream_status())
            d << " started=" << list_of(t->started()) << " stopped=" << list_of(t->stopped());
        break;
    case flatbuf::operation_request_set_fw_upgrade_allowed:
        if (const auto* t = m->op_as_request_set_fw_upgrade_allowed()) d << " allowed=" << (t->allowed() ? 1 : 0);
        break;
    case flatbuf::operation_request_send_statistics:
        if (const auto* t = m->op_as_request_send_statistics())
            d << " text1=" << text_of(t->text_1()) << " text2=" << text_of(t->text_2());
        break;
    case flatbuf::operation_request_set_current_profile:
        if (const auto* t = m->op_as_request_set_current_profile()) {
            if (const auto* p = t->profile())
                d << " name=" << text_of(p->name()) << " kind=" << p->type() << " value2=" << p->value_2();
            else
                d << " profile=<none>";
        }
        break;
    default: break;
    }
    return d.str();
}

// The answer kind of each request kind the client sends.
uint32_t reply_kind_of(uint32_t request) {
    // Kinds not listed map to operation_invalid_operation, which default_reply answers through its
    // default case with oxsp_signal_invalid_operation.
    switch (request) {
    case flatbuf::operation_request_initialize: return flatbuf::operation_response_initialize;
    case flatbuf::operation_request_headpose_start: return flatbuf::operation_response_headpose_start;
    case flatbuf::operation_request_headpose_stop: return flatbuf::operation_response_headpose_stop;
    case flatbuf::operation_request_get_display_info: return flatbuf::operation_response_get_display_info;
    case flatbuf::operation_request_list_devices: return flatbuf::operation_response_list_devices;
    case flatbuf::operation_request_list_profiles: return flatbuf::operation_response_list_profiles;
    case flatbuf::operation_request_get_current_profile: return flatbuf::operation_response_get_current_profile;
    case flatbuf::operation_request_set_current_profile: return flatbuf::operation_response_set_current_profile;
    case flatbuf::operation_request_notify_stream_status: return flatbuf::operation_response_notify_stream_status;
    case flatbuf::operation_request_device_list_changes_start:
        return flatbuf::operation_response_device_list_changes_start;
    case flatbuf::operation_request_device_list_changes_stop:
        return flatbuf::operation_response_device_list_changes_stop;
    case flatbuf::operation_request_set_fw_upgrade_allowed: return flatbuf::operation_response_set_fw_upgrade_allowed;
    case flatbuf::operation_request_send_statistics: return flatbuf::operation_response_send_statistics;
    default: return flatbuf::operation_invalid_operation;
    }
}

}  // namespace

// next_client_id_ reads options_, not the moved-from parameter; this works because options_ is
// declared before next_client_id_. The context lives in context_memory_ inside this object, and
// the current profile starts as "Default", kind 1, until a current-profile command replaces it.
fake_services::fake_services(fake_services_options options, FILE* out)
    : options_(std::move(options)), out_(out), next_client_id_(options_.first_client_id) {
    oxsp_context_create(&context_, context_memory_, sizeof context_memory_, nullptr,
                        logging_setup{quiet_log, nullptr, "fake", nullptr});
    put_text(current_profile_.name, "Default");
    current_profile_.kind = 1;
}

// Closes every link and the listener without saying a CLOSED line, unlike close_link.
fake_services::~fake_services() {
    for (auto& [id, l] : links_) close(l.fd);
    if (listener_ != -1) close(listener_);
    if (context_ != nullptr) oxsp_context_destroy(context_);
}

// Flushed after every line so that a test reading the stream sees each report as soon as it is
// made.
void fake_services::say(const std::string& line) {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

// Abstract socket: sun_path[0] stays zero from the value-initialisation and the name follows it.
// The length counts that leading zero and the name, with no terminator, so "svc" gives
// offsetof(sun_path) + 4. Empty names and names longer than sun_path minus two are refused.
bool fake_services::listen() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options_.name.empty() || options_.name.size() > sizeof address.sun_path - 2) return false;
    std::memcpy(address.sun_path + 1, options_.name.data(), options_.name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + options_.name.size());
    // Non-blocking, so accept4 in accept_link returns at once when no connection is waiting.
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return false;
    // On failure listener_ goes back to -1, so the destructor does not close the descriptor a
    // second time.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
        return false;
    }
    return true;
}

void fake_services::run(int command_fd) {
    // Holds the text of a command line that has arrived only in part.
    std::string partial;
    bool commands_open = true;
    while (!quit_) {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        // ids runs parallel to fds: -1 marks the listener, -2 the command stream, and any other
        // value a link id, which counts up from 0.
        fds.push_back({listener_, POLLIN, 0});
        ids.push_back(-1);
        if (commands_open) {
            fds.push_back({command_fd, POLLIN, 0});
            ids.push_back(-2);
        }
        // During a stall no link is polled, so requests wait in the socket buffers while commands,
        // accepts and due writes still go on.
        const bool stalled = steady::now() < reading_resumes_;
        for (auto& [id, l] : links_) {
            if (stalled) break;
            fds.push_back({l.fd, POLLIN, 0});
            ids.push_back(id);
        }
        // Poll waits at most one second, or less when a pending write or the end of a stall comes
        // first. ceil keeps it from waking a millisecond early: a due time 2.3 ms away gives 3. A
        // time already past gives 0.
        int timeout = 1000;
        auto wake_by = [&](steady::time_point due) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(due - steady::now());
            timeout = std::min(timeout, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        };
        if (!pending_.empty()) wake_by(pending_.front().due);
        if (stalled) wake_by(reading_resumes_);
        if (!commands_open && links_.empty() && pending_.empty()) break;
        // An interrupted poll just goes round again; any other poll error ends run.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        // Writes already due go out before any answer to the requests read in this pass.
        flush_due();
        // revents also carries hang-ups and errors, so a closed peer reaches read_link, whose recv
        // then closes the link.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (ids[i] == -1) {
                accept_link();
            } else if (ids[i] == -2) {
                char buffer[4096];
                const ssize_t n = read(command_fd, buffer, sizeof buffer);
                // End of stream or a read error ends run after this pass.
                if (n <= 0) {
                    // The test has gone: nothing will ever be asked again.
                    commands_open = false;
                    quit_ = true;
                    continue;
                }
                partial.append(buffer, static_cast<size_t>(n));
                // Each complete line goes to command() without its newline. Lines after a "quit"
                // in the same read are still carried out.
                for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                    const std::string line = partial.substr(0, end);
                    partial.erase(0, end + 1);
                    command(line);
                }
            } else if (links_.count(ids[i]) != 0) {
                read_link(ids[i]);
            }
        }
    }
}

// One connection per readiness; a failed accept is dropped silently. Link ids are never reused, so
// a descriptor number the kernel hands out again gets a new id.
void fake_services::accept_link() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    link l;
    l.fd = fd;
    links_[next_link_++] = l;
    say("ACCEPT");
}

// Reports the link's mode, which is 0 if the link closed before its handshake. An unknown id is
// ignored, so closing twice does nothing.
void fake_services::close_link(int id) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    say("CLOSED mode=" + std::to_string(it->second.mode));
    close(it->second.fd);
    links_.erase(it);
}

// Reads until recv would block, handling what arrives after each read. EAGAIN and EINTR end the
// loop without closing, and the next poll returns here.
void fake_services::read_link(int id) {
    uint8_t buffer[4096];
    for (;;) {
        // Looked up again on each pass, because the handlers below may erase the link.
        link& l = links_.at(id);
        const ssize_t n = recv(l.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_link(id);
            return;
        }
        if (n < 0) return;
        // While foreign mode is on, the first bytes of a link not yet past its handshake are
        // discarded. They are answered with the stored bytes, and the link is closed.
        if (foreign_ && l.mode == 0) {
            write_now(id, foreign_answer_);
            close_link(id);
            return;
        }
        if (l.mode == 0) {
            // Exactly eight handshake bytes; anything behind them is a request.
            const size_t take = std::min<size_t>(8 - l.hello.size(), static_cast<size_t>(n));
            l.hello.insert(l.hello.end(), buffer, buffer + take);
            l.received.insert(l.received.end(), buffer + take, buffer + n);
            if (l.hello.size() == 8) handle_hello(id);
        } else {
            l.received.insert(l.received.end(), buffer, buffer + n);
        }
        // The link is gone if the handshake answer could not be written.
        if (links_.count(id) == 0) return;
        // Frames are parsed only once a mode is set, so a request that came with the handshake
        // bytes is handled in the same pass.
        if (links_.at(id).mode != 0) handle_frames(id);
        if (links_.count(id) == 0) return;
    }
}

// The first handshake word is the mode and the second the process id. Client ids count up over all
// handshakes, not per link.
void fake_services::handle_hello(int id) {
    link& l = links_.at(id);
    l.mode = get_u32(l.hello.data());
    const uint32_t client_id = options_.no_client_id ? kNoClientId : next_client_id_++;
    say("HELLO mode=" + std::to_string(l.mode) + " pid=" + std::to_string(get_u32(l.hello.data() + 4)) +
        " bytes=" + hex(l.hello.data(), 8) + " client=" + std::to_string(client_id));
    uint8_t answer[4];
    // The client id goes back little-endian: id 2 is sent as 02 00 00 00.
    for (int b = 0; b < 4; ++b) answer[b] = static_cast<uint8_t>(client_id >> (8 * b));
    write_now(id, fake_services_bytes(answer, answer + 4));
}

// Each frame is a 12-byte header: kMagic, the body length n, and n XOR kMagic, followed by n body
// bytes, at most 1 MiB. Several frames in one read are handled in turn, and a partial one waits
// for more bytes.
void fake_services::handle_frames(int id) {
    for (;;) {
        // Looked up afresh on each frame, because a close script in handle_request erases the
        // link.
        auto it = links_.find(id);
        if (it == links_.end()) return;
        fake_services_bytes& r = it->second.received;
        if (r.size() < 12) return;
        const uint32_t n = get_u32(r.data() + 4);
        if (get_u32(r.data()) != kMagic || get_u32(r.data() + 8) != (n ^ kMagic) || n > (1u << 20)) {
            say("ERR bad frame header " + hex(r.data(), 12));
            close_link(id);
            return;
        }
        if (r.size() < 12 + size_t{n}) return;
        // Copied out so that the flatbuffer starts aligned.
        fake_services_bytes body(r.begin() + 12, r.begin() + 12 + n);
        r.erase(r.begin(), r.begin() + 12 + n);
        handle_request(id, body.data(), body.size());
    }
}

// A body that fails verification is reported and dropped without an answer; the link stays open.
void fake_services::handle_request(int id, const uint8_t* data, size_t size) {
    flatbuffers::Verifier verifier(data, size);
    if (!flatbuf::VerifymessageBuffer(verifier)) {
        say("ERR unverifiable request " + hex(data, size));
        return;
    }
    const flatbuf::message* m = flatbuf::Getmessage(data);
    const uint32_t kind = m->op_type();
    say("REQ " + std::to_string(kind) + " id=" + std::to_string(m->id()) + details_of(m));
    // Set by an initialise request on any link, before its answer and whatever its status, and
    // never cleared; push() checks it.
    if (kind == flatbuf::operation_request_initialize) initialised_ = true;
    answer(id, kind, m->id());
}

// Builds the answer of wire kind `kind` from the model fields. notify_stream_status ignores
// `status`.
fake_services_bytes fake_services::default_reply(uint32_t kind, uint32_t id, uint32_t status) {
    fake_services_bytes out;
    oxsp_context_t* c = context_;
    switch (kind) {
    case flatbuf::operation_response_initialize: {
        oxsp_initialize_capabilities_t caps{};
        // Feature bits map in order, bit 0 head pose to bit 7 profiles: features = 5 offers head
        // pose and notify_stream_status only.
        const uint32_t f = options_.features;
        caps.supports_head_pose = f >> 0 & 1;
        caps.supports_display_info = f >> 1 & 1;
        caps.supports_notify_stream_status = f >> 2 & 1;
        caps.supports_list_devices = f >> 3 & 1;
        caps.supports_set_fw_upgrade_allowed = f >> 4 & 1;
        caps.supports_device_list_changes = f >> 5 & 1;
        caps.supports_send_statistics = f >> 6 & 1;
        caps.supports_profiles = f >> 7 & 1;
        oxsp_response_initialize(c, id, status, &caps, collect, &out);
        break;
    }
    case flatbuf::operation_response_get_display_info:
        oxsp_response_get_display_info(c, id, status, display_name_.c_str(), display_values_[0], display_values_[1],
                                       collect, &out);
        break;
    case flatbuf::operation_response_list_devices:
        oxsp_response_list_devices(c, id, status, devices_.data(), static_cast<int32_t>(devices_.size()), collect,
                                   &out);
        break;
    case flatbuf::operation_response_list_profiles:
        oxsp_response_list_profiles(c, id, status, profiles_.data(), static_cast<int32_t>(profiles_.size()), collect,
                                    &out);
        break;
    case flatbuf::operation_response_get_current_profile:
        oxsp_response_get_current_profile(c, id, status, &current_profile_, collect, &out);
        break;
    case flatbuf::operation_response_notify_stream_status:
        oxsp_response_notify_stream_status(c, id, collect, &out);
        break;
    case flatbuf::operation_response_headpose_start: oxsp_response_headpose_start(c, id, status, collect, &out); break;
    case flatbuf::operation_response_headpose_stop: oxsp_response_headpose_stop(c, id, status, collect, &out); break;
    case flatbuf::operation_response_set_current_profile:
        oxsp_response_set_current_profile(c, id, status, collect, &out);
        break;
    case flatbuf::operation_response_device_list_changes_start:
        oxsp_response_device_list_changes_start(c, id, status, collect, &out);
        break;
    case flatbuf::operation_response_device_list_changes_stop:
        oxsp_response_device_list_changes_stop(c, id, status, collect, &out);
        break;
    case flatbuf::operation_response_set_fw_upgrade_allowed:
        oxsp_response_set_fw_upgrade_allowed(c, id, status, collect, &out);
        break;
    case flatbuf::operation_response_send_statistics:
        oxsp_response_send_statistics(c, id, status, collect, &out);
        break;
    case flatbuf::operation_response_gaze_point_start:
        oxsp_response_gaze_point_start(c, id, status, collect, &out);
        break;
    // Any other kind, including the invalid marker from reply_kind_of, gets an invalid-operation
    // signal with the same id and status.
    default: oxsp_signal_invalid_operation(c, id, status, collect, &out); break;
    }
    return out;
}

// Takes the first script queued for this request kind, if any, and uses each script once. Without
// one, the default-constructed script (action::status) makes the cases below give a plain answer.
void fake_services::answer(int id, uint32_t kind, uint32_t transaction_id) {
    fake_services_script script;
    bool has_script = false;
    auto scripted = scripts_.find(kind);
    if (scripted != scripts_.end() && !scripted->second.empty()) {
        script = scripted->second.front();
        scripted->second.pop_front();
        has_script = true;
    }
    using action = fake_services_script::action;
    // Only initialise answers carry options_.init_status by default.
    uint32_t status = kind == flatbuf::operation_request_initialize ? options_.init_status : 0;
    // has_script is checked because the default script is also action::status with status 0, which
    // would otherwise wipe out init_status.
    if (has_script && script.what == action::status) status = script.status;
    const uint32_t reply_kind = script.what == action::wrong_type ? script.kind : reply_kind_of(kind);
    // wrong_id shifts the id by 1000: a request with id 7 is answered with id 1007.
    const uint32_t reply_id = script.what == action::wrong_id ? transaction_id + 1000 : transaction_id;
    // The reply is built even for silent and close, and is thrown away in those cases.
    fake_services_bytes reply = default_reply(reply_kind, reply_id, status);
    link& l = links_.at(id);
    switch (script.what) {
    case action::silent: return;
    // A held answer replaces any answer already held on this link and goes out in front of the
    // link's next answer.
    case action::hold: l.held = reply; return;
    case action::close: close_link(id); return;
    case action::raw: reply = script.bytes; break;
    case action::trail: reply.insert(reply.end(), script.bytes.begin(), script.bytes.end()); break;
    case action::doubled: {
        fake_services_bytes twice = reply;
        twice.insert(twice.end(), reply.begin(), reply.end());
        reply = twice;
        break;
    }
    default: break;
    }
    // copies multiplies the whole reply after raw, trail or doubled: copies 3 with doubled gives
    // six frames. The held answer is added afterwards, so it goes out once.
    if (const auto copies = copies_.find(kind); copies != copies_.end()) {
        const fake_services_bytes once = reply;
        for (int i = 1; i < copies->second; ++i) reply.insert(reply.end(), once.begin(), once.end());
    }
    if (!l.held.empty()) {
        reply.insert(reply.begin(), l.held.begin(), l.held.end());
        l.held.clear();
    }
    // split writes the first half now and the rest after delay_ms: a 90-byte reply goes out as 45
    // bytes now and 45 later.
    if (script.what == action::split) {
        const size_t half = reply.size() / 2;
        write_now(id, fake_services_bytes(reply.begin(), reply.begin() + half));
        write_later(id, fake_services_bytes(reply.begin() + half, reply.end()), script.delay_ms);
    } else if (script.what == action::delay) {
        write_later(id, reply, script.delay_ms);
    } else {
        write_now(id, reply);
    }
}

// Writes everything, waiting up to 2 s for room each time the socket is full. MSG_NOSIGNAL turns a
// closed peer into an error instead of a signal. Any failure or timeout says ERR and closes the
// link. A missing link, such as one closed before a delayed write falls due, is ignored.
void fake_services::write_now(int id, const fake_services_bytes& bytes) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(it->second.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{it->second.fd, POLLOUT, 0};
            if (poll(&p, 1, 2000) > 0) continue;
        }
        say("ERR write failed");
        close_link(id);
        return;
    }
}

// Inserted after every entry due no later than itself, so the queue stays sorted and writes due at
// the same time keep their order. run and flush_due depend on the earliest write being at the
// front.
void fake_services::write_later(int id, fake_services_bytes bytes, int delay_ms) {
    pending_write w{steady::now() + std::chrono::milliseconds(delay_ms), id, std::move(bytes)};
    auto at = pending_.begin();
    while (at != pending_.end() && at->due <= w.due) ++at;
    pending_.insert(at, std::move(w));
}

void fake_services::flush_due() {
    while (!pending_.empty() && pending_.front().due <= steady::now()) {
        pending_write w = std::move(pending_.front());
        pending_.pop_front();
        write_now(w.link_id, w.bytes);
    }
}

// initialised_ is set by any link's initialise request, not by one on the subscription links.
void fake_services::push(const fake_services_bytes& bytes) {
    if (!initialised_) {
        // A real service pushes nothing before a client has initialised.
        say("ERR push before initialise");
        return;
    }
    int sent = 0;
    // Targets are gathered first because write_now may close links, which erases them from links_.
    // The count reports the links written to, including any whose write then failed; no target
    // gives "OK push 0".
    std::vector<int> targets;
    for (auto& [id, l] : links_)
        if (l.mode == kSubscriptionMode) targets.push_back(id);
    for (int id : targets) {
        write_now(id, bytes);
        ++sent;
    }
    say("OK push " + std::to_string(sent));
}

void fake_services::command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return;
    using action = fake_services_script::action;
    // The OK line repeats the verb, for example "OK copies"; the push commands report through
    // push() instead.
    auto ok = [&] { say("OK " + verb); };
    if (verb == "quit") {
        quit_ = true;
        ok();
    } else if (verb == "script") {
        uint32_t kind = 0;
        std::string what;
        in >> kind >> what;
        fake_services_script s;
        static const std::map<std::string, action> kActions = {
            {"status", action::status}, {"delay", action::delay},   {"silent", action::silent},
            {"wrong-id", action::wrong_id}, {"hold", action::hold}, {"wrong-type", action::wrong_type},
            {"split", action::split},   {"double", action::doubled}, {"close", action::close},
            {"raw", action::raw},       {"trail", action::trail},
        };
        auto found = kActions.find(what);
        if (found == kActions.end()) {
            say("ERR unknown action " + what);
            return;
        }
        s.what = found->second;
        std::string arg;
        in >> arg;
        if (s.what == action::status) s.status = static_cast<uint32_t>(std::stoul(arg.empty() ? "0" : arg));
        if (s.what == action::delay || s.what == action::split) s.delay_ms = arg.empty() ? 100 : std::stoi(arg);
        if (s.what == action::wrong_type) s.kind = static_cast<uint32_t>(std::stoul(arg));
        if ((s.what == action::raw || s.what == action::trail) && !parse_hex(arg, &s.bytes)) {
            say("ERR bad hex");
            return;
        }
        scripts_[kind].push_back(s);
        ok();
    } else if (verb == "copies") {
        uint32_t kind = 0;
        int n = 0;
        in >> kind >> n;
        if (n < 1) {
            say("ERR copies");
            return;
        }
        copies_[kind] = n;
        ok();
    } else if (verb == "display") {
        std::string name;
        in >> name >> display_values_[0] >> display_values_[1];
        display_name_ = name;
        ok();
    } else if (verb == "display-name-length") {
        size_t n = 0;
        in >> n;
        display_name_ = std::string(n, 'n');
        ok();
    } else if (verb == "device") {
        std::string url;
        uint32_t readiness = 0;
        in >> url >> readiness;
        oxsp_device_info_t d{};
        put_text(d.url, url);
        put_text(d.serial_number, "SN-" + url);
        put_text(d.model, "Model");
        put_text(d.generation, "Gen");
        put_text(d.firmware_version, "1.2.3");
        put_text(d.name, "Name-" + url);
        d.kind = 1;
        d.readiness = readiness;
        devices_.push_back(d);
        ok();
    } else if (verb == "profile") {
        std::string name;
        uint32_t kind = 0;
        in >> name >> kind;
        oxsp_profile_t p{};
        put_text(p.name, name);
        p.kind = kind;
        profiles_.push_back(p);
        ok();
    } else if (verb == "current-profile") {
        std::string name;
        uint32_t kind = 0;
        in >> name >> kind;
        put_text(current_profile_.name, name);
        current_profile_.kind = kind;
        ok();
    } else if (verb == "push-headpose") {
        uint32_t kind = 8;
        int64_t timestamp = 0;
        in >> kind >> timestamp;
        const float position[3] = {1.5f, 2.5f, 3.5f};
        const float rotation[3] = {0.25f, 0.5f, 0.75f};
        const uint32_t validity[3] = {1, 1, 0};
        fake_services_bytes frame;
        if (kind == flatbuf::operation_subscription_head_pose_v2)
            oxsp_subscription_head_pose_v2(context_, 0, timestamp, position, rotation, 1, validity, collect, &frame);
        else
            oxsp_subscription_headpose(context_, 0, timestamp, position, rotation, 1, validity, collect, &frame);
        push(frame);
    } else if (verb == "push-device-change") {
        std::string url;
        uint32_t change = 0, readiness = 0;
        int64_t timestamp = 0;
        in >> url >> change >> readiness >> timestamp;
        fake_services_bytes frame;
        oxsp_subscription_device_list_change(context_, timestamp, 0, url.c_str(), change, readiness, collect, &frame);
        push(frame);
    } else if (verb == "push-kind") {
        uint32_t kind = 0;
        in >> kind;
        push(default_reply(kind, 0, 0));
    } else if (verb == "push-raw") {
        std::string text;
        in >> text;
        fake_services_bytes bytes;
        if (!parse_hex(text, &bytes)) {
            say("ERR bad hex");
            return;
        }
        push(bytes);
    } else if (verb == "stall") {
        int ms = 0;
        in >> ms;
        reading_resumes_ = steady::now() + std::chrono::milliseconds(ms);
        ok();
    } else if (verb == "foreign") {
        std::string text;
        in >> text;
        if (!parse_hex(text, &foreign_answer_)) {
            say("ERR bad hex");
            return;
        }
        foreign_ = !foreign_answer_.empty();
        ok();
    } else if (verb == "close-links") {
        std::vector<int> ids;
        for (auto& [id, l] : links_) ids.push_back(id);
        for (int id : ids) close_link(id);
        ok();
    } else {
        say("ERR unknown command " + verb);
    }
}
