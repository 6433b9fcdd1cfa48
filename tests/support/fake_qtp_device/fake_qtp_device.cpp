// The fake legacy device: raw sockets and poll on a thread of its own, a
// request log, and replies composed from the model and the op's script.
#include "fake_qtp_device.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "test_child.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kHeaderSize = 24;
constexpr int kTimesyncSize = 18;
constexpr uint16_t kMainPort = 4455;
constexpr uint16_t kTimesyncPort = 4457;
constexpr int kSplitGapMs = 1;
// Another process's links: at most kStrangerLinks held at once, newcomers
// beyond them ended at once, and no request announced above
// kStrangerRequestBytes (a prober or another process's discovery sends a few
// dozen bytes). The test's own links have neither bound.
constexpr size_t kStrangerLinks = 32;
constexpr uint32_t kStrangerRequestBytes = 64 * 1024;
// Connections taken from a listener a round, so that a crowd connecting in
// a loop leaves the device's other work its turn.
constexpr int kAcceptsPerRound = 8;
// The status of a write the device does not allow.
constexpr uint32_t kNotAllowed = 0x20000502;
// The op codes whose requests change the model (fake_qtp_model_device.cpp,
// fake_qtp_model_settings.cpp): calibration, display area and lenses,
// frequencies, pause and eye; the named settings, extensions, files, power
// and image dumps. Another process's requests with these are refused, so an
// op the model learns to change belongs here.
constexpr uint32_t kModelWrites[] = {
    1010, 1011, 1020, 1030, 1031, 1032, 1060, 1070, 1071, 1080, 1081, 1110,
    1440, 1470, 1620, 1660, 3100, 3160,
    1500, 1710, 1800, 1930, 2020, 3000, 3010, 3040, 3050, 3070, 3090, 3310, 3360, 3361,
};

enum link_kind : int { LINK_UNKNOWN = 0, LINK_MAIN = 1, LINK_TIMESYNC = 3 };

uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

