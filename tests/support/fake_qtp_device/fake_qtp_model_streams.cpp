// The fake device's streams: which run, the rows each sends and a writer
// thread that sends them; and notifications on demand.
#include <algorithm>
#include <map>
#include <vector>

#include "fake_qtp_device.h"

namespace {

// Burst rows are made in batches of about this many bytes; a link takes
// rows while it has less than kQueuedBytes unwritten: enough for its socket
// to be refilled whole each time its reader makes room.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kQueuedBytes = 16 * kBatchBytes;
// A paced stream whose writer fell further behind makes only the rows of this
// many periods.
constexpr int kMostPeriodsBehind = 1000;
// A round of the writer makes paced rows for about this long at most (one row
// of each stream that has one due, at least).
constexpr auto kRoundTime = std::chrono::milliseconds(1);

// How each column travels: the forms the parser reads for its stream.
enum form { S64, U32, S32, F16, P3, P3F, P2, BLOB, REGIONS, LEDS };

struct column {
    uint32_t id;
    form how;
};

struct stream_table {
    uint32_t stream_id;
    std::vector<column> columns;
};

const std::vector<stream_table>& stream_tables() {
    static const std::vector<stream_table> tables = {
        {1281, {{1, S64}, {2, U32}, {3, U32}, {4, U32}, {5, BLOB}}},
        {1282, {{1, S64}, {2, U32}, {3, U32}, {4, U32}, {5, BLOB}, {6, S32}}},
        {1284, {{1, S64}, {2, S32}}},
        {1285, {{1, S64},  {2, P3F},  {3, U32},  {4, P3F},  {5, U32},  {6, F16},  {7, F16},
                {8, P3F},  {9, U32},  {10, P3F}, {11, U32}, {12, F16}, {13, F16}, {14, U32},
                {15, U32}, {16, P2},  {17, P2},  {18, P3F}, {19, U32}, {20, P3F}, {21, U32}}},
        {6000, {{1, BLOB}}},
        {1286, {{1, S64}, {2, U32}, {3, U32}, {4, U32}, {5, U32}, {6, U32}, {7, BLOB}}},
        {1287, {{1, S64}, {2, U32}, {3, U32}}},
        {1288, {{1, S64},  {2, U32},     {3, U32},  {4, U32},  {5, U32},  {6, U32},
                {7, U32},  {8, REGIONS}, {9, U32},  {10, U32}, {11, U32}, {12, U32},
                {13, U32}, {14, LEDS},   {15, BLOB}}},
    };
    return tables;
}

uint32_t stream_id_of_request(const fake_bytes& payload) {
    // The request: status word, then one unsigned field with the stream id.
    if (payload.size() < 11 || payload[2] != 2) return 0;
    return uint32_t{payload[7]} << 24 | uint32_t{payload[8]} << 16 | uint32_t{payload[9]} << 8 |
           payload[10];
}

}  // namespace

fake_bytes fake_qtp_stream_row(uint32_t stream_id, int64_t timestamp_us, uint32_t seed,
                               size_t blob_size) {
    if (stream_id == FAKE_QTP_STREAM_GAZE) return fake_qtp_gaze_row(timestamp_us, seed);
    const stream_table* table = nullptr;
    for (const stream_table& t : stream_tables())
        if (t.stream_id == stream_id) table = &t;
    if (table == nullptr) return {};
    fake_qtp_fields f;
    f.row(static_cast<uint32_t>(table->columns.size()));
    for (const column& c : table->columns) {
        f.column(c.id);
        uint32_t v = seed + c.id;  // whole numbers: exact in every fixed-point form
        switch (c.how) {
            case S64: f.s64(timestamp_us); break;
            case U32: f.u32(v); break;
            case S32: f.s32(static_cast<int32_t>(v)); break;
            case F16: f.f16(v << 16); break;
            case P3: f.point3d(uint64_t{v} << 42, uint64_t{v + 1} << 42, uint64_t{v + 2} << 42); break;
            case P3F: f.prolog(8002, 3).f16(v << 16).f16((v + 1) << 16).f16((v + 2) << 16); break;
            case P2: f.point2d(uint64_t{v} << 42, uint64_t{v + 1} << 42); break;
            case BLOB: {
                fake_bytes bytes(blob_size);
                for (size_t i = 0; i < blob_size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
                f.blob(bytes);
                break;
            }
            case REGIONS:
                f.list(2, 13000);
                for (uint32_t i = 0; i < 2; ++i) {
                    f.prolog(13000, 9).u32(v + i).f16((v + i) << 16).f16((v + i + 1) << 16);
                    for (uint32_t k = 0; k < 6; ++k) f.u32(v + i + k);
                }
                break;
            case LEDS:
                f.list(2, 12000);
                for (uint32_t i = 0; i < 2; ++i)
                    f.prolog(12000, 4).u32(v + i).u32(v + i + 1).u32(v + i + 2).f16((v + i) << 16);
                break;
        }
    }
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, stream_id, f.bytes);
}