int listen_local(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string full = "QAREL-" + name;
    if (full.size() >= sizeof addr.sun_path - 1) {
        close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path + 1, full.data(), full.size());  // abstract: leading NUL
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bind_inet(int type, uint16_t port, bool any) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---- Encoding -------------------------------------------------------------------

fake_qtp_fields& fake_qtp_fields::be(uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

fake_qtp_fields& fake_qtp_fields::raw(const fake_bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

fake_qtp_fields& fake_qtp_fields::str(const std::string& text) {
    field(20, static_cast<uint32_t>(text.size() + 4)).be(text.size(), 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
}

fake_qtp_fields& fake_qtp_fields::blob(const fake_bytes& data) {
    return field(21, static_cast<uint32_t>(data.size() + 4)).be(data.size(), 4).raw(data);
}

fake_qtp_fields& fake_qtp_fields::str_vector(const std::vector<std::string>& texts) {
    uint32_t length = 4;
    for (const std::string& t : texts) length += static_cast<uint32_t>(4 + t.size());
    field(26, length).be(texts.size(), 4);
    for (const std::string& t : texts) {
        be(t.size(), 4);
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    return *this;
}

fake_bytes fake_qtp_packet(uint32_t kind, uint32_t transaction_id, uint32_t op_code,
                           const fake_bytes& fields, uint32_t protocol_error) {
    fake_qtp_fields w;
    uint32_t payload = fields.empty() ? 0 : static_cast<uint32_t>(fields.size() + 2);
    w.be(kind, 4).be(transaction_id, 4).be(0, 4).be(op_code, 4).be(protocol_error, 4).be(payload, 4);
    if (payload != 0) w.be(0, 2).raw(fields);
    return w.bytes;
}

namespace {

// Gaze column ids and how each travels, in the order a device sends them.
enum gaze_form { S64, P3, P2, F16, U32 };
struct gaze_column_t {
    uint32_t id;
    gaze_form how;
};
constexpr gaze_column_t kGazeColumns[] = {
    {1, S64},  {2, P3},   {3, P3},   {4, P3},   {5, P2},   {6, F16},  {7, U32},
    {8, P3},   {9, P3},   {10, P3},  {11, P2},  {12, F16}, {13, U32}, {14, U32},
    {17, U32}, {20, U32}, {21, U32}, {22, U32}, {23, P3},  {24, P3},  {27, U32},
    {28, P2},  {41, F16}, {42, U32}, {43, F16}, {44, U32},
};

bool is_eye_openness_column(uint32_t id) { return id >= 41 && id <= 44; }

}  // namespace

const std::vector<uint32_t>& fake_qtp_gaze_column_ids() {
    static const std::vector<uint32_t> ids = [] {
        std::vector<uint32_t> all;
        for (const gaze_column_t& c : kGazeColumns) all.push_back(c.id);
        return all;
    }();
    return ids;
}

namespace {

// A row with every gaze column, the time stamp first; value writes the others.
template <typename Value>
fake_bytes gaze_row(int64_t timestamp_us, Value value) {
    fake_qtp_fields f;
    f.row(static_cast<uint32_t>(std::size(kGazeColumns)));
    for (const gaze_column_t& c : kGazeColumns) {
        f.column(c.id);
        if (c.how == S64) f.s64(timestamp_us);
        else value(c, f);
    }
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_GAZE, f.bytes);
}

uint64_t fixed22(double v) { return static_cast<uint64_t>(static_cast<int64_t>(v * 4398046511104.0)); }
uint32_t fixed16(double v) { return static_cast<uint32_t>(static_cast<int32_t>(v * 65536.0)); }

// Multiples of 1/1024 below 2^14 in size are exact in both fixed-point forms
// and in a float.
double exact(double v) { return std::round(v * 1024.0) / 1024.0; }

fake_bytes lively_row(int64_t timestamp_us, int64_t left_pupil) {
    const fake_qtp_lively_sample s = fake_qtp_lively_gaze(timestamp_us);
    return gaze_row(timestamp_us, [&](const gaze_column_t& c, fake_qtp_fields& f) {
        auto point3 = [&f](const double (&p)[3]) { f.point3d(fixed22(p[0]), fixed22(p[1]), fixed22(p[2])); };
        if (c.id >= 2 && c.id <= 13) {
            const int side = c.id < 8 ? 0 : 1;
            const fake_qtp_lively_eye& eye = s.eye[side];
            switch ((c.id - 2) % 6) {
                case 0: point3(eye.origin); break;
                case 1: point3(eye.origin_in_track_box); break;
                case 2: point3(eye.point); break;
                case 3: f.point2d(fixed22(eye.point_on_display[0]), fixed22(eye.point_on_display[1])); break;
                case 4: f.f16(side == 0 && left_pupil >= 0 ? fixed16(static_cast<double>(left_pupil))
                                                          : fixed16(eye.pupil_mm));
                        break;
                case 5: f.u32(0); break;  // below 2: a valid eye
            }
            return;
        }
        switch (c.id) {
            case 23: point3(s.eye[0].centre); break;
            case 24: point3(s.eye[1].centre); break;
            case 27: f.u32(1); break;  // the combined point is valid
            case 28: f.point2d(fixed22(s.combined[0]), fixed22(s.combined[1])); break;
            case 41: f.f16(fixed16(s.eye[0].openness_mm)); break;
            case 43: f.f16(fixed16(s.eye[1].openness_mm)); break;
            case 42:
            case 44: f.u32(1); break;  // openness valid
            default: f.u32(0); break;  // sync port low, the other words unset
        }
    });
}

}  // namespace

fake_bytes fake_qtp_gaze_row(int64_t timestamp_us, uint32_t seed) {
    return gaze_row(timestamp_us, [seed](const gaze_column_t& c, fake_qtp_fields& f) {
        uint64_t v = uint64_t{seed} + c.id;  // whole numbers: exact in every fixed-point form
        switch (c.how) {
            case S64: break;
            case P3: f.point3d(v << 42, (v + 1) << 42, (v + 2) << 42); break;
            case P2: f.point2d(v << 42, (v + 1) << 42); break;
            case F16: f.f16(static_cast<uint32_t>(v << 16)); break;
            case U32: f.u32(static_cast<uint32_t>(v)); break;
        }
    });
}

fake_qtp_lively_sample fake_qtp_lively_gaze(int64_t timestamp_us) {
    constexpr double TAU = 6.283185307179586;
    const double t = static_cast<double>(timestamp_us) / 1e6;
    auto wave = [t](double hz, double phase = 0.0) { return std::sin(TAU * hz * t + phase); };
    // The plane the display area spans as the device starts: top left, top
    // right, bottom left.
    static const std::vector<fake_qtp_device::xyz> area = fake_qtp_device::device_state{}.display_area;
    const double gaze_x = 0.5 + 0.35 * wave(0.13);
    const double gaze_y = 0.5 + 0.3 * wave(0.19, 1.1);
    const double head[3] = {15.0 * wave(0.05), 20.0 + 8.0 * wave(0.04, 0.5), 650.0 + 25.0 * wave(0.03)};
    fake_qtp_lively_sample s{};
    for (int side = 0; side < 2; ++side) {
        fake_qtp_lively_eye& eye = s.eye[side];
        const double apart = side == 0 ? -1.0 : 1.0;
        eye.point_on_display[0] = exact(gaze_x + 0.004 * apart);
        eye.point_on_display[1] = exact(gaze_y);
        const double u = eye.point_on_display[0], v = eye.point_on_display[1];
        eye.point[0] = exact(area[0].x + u * (area[1].x - area[0].x) + v * (area[2].x - area[0].x));
        eye.point[1] = exact(area[0].y + u * (area[1].y - area[0].y) + v * (area[2].y - area[0].y));
        eye.point[2] = exact(area[0].z + u * (area[1].z - area[0].z) + v * (area[2].z - area[0].z));
        const double origin[3] = {head[0] + 31.5 * apart, head[1], head[2]};
        // The eyeball's centre lies 12 mm behind the cornea, away from the display.
        double away[3], length = 0.0;
        for (int i = 0; i < 3; ++i) {
            eye.origin[i] = exact(origin[i]);
            away[i] = origin[i] - eye.point[i];
            length += away[i] * away[i];
        }
        length = std::sqrt(length);
        for (int i = 0; i < 3; ++i) eye.centre[i] = exact(origin[i] + 12.0 * away[i] / length);
        // The track box spans about 400 x 300 mm from 500 to 800 mm out.
        eye.origin_in_track_box[0] = exact((origin[0] + 200.0) / 400.0);
        eye.origin_in_track_box[1] = exact((150.0 - origin[1]) / 300.0);
        eye.origin_in_track_box[2] = exact((origin[2] - 500.0) / 300.0);
        eye.pupil_mm = exact(3.5 - 0.1 * side + 0.25 * wave(0.07, 0.3 * side));
        eye.openness_mm = exact(11.0 + 0.5 * wave(0.11));
    }
    s.combined[0] = exact((s.eye[0].point_on_display[0] + s.eye[1].point_on_display[0]) / 2.0);
    s.combined[1] = exact((s.eye[0].point_on_display[1] + s.eye[1].point_on_display[1]) / 2.0);
    return s;
}

fake_bytes fake_qtp_lively_gaze_row(int64_t timestamp_us) { return lively_row(timestamp_us, -1); }

int64_t fake_qtp_monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

fake_bytes fake_qtp_monotonic_gaze_row(uint64_t sequence) {
    return lively_row(fake_qtp_monotonic_us(), static_cast<int64_t>(sequence % FAKE_QTP_SEQUENCE_MODULUS));
}


fake_bytes fake_qtp_timesync_record(uint32_t kind, uint32_t id, uint32_t seconds,
                                    uint32_t microseconds) {
    fake_bytes out(kTimesyncSize, 0);
    std::memcpy(out.data(), &kind, 4);
    std::memcpy(out.data() + 4, &id, 4);
    std::memcpy(out.data() + 8, &seconds, 4);
    std::memcpy(out.data() + 12, &microseconds, 4);
    return out;
}

std::string fake_qtp_unique_name(const char* tag) {
    static std::atomic<int> counter{0};
    return "fake-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter++);
}

// ---- The device ------------------------------------------------------------------

// Only the device thread closes a link's descriptor, and only it removes a
// link: it reads from the descriptor without the lock, so a number closed
// elsewhere could meanwhile belong to another socket of the process. What is
// written to a test's link waits in its queue until the socket takes it;
// everything else about a link is guarded by the lock.
struct fake_qtp_device::link {
    int fd;
    int kind;
    int index;       // order among the test's main links; -1 for other links
    bool test_peer;  // from this process or one it started
    bool reading = true;
    bool shut = false;  // ended by another thread, or its peer gone; the device thread closes it
    fake_bytes buffer;
    fake_bytes out;  // queued for the peer, from out_at on
    size_t out_at = 0;
};

// One or more writes, each after its gap; `next` is the first not yet made.
struct fake_qtp_device::pending_reply {
    link* to;  // NULL for a datagram, which goes to `sender`
    sockaddr_in sender;
    clock_type::time_point due;
    bool held;
    std::vector<std::pair<fake_bytes, int>> writes;
    size_t next = 0;
};

fake_qtp_device::fake_qtp_device(fake_qtp_device_options options) : options_(std::move(options)) {
    stream_types_ = {{FAKE_QTP_STREAM_GAZE, "Gaze", "Gaze data of both eyes", 1},
                     {FAKE_QTP_STREAM_PRESENCE, "Presence", "User presence", 0},
                     {FAKE_QTP_STREAM_IMAGE, "Image", "Eye images", 0},
                     {FAKE_QTP_STREAM_DIGITAL_SYNCPORT, "Sync port", "Digital sync port", 0}};
    std::vector<fake_qtp_column> gaze;
    for (uint32_t id : fake_qtp_gaze_column_ids())
        gaze.push_back({id, "column " + std::to_string(id), "gaze column", id, 0});
    columns_[FAKE_QTP_STREAM_GAZE] = gaze;
    columns_[FAKE_QTP_STREAM_PRESENCE] = {{1, "timestamp", "device time", 0, 0},
                                          {2, "presence", "user present", 0, 0}};
}

fake_qtp_device::~fake_qtp_device() { stop(); }

bool fake_qtp_device::start() {
    local_listener_ = listen_local(options_.name);
    if (local_listener_ < 0) return false;
    if (options_.tcp || options_.tcp_any) {
        tcp_listener_ = bind_inet(SOCK_STREAM, kMainPort, options_.tcp_any);
        udp_socket_ = bind_inet(SOCK_DGRAM, kTimesyncPort, options_.tcp_any);
        if (tcp_listener_ < 0 || udp_socket_ < 0) {
            stop();
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The device thread goes first: while it runs, a subscription it reads may
// start a stream writer, which must then still be there to join.
void fake_qtp_device::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    running_ = false;
    if (thread_.joinable()) thread_.join();
    stop_streams();
    for (int* fd : {&local_listener_, &tcp_listener_, &udp_socket_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (link* l : links_) {
        close_link(*l);
        delete l;
    }
    links_.clear();
    for (pending_reply* p : pending_) delete p;
    pending_.clear();
}

void fake_qtp_device::set_version(uint32_t version) {
    std::lock_guard<std::mutex> guard(lock_);
    options_.version = version;
}

void fake_qtp_device::set_identity(const fake_qtp_identity& identity) {
    std::lock_guard<std::mutex> guard(lock_);
    identity_ = identity;
}

void fake_qtp_device::set_stream_types(const std::vector<fake_qtp_stream_type>& types) {
    std::lock_guard<std::mutex> guard(lock_);
    stream_types_ = types;
}

void fake_qtp_device::add_stream_type(const fake_qtp_stream_type& type) {
    std::lock_guard<std::mutex> guard(lock_);
    stream_types_.push_back(type);
}

void fake_qtp_device::set_columns(uint32_t stream_id, const std::vector<fake_qtp_column>& columns) {
    std::lock_guard<std::mutex> guard(lock_);
    columns_[stream_id] = columns;
}

void fake_qtp_device::set_eye_openness_columns(bool listed) {
    std::lock_guard<std::mutex> guard(lock_);
    eye_openness_columns_ = listed;
}

void fake_qtp_device::set_answer(uint32_t op_code, const fake_bytes& fields) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[op_code] = fields;
}

void fake_qtp_device::set_script(uint32_t op_code, const fake_qtp_script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    scripts_[op_code] = script;
    script_began_.erase(op_code);
}

void fake_qtp_device::clear_script(uint32_t op_code) {
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.erase(op_code);
    script_began_.erase(op_code);
}

void fake_qtp_device::release_held() {
    std::lock_guard<std::mutex> guard(lock_);
    for (pending_reply* p : pending_) p->held = false;
}

std::vector<fake_qtp_request> fake_qtp_device::requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

bool fake_qtp_device::wait_for_requests(uint32_t op_code, size_t count,
                                        std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        size_t n = 0;
        for (const fake_qtp_request& r : requests_)
            if (op_code == 0 || r.op_code == op_code) ++n;
        return n >= count;
    });
}

size_t fake_qtp_device::accepted_main_links() {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_main_;
}

size_t fake_qtp_device::open_main_links() {
    std::lock_guard<std::mutex> guard(lock_);
    return main_links().size();
}

bool fake_qtp_device::wait_for_open_main_links(size_t count, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    while (open_main_links() != count) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}


void fake_qtp_device::write_to(link& l, const uint8_t* data, size_t size) {
    if (l.fd < 0 || l.shut || size == 0) return;
    if (!l.test_peer) {
        // A stranger's reply goes at once or never: a peer that does not read
        // loses its link, and holds nobody up.
        const ssize_t n = ::send(l.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(size)) l.shut = true;
        return;
    }
    if (l.out_at > 0 && l.out_at * 2 >= l.out.size()) {
        l.out.erase(l.out.begin(), l.out.begin() + static_cast<std::ptrdiff_t>(l.out_at));
        l.out_at = 0;
    }
    l.out.insert(l.out.end(), data, data + size);
    flush(l);
}

void fake_qtp_device::flush(link& l) {
    bool wrote = false;
    while (l.fd >= 0 && !l.shut && l.out_at < l.out.size()) {
        const ssize_t n =
            ::send(l.fd, l.out.data() + l.out_at, l.out.size() - l.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            l.out_at += static_cast<size_t>(n);
            wrote = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stream writer may wait for room in the queue.
            if (wrote) stream_wake_.notify_all();
            return;
        } else if (!(n < 0 && errno == EINTR)) {
            l.shut = true;  // the peer has gone: the device thread closes the link
        }
    }
    l.out.clear();
    l.out_at = 0;
    // A stream writer may wait for room, a test for every row to be out.
    stream_wake_.notify_all();
    changed_.notify_all();
}

size_t fake_qtp_device::queued(const link* l) { return l->out.size() - l->out_at; }

size_t fake_qtp_device::most_queued() const {
    size_t most = 0;
    for (const link* l : main_links()) most = std::max(most, queued(l));
    return most;
}

void fake_qtp_device::send(const fake_bytes& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (link* l : main_links()) write_behind_replies(*l, bytes);
}

bool fake_qtp_device::owes_replies(const link& l) const {
    return std::any_of(pending_.begin(), pending_.end(), [&l](const pending_reply* p) { return p->to == &l; });
}

// A reply the device made earlier and still owes the link (late, held, in
// pieces) was made before these bytes: written now, they would reach the
// peer ahead of it, a newer change ahead of an older one, or inside its
// frame. They wait as a reply due at once, which write_due_replies keeps
// behind the others.
void fake_qtp_device::write_behind_replies(link& l, const fake_bytes& bytes) {
    if (!owes_replies(l)) {
        write_to(l, bytes.data(), bytes.size());
        return;
    }
    pending_.push_back(new pending_reply{&l, {}, clock_type::now(), false, {{bytes, 0}}});
}

std::vector<fake_qtp_device::link*> fake_qtp_device::main_links() const {
    std::vector<link*> links;
    for (link* l : links_)
        if (l->fd >= 0 && !l->shut && l->kind == LINK_MAIN && l->test_peer) links.push_back(l);
    return links;
}


void fake_qtp_device::send_paced(const std::vector<fake_bytes>& packets,
                                 std::chrono::milliseconds gap) {
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        send(packets[i]);
    }
}

void fake_qtp_device::close_main_links() {
    std::lock_guard<std::mutex> guard(lock_);
    for (link* l : main_links()) {
        // The peer sees the end at once, behind what its socket took of the
        // queue; the device thread closes the descriptor on its next round.
        flush(*l);
        shutdown(l->fd, SHUT_RDWR);
        l->shut = true;
    }
    changed_.notify_all();
}

size_t fake_qtp_device::links_held() {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (link* l : links_) n += l->test_peer;
    return n;
}

void fake_qtp_device::set_clock_us(uint64_t microseconds) {
    std::lock_guard<std::mutex> guard(clock_lock_);
    clock_us_ = microseconds;
    clock_set_at_us_ = fake_qtp_monotonic_us();
}

void fake_qtp_device::set_clock_rate(double rate) {
    std::lock_guard<std::mutex> guard(clock_lock_);
    const int64_t now = fake_qtp_monotonic_us();
    clock_us_ += static_cast<uint64_t>(std::llround(static_cast<double>(now - clock_set_at_us_) * clock_rate_));
    clock_set_at_us_ = now;
    clock_rate_ = rate;
}

uint64_t fake_qtp_device::clock_now_us() {
    std::lock_guard<std::mutex> guard(clock_lock_);
    const int64_t elapsed = fake_qtp_monotonic_us() - clock_set_at_us_;
    return clock_us_ + static_cast<uint64_t>(std::llround(static_cast<double>(elapsed) * clock_rate_));
}

int64_t fake_qtp_device::host_time_at_clock(uint64_t device_us) {
    std::lock_guard<std::mutex> guard(clock_lock_);
    if (clock_rate_ == 0.0) return clock_set_at_us_;
    const double since = static_cast<double>(static_cast<int64_t>(device_us - clock_us_));
    return clock_set_at_us_ + std::llround(since / clock_rate_);
}

void fake_qtp_device::push_timesync_script(const fake_timesync_script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    timesync_scripts_.push_back(script);
}

void fake_qtp_device::clear_timesync_scripts() {
    std::lock_guard<std::mutex> guard(lock_);
    timesync_scripts_.clear();
}

size_t fake_qtp_device::timesync_queries() {
    std::lock_guard<std::mutex> guard(lock_);
    return timesync_queries_;
}

size_t fake_qtp_device::accepted_timesync_links() {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_timesync_;
}

void fake_qtp_device::close_link(link& l) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    l.out.clear();
    l.out_at = 0;
    forget_subscriber(l);
    stream_wake_.notify_all();
    changed_.notify_all();
}

void fake_qtp_device::remove_ended_links() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = links_.begin(); it != links_.end();) {
        link* l = *it;
        if (l->shut) close_link(*l);
        if (l->fd >= 0) {
            ++it;
            continue;
        }
        for (auto p = pending_.begin(); p != pending_.end();) {
            if ((*p)->to == l) {
                delete *p;
                p = pending_.erase(p);
            } else {
                ++p;
            }
        }
        delete l;
        it = links_.erase(it);
    }
}

namespace {

// The parent of a process, from its stat line; 0 when it is gone.
pid_t parent_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return 0;
    char line[1024];
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The name in parentheses may hold blanks and parentheses of its own.
    const char* end_of_name = read ? std::strrchr(line, ')') : nullptr;
    int parent = 0;
    if (end_of_name == nullptr || std::sscanf(end_of_name + 1, " %*c %d", &parent) != 1) return 0;
    return static_cast<pid_t>(parent);
}

}  // namespace

bool fake_qtp_device::is_test_peer(pid_t pid) const {
    if (options_.any_process) return true;
    // The device's own process may be the first of its namespace (pid 1, a
    // container's entry point): it is compared before the walk stops there.
    const pid_t self = getpid();
    for (int depth = 0; depth < 64 && pid > 0; ++depth) {
        if (pid == self) return true;
        if (pid == 1) break;
        pid = parent_of(pid);
    }
    return false;
}

// Sockets on 127.0.0.1 carry no peer credentials: the peer is this process's
// when one of its own sockets of the peer's type (a TCP and a UDP port of one
// number are unrelated) has the peer's address. The device's own listeners
// are passed over: another process may bind beside them (a datagram socket
// with SO_REUSEADDR) and send from their port.
bool fake_qtp_device::is_test_peer(const sockaddr_in& peer, int type) const {
    if (options_.any_process) return true;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == tcp_listener_ || fd == udp_socket_) continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int local_type = 0;
        socklen_t type_length = sizeof local_type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            local.sin_port != peer.sin_port ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &local_type, &type_length) != 0 || local_type != type)
            continue;
        if (local.sin_addr.s_addr == peer.sin_addr.s_addr || local.sin_addr.s_addr == htonl(INADDR_ANY)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

void fake_qtp_device::run() {
    while (running_) {
        std::vector<pollfd> fds;
        std::vector<link*> polled;
        for (int fd : {local_listener_, tcp_listener_, udp_socket_})
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (link* l : links_) {
                if (l->fd < 0 || l->shut) continue;
                const int events = (l->reading ? POLLIN : 0) | (l->out_at < l->out.size() ? POLLOUT : 0);
                if (events == 0) continue;
                fds.push_back({l->fd, static_cast<short>(events), 0});
                polled.push_back(l);
            }
        }
        poll(fds.data(), fds.size(), 5);
        size_t at = 0;
        if (local_listener_ >= 0 && (fds[at++].revents & POLLIN)) accept_on(local_listener_, LINK_UNKNOWN);
        if (tcp_listener_ >= 0 && (fds[at++].revents & POLLIN)) accept_on(tcp_listener_, LINK_MAIN);
        if (udp_socket_ >= 0 && (fds[at++].revents & POLLIN)) receive_datagram();
        for (size_t i = 0; i < polled.size(); ++i) {
            const pollfd& polled_fd = fds[at + i];
            if ((polled_fd.events & POLLIN) && (polled_fd.revents & (POLLIN | POLLHUP | POLLERR)))
                read_link(*polled[i]);
            if (polled_fd.revents & (POLLOUT | POLLHUP | POLLERR)) {
                std::lock_guard<std::mutex> guard(lock_);
                flush(*polled[i]);
            }
        }
        write_due_replies();
        remove_ended_links();
    }
}