fake_bytes fake_qtp_eye_image_row(int64_t timestamp_us, uint64_t index, uint32_t width, uint32_t height) {
    fake_bytes pixels(size_t{width} * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % width + i / width + index);
    fake_qtp_fields f;
    f.row(7).column(1).s64(timestamp_us);
    const uint32_t header[] = {8, width, height, 0, 0};  // bits, width, height, full frame, camera
    for (uint32_t k = 0; k < 5; ++k) f.column(k + 2).u32(header[k]);
    f.column(7).blob(pixels);
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE, f.bytes);
}

void fake_qtp_device::set_stream_rows(uint32_t stream_id, row_maker maker) {
    std::lock_guard<std::mutex> guard(lock_);
    streams_[stream_id].maker = std::move(maker);
}

void fake_qtp_device::set_stream_rate(uint32_t stream_id, int rows_per_second) {
    std::lock_guard<std::mutex> guard(lock_);
    stream_model& s = streams_[stream_id];
    s.rate = std::max(0, rows_per_second);
    s.next_due = std::chrono::steady_clock::now();
    wake_stream_writer();
}

void fake_qtp_device::set_stream_clock(int64_t first_us, int64_t step_us) {
    std::lock_guard<std::mutex> guard(lock_);
    stream_first_us_ = first_us;
    stream_step_us_ = step_us;
}

void fake_qtp_device::send_stream_burst(uint32_t stream_id, size_t rows) {
    std::lock_guard<std::mutex> guard(lock_);
    streams_[stream_id].burst += rows;
    wake_stream_writer();
}

bool fake_qtp_device::stream_running(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = streams_.find(stream_id);
    return found != streams_.end() && found->second.running;
}

bool fake_qtp_device::wait_for_stream(uint32_t stream_id, bool running,
                                      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return streams_[stream_id].running == running; });
}

bool fake_qtp_device::wait_for_rows_written(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        return most_queued() == 0 &&
               std::all_of(streams_.begin(), streams_.end(), [](const auto& s) { return s.second.burst == 0; });
    });
}

uint64_t fake_qtp_device::rows_written(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(lock_);
    return streams_[stream_id].written;
}

void fake_qtp_device::send_notification(uint32_t op_code, const fake_bytes& fields) {
    send(fake_qtp_packet(FAKE_QTP_KIND_NOTIFICATION, 0, op_code, fields));
}

// Called with the lock held, for every request of a main link.
void fake_qtp_device::note_stream_request(const link& l, uint32_t op_code, const fake_bytes& payload) {
    if (op_code != FAKE_QTP_OP_STREAM_SUBSCRIBE && op_code != FAKE_QTP_OP_STREAM_UNSUBSCRIBE) return;
    uint32_t stream_id = stream_id_of_request(payload);
    if (stream_id == 0) return;
    stream_model& s = streams_[stream_id];
    if (op_code == FAKE_QTP_OP_STREAM_SUBSCRIBE) {
        s.subscribers.insert(&l);
    } else {
        s.subscribers.erase(&l);
    }
    if (s.running != !s.subscribers.empty()) {
        s.running = !s.subscribers.empty();
        s.next_due = std::chrono::steady_clock::now();
        changed_.notify_all();
        wake_stream_writer();
    }
}