// Each due reply makes its next write; one with more writes waits for the
// next one's gap. A main link's replies go out in the order they were made:
// one that waits, is held or is written in pieces keeps the later ones
// behind it, and with them the packets sent on the link meanwhile (send). A
// time-sync answer is one record in one write, and a late one is overtaken
// by the next, as the tests of late clock answers want. A write only queues:
// none waits for a peer.
void fake_qtp_device::write_due_replies() {
    std::lock_guard<std::mutex> guard(lock_);
    std::set<const link*> waiting;  // main links with a reply not yet written whole
    // By index: a stranger's next request, taken below, adds its reply at
    // the end, due at once, to be written in this same pass.
    for (size_t i = 0; i < pending_.size();) {
        pending_reply& p = *pending_[i];
        const auto now = clock_type::now();
        const bool in_order = p.to != nullptr && p.to->kind == LINK_MAIN;
        if ((in_order && waiting.count(p.to) != 0) || p.held || p.due > now) {
            if (in_order) waiting.insert(p.to);
            ++i;
            continue;
        }
        const fake_bytes& bytes = p.writes[p.next].first;
        if (p.to == nullptr) {
            sendto(udp_socket_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&p.sender),
                   sizeof p.sender);
        } else {
            write_to(*p.to, bytes.data(), bytes.size());
        }
        if (++p.next < p.writes.size()) {
            p.due = now + std::chrono::milliseconds(p.writes[p.next].second);
            if (in_order) waiting.insert(p.to);
            ++i;
            continue;
        }
        link* to = p.to;
        delete &p;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        if (to != nullptr && !to->test_peer) take_requests(*to);
    }
}