// Called with the lock held.
void fake_qtp_device::forget_subscriber(const link& l) {
    for (auto& [stream_id, s] : streams_) {
        if (s.subscribers.erase(&l) != 0 && s.subscribers.empty()) {
            s.running = false;
            changed_.notify_all();
        }
    }
}

// Called with the lock held.
void fake_qtp_device::wake_stream_writer() {
    if (!stream_thread_.joinable() && !stopping_) {
        stream_stop_ = false;
        stream_thread_ = std::thread([this] { write_streams(); });
    }
    stream_wake_.notify_all();
}

void fake_qtp_device::stop_streams() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stream_stop_ = true;
        stream_wake_.notify_all();
    }
    if (stream_thread_.joinable()) stream_thread_.join();
}

// Rows are made with the lock held and queued on the links behind what the
// device has queued there, so they never interleave with a reply. A paced
// row goes to the stream's subscribers that have room: one that is not read
// misses rows once its queue is full while the others go on, and rows are
// made only while some subscriber takes them. A burst goes whole to every
// main link, so it waits while any of them is full. Either way a link that
// is not read holds up no caller of the device. A round makes paced rows for
// a short time at most, and the rest wait for the next round with the lock
// let go: a writer that falls behind its rate on a loaded machine has rows
// due on every round, and one that went on at once, or made every row it
// owed in one round, would keep the device thread, and with it every answer
// to a request or a time-sync query, out for as long as it stayed behind.
void fake_qtp_device::write_streams() {
    std::unique_lock<std::mutex> guard(lock_);
    auto has_room = [](const link* l) { return queued(l) < kQueuedBytes; };
    while (!stream_stop_) {
        const std::vector<link*> links = main_links();
        const bool burst_room = std::all_of(links.begin(), links.end(), has_room);
        std::map<link*, fake_bytes> batches;
        size_t burst_bytes = 0;
        auto now = std::chrono::steady_clock::now();
        bool paced = false;
        bool bursting = false;
        for (auto& [stream_id, s] : streams_) {
            auto make = [&, id = stream_id, &st = s](const std::vector<link*>& to) {
                uint64_t index = st.next_index++;
                int64_t stamp = stream_first_us_ + static_cast<int64_t>(index) * stream_step_us_;
                fake_bytes row = st.maker ? st.maker(index, stamp)
                                          : fake_qtp_stream_row(id, stamp, static_cast<uint32_t>(index));
                for (link* l : to) batches[l].insert(batches[l].end(), row.begin(), row.end());
                ++st.written;
                return row.size();
            };
            while (burst_room && s.burst > 0 && burst_bytes < kBatchBytes) {
                burst_bytes += make(links);
                --s.burst;
            }
            bursting = bursting || (burst_room && s.burst > 0);
            if (s.running && s.rate > 0) {
                paced = true;
                std::vector<link*> takers;
                for (link* l : links)
                    if (s.subscribers.count(l) != 0 && has_room(l)) takers.push_back(l);
                const auto period = std::chrono::nanoseconds(1'000'000'000 / s.rate);
                // A writer that fell far behind does not catch up in a flood.
                if (s.next_due + kMostPeriodsBehind * period < now) s.next_due = now - kMostPeriodsBehind * period;
                while (!takers.empty() && s.next_due <= now) {
                    make(takers);
                    s.next_due += period;
                    if (std::chrono::steady_clock::now() >= now + kRoundTime) break;
                }
                // With every subscriber full, or none, the rows due are missed.
                if (takers.empty() && s.next_due <= now) s.next_due = now + period;
            }
        }
        for (auto& [l, bytes] : batches) write_to(*l, bytes.data(), bytes.size());
        changed_.notify_all();
        if (bursting) continue;
        stream_wake_.wait_for(guard, paced ? std::chrono::milliseconds(1)
                                           : std::chrono::milliseconds(100));
    }
}