// Takes a few of the connections waiting each round, and ends a
// stranger's at once while the device holds kStrangerLinks of them: a
// process connecting in a loop costs the device neither its descriptors nor
// its rounds.
void fake_qtp_device::accept_on(int listener, int kind) {
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        bool test_peer = false;
        if (listener == local_listener_) {
            ucred peer{};
            socklen_t length = sizeof peer;
            test_peer = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && is_test_peer(peer.pid);
        } else {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            test_peer = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                        is_test_peer(peer, SOCK_STREAM);
        }
        std::lock_guard<std::mutex> guard(lock_);
        const auto strangers = std::count_if(links_.begin(), links_.end(), [](const link* h) { return !h->test_peer; });
        if (!test_peer && static_cast<size_t>(strangers) >= kStrangerLinks) {
            close(fd);
            continue;
        }
        auto* l = new link{fd, kind, -1, test_peer};
        if (kind == LINK_MAIN && test_peer) l->index = static_cast<int>(accepted_main_++);
        links_.push_back(l);
        changed_.notify_all();
    }
}

void fake_qtp_device::receive_datagram() {
    uint8_t query[64];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t n = recvfrom(udp_socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n != kTimesyncSize) return;
    bool test_peer = is_test_peer(sender, SOCK_DGRAM);
    std::lock_guard<std::mutex> guard(lock_);
    handle_timesync(nullptr, sender, test_peer, query);
}

void fake_qtp_device::read_link(link& l) {
    uint8_t chunk[65536];
    ssize_t n = recv(l.fd, chunk, sizeof chunk, 0);
    std::lock_guard<std::mutex> guard(lock_);
    if (n <= 0) {
        close_link(l);
        return;
    }
    if (l.shut) return;  // ended by the test: nothing more is taken from it
    l.buffer.insert(l.buffer.end(), chunk, chunk + n);
    if (l.kind == LINK_UNKNOWN) {
        // The local-socket handshake: one byte naming the link's purpose.
        l.kind = l.buffer[0];
        l.buffer.erase(l.buffer.begin());
        if (l.kind != LINK_MAIN && l.kind != LINK_TIMESYNC) {
            close_link(l);
            return;
        }
        if (l.test_peer) {
            if (l.kind == LINK_MAIN) l.index = static_cast<int>(accepted_main_++);
            if (l.kind == LINK_TIMESYNC) ++accepted_timesync_;
        }
        changed_.notify_all();
    }
    take_requests(l);
}

// A stranger's requests are taken one at a time, the next once the last
// one's reply is written, and none once its link is ended: a peer that
// sends without reading costs one reply, not one for each request it sent.
void fake_qtp_device::take_requests(link& l) {
    while (l.fd >= 0 && l.reading && (l.test_peer || (!l.shut && !owes_replies(l)))) {
        if (l.kind == LINK_MAIN && l.buffer.size() >= kHeaderSize) {
            uint32_t length = get_be32(&l.buffer[20]);
            if (!l.test_peer && length > kStrangerRequestBytes) {
                close_link(l);
                return;
            }
            if (l.buffer.size() < kHeaderSize + size_t{length}) break;
            uint32_t id = get_be32(&l.buffer[4]);
            uint32_t op = get_be32(&l.buffer[12]);
            fake_bytes payload(l.buffer.begin() + kHeaderSize,
                               l.buffer.begin() + kHeaderSize + length);
            l.buffer.erase(l.buffer.begin(), l.buffer.begin() + kHeaderSize + length);
            handle_request(l, id, op, std::move(payload));
        } else if (l.kind == LINK_TIMESYNC && l.buffer.size() >= kTimesyncSize) {
            fake_bytes query(l.buffer.begin(), l.buffer.begin() + kTimesyncSize);
            l.buffer.erase(l.buffer.begin(), l.buffer.begin() + kTimesyncSize);
            handle_timesync(&l, sockaddr_in{}, l.test_peer, query.data());
        } else {
            break;
        }
    }
}

fake_bytes fake_qtp_device::model_fields(uint32_t op_code, const fake_bytes& payload,
                                         fake_qtp_script* script) {
    if (op_code == FAKE_QTP_OP_UPGRADE_CHANNEL_PROTOCOL) return fake_qtp_fields{}.u32(options_.version).bytes;
    if (auto answer = answers_.find(op_code); answer != answers_.end()) return answer->second;
    fake_bytes fields;
    if (!device_model_answer(op_code, payload, &fields, script)) fields = model_answer(op_code, payload);
    return fields;
}

// Another process's request: what the model answers as it stands. It may
// read the model but not change it: a write is refused as one the device
// does not allow, so that nothing need be worked out on copies of a model
// that may hold megabytes (a calibration blob).
void fake_qtp_device::answer_plainly(link& l, uint32_t transaction_id, uint32_t op_code,
                                     const fake_bytes& payload) {
    fake_qtp_script script;
    fake_bytes fields;
    if (std::find(std::begin(kModelWrites), std::end(kModelWrites), op_code) != std::end(kModelWrites)) {
        script.protocol_error = kNotAllowed;
    } else {
        fields = model_fields(op_code, payload, &script);
    }
    fake_bytes reply =
        fake_qtp_packet(FAKE_QTP_KIND_RESPONSE, transaction_id, op_code, fields, script.protocol_error);
    pending_.push_back(new pending_reply{&l, {}, clock_type::now(), false, {{std::move(reply), 0}}});
}

void fake_qtp_device::handle_request(link& l, uint32_t transaction_id, uint32_t op_code,
                                     fake_bytes payload) {
    if (!l.test_peer) {
        answer_plainly(l, transaction_id, op_code, payload);
        return;
    }
    requests_.push_back({l.index, transaction_id, op_code, std::move(payload)});
    changed_.notify_all();

    fake_qtp_script script;
    auto found = scripts_.find(op_code);
    if (found != scripts_.end() && found->second.skip == 0 && found->second.for_ms > 0) {
        // Timed from the device's own handling of the first request it
        // serves: every later request of the peer's comes after that.
        const auto now = clock_type::now();
        const auto began = script_began_.emplace(op_code, now).first->second;
        if (now - began >= std::chrono::milliseconds(found->second.for_ms)) {
            scripts_.erase(found);
            script_began_.erase(op_code);
            found = scripts_.end();
        }
    }
    if (found != scripts_.end() && found->second.skip > 0) {
        --found->second.skip;
    } else if (found != scripts_.end()) {
        script = found->second;
        if (found->second.times > 0 && --found->second.times == 0) {
            scripts_.erase(found);
            script_began_.erase(op_code);
        }
    }
    if (script.stop_reading) {
        l.reading = false;
        return;
    }
    if (script.close) {
        close_link(l);
        return;
    }
    if (script.never) return;

    fake_bytes fields = script.wrong_fields ? script.fields
                                            : model_fields(op_code, requests_.back().payload, &script);
    if (auto behind = changes_behind_answers_.find(op_code); behind != changes_behind_answers_.end()) {
        for (fake_bytes& note : behind->second(device_)) script.after.push_back(std::move(note));
        changes_behind_answers_.erase(behind);
    }
    // A subscription the device refuses, by a script's status, changes no stream.
    if (script.protocol_error == 0) note_stream_request(l, op_code, requests_.back().payload);
    uint32_t reply_op = script.reply_op != 0 ? script.reply_op : op_code;
    fake_bytes reply =
        fake_qtp_packet(FAKE_QTP_KIND_RESPONSE, transaction_id, reply_op, fields, script.protocol_error);

    std::vector<fake_bytes> sequence;
    if (script.late_previous)
        sequence.push_back(fake_qtp_packet(FAKE_QTP_KIND_RESPONSE, transaction_id - 1, reply_op,
                                           fields, script.protocol_error));
    for (const fake_bytes& b : script.before) sequence.push_back(b);
    sequence.push_back(reply);
    if (script.twice) sequence.push_back(reply);
    for (const fake_bytes& b : script.after) sequence.push_back(b);

    auto* pending = new pending_reply{&l, {}, clock_type::now() + std::chrono::milliseconds(script.delay_ms),
                                      script.hold, {}};
    if (script.separate_writes) {
        for (size_t i = 0; i < sequence.size(); ++i)
            pending->writes.emplace_back(sequence[i], i == 0 ? 0 : script.gap_ms);
    } else {
        fake_bytes all;
        for (const fake_bytes& b : sequence) all.insert(all.end(), b.begin(), b.end());
        if (script.split == 0) {
            pending->writes.emplace_back(std::move(all), 0);
        } else {
            for (size_t at = 0; at < all.size(); at += script.split) {
                size_t end = std::min(all.size(), at + script.split);
                pending->writes.emplace_back(fake_bytes(all.begin() + at, all.begin() + end),
                                             at == 0 ? 0 : kSplitGapMs);
            }
        }
    }
    pending_.push_back(pending);
}

fake_bytes fake_qtp_device::model_answer(uint32_t op_code, const fake_bytes& payload) {
    fake_qtp_fields f;
    switch (op_code) {
        case FAKE_QTP_OP_UNIT_INFORMATION:
            f.str(identity_.serial_number).str(identity_.model).str(identity_.generation)
                .str(identity_.firmware_version);
            break;
        case FAKE_QTP_OP_ENUMERATE_STREAM_TYPES:
            f.list(static_cast<uint32_t>(stream_types_.size()), 5001);
            for (const fake_qtp_stream_type& t : stream_types_)
                f.stream_type(t.stream_id, t.name, t.description, t.value);
            break;
        case FAKE_QTP_OP_ENUMERATE_COLUMNS: {
            // The request: status word, then one unsigned field with the stream id.
            uint32_t stream_id = payload.size() >= 11 && payload[2] == 2 ? get_be32(&payload[7]) : 0;
            std::vector<fake_qtp_column> listed;
            if (auto found = columns_.find(stream_id); found != columns_.end()) {
                for (const fake_qtp_column& c : found->second) {
                    bool hidden = stream_id == FAKE_QTP_STREAM_GAZE && !eye_openness_columns_ &&
                                  is_eye_openness_column(c.column_id);
                    if (!hidden) listed.push_back(c);
                }
            }
            f.list(static_cast<uint32_t>(listed.size()), 5000);
            for (const fake_qtp_column& c : listed)
                f.stream_column(c.column_id, c.name, c.description, c.value_1, c.value_2);
            break;
        }
        default: settings_answer(op_code, payload, &f); break;
    }
    return f.bytes;
}

void fake_qtp_device::handle_timesync(link* l, const sockaddr_in& sender, bool test_peer,
                                      const uint8_t* query) {
    uint32_t id;
    std::memcpy(&id, query + 4, 4);
    const uint64_t clock = clock_now_us();
    uint32_t seconds = static_cast<uint32_t>(clock / 1'000'000);
    uint32_t micros = static_cast<uint32_t>(clock % 1'000'000);
    fake_bytes answer = fake_qtp_timesync_record(1, id, seconds, micros);
    int delay_ms = 0;
    if (test_peer) {
        ++timesync_queries_;
        changed_.notify_all();
        fake_timesync_script script;
        if (!timesync_scripts_.empty()) {
            script = timesync_scripts_.front();
            if (--timesync_scripts_.front().count <= 0) timesync_scripts_.erase(timesync_scripts_.begin());
        }
        switch (script.action) {
            case fake_timesync_action::reply: break;
            case fake_timesync_action::ignore: return;
            case fake_timesync_action::short_reply: answer.resize(kTimesyncSize - 1); break;
            case fake_timesync_action::wrong_id:
                answer = fake_qtp_timesync_record(1, id + 1, seconds, micros);
                break;
            case fake_timesync_action::stale_id:
                answer = fake_qtp_timesync_record(1, id - 1, seconds, micros);
                break;
            case fake_timesync_action::kind_version:
                answer = fake_qtp_timesync_record(2, id, seconds, micros);
                break;
            case fake_timesync_action::late: delay_ms = script.delay_ms; break;
            case fake_timesync_action::two_in_one: {
                fake_bytes second = answer;
                answer.insert(answer.end(), second.begin(), second.end());
                break;
            }
            case fake_timesync_action::close:
                // A datagram's sender has no link to close.
                if (l != nullptr) close_link(*l);
                return;
        }
    }
    pending_.push_back(new pending_reply{l, sender, clock_type::now() + std::chrono::milliseconds(delay_ms),
                                         false, {{answer, 0}}});
}

bool fake_qtp_device_process::start(const char* program, const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = test_child_start(program, argv.data(), {-1, out[1], false});
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    url.clear();
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') url += c;
    close(out[0]);
    return !url.empty();
}

// The prober's process reports to the child that started it whether python3
// was found: the report pipe closes on the exec, or carries a byte when the
// exec failed. The child hands the test the prober's pid, or -1.
bool fake_qtp_foreign_probe::start(const char* script) {
    pid = -1;
    if (access(script, R_OK) != 0) return false;
    int found[2];
    if (pipe2(found, O_CLOEXEC) != 0) return false;
    const std::string owner = std::to_string(getpid());
    const pid_t middle = fork();
    if (middle == 0) {
        pid_t probe = -1;
        int exec_failed[2];
        if (pipe2(exec_failed, O_CLOEXEC) == 0) probe = fork();
        if (probe == 0) {
            execlp("python3", "python3", script, "--until-pid", owner.c_str(), static_cast<char*>(nullptr));
            (void)!write(exec_failed[1], "x", 1);
            _exit(127);
        }
        if (probe > 0) {
            close(exec_failed[1]);
            char byte;
            if (read(exec_failed[0], &byte, 1) != 0) probe = -1;
        }
        (void)!write(found[1], &probe, sizeof probe);
        _exit(0);
    }
    close(found[1]);
    if (middle > 0) waitpid(middle, nullptr, 0);
    pid_t probe = -1;
    if (middle < 0 || read(found[0], &probe, sizeof probe) != static_cast<ssize_t>(sizeof probe)) probe = -1;
    close(found[0]);
    pid = probe;
    return pid > 0;
}

const char* fake_qtp_no_strangers() {
    return getpid() == 1 ? "the first process of a pid namespace adopts every orphan, so no process it starts "
                           "can be a stranger to its devices"
                         : nullptr;
}

void fake_qtp_foreign_probe::stop() {
    if (pid > 0) kill(pid, SIGTERM);
    pid = -1;
}

int fake_qtp_device_process::stop() {
    if (pid < 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
