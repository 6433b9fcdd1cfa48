// Subscriptions against the scripted service: what its pushes reach, read in
// whatever pieces they arrive, over a serialising and an embedded link; the
// subscription wait object between threads; records given back at reconnect
// and destroy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "client_fixture.h"
#include "prp_wire.h"
#include "transport.h"

namespace {

using namespace std::chrono_literals;

void drop_line(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

fake_prp_bytes encoded(const prp_message_t& m) {
    fake_prp_bytes out(1 << 16);
    size_t written = 0;
    EXPECT_EQ(prp_serialize(&m, out.size(), out.data(), &written, logging_setup{drop_line, nullptr, "test", nullptr}),
              PRP_ERROR_NO_ERROR);
    out.resize(written);
    return out;
}

// Each message a callback is handed, encoded again while it is valid: equal
// bytes show that the callback got the right member, blobs included.
struct received {
    std::mutex lock;
    std::vector<fake_prp_bytes> messages;
    std::vector<uint64_t> gaze_stamps;  // as decoded here, not encoded again
    std::atomic<size_t> count{0};
    std::function<void()> during_callback;

    void add(const prp_message_t& m) {
        {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(encoded(m));
        }
        ++count;
        if (during_callback) during_callback();
    }
    static void on_stream(prp_stream_enum_t stream, const prp_stream_union_t* data, void* self) {
        auto* r = static_cast<received*>(self);
        if (stream == PRP_STREAM_ENUM_GAZE_POINT) {
            std::lock_guard<std::mutex> guard(r->lock);
            r->gaze_stamps.push_back(data->gaze_point.timestamp_us);
        }
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        m.payload.stream_package.stream = stream;
        m.payload.stream_package.data = *data;
        r->add(m);
    }
    static void on_compound(prp_compound_stream_enum_t stream, const prp_compound_stream_union_t* data, void* self) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
        m.payload.compound_stream_package.stream = stream;
        m.payload.compound_stream_package.data = *data;
        static_cast<received*>(self)->add(m);
    }
    static void on_notification(const prp_property_notification_t* notification, void* self) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
        m.payload.property_notification = *notification;
        static_cast<received*>(self)->add(m);
    }
};

size_t lines_with(recording_log& log, const std::string& text) {
    size_t n = 0;
    for (const recorded_log_line& line : log.snapshot()) n += line.message.find(text) != std::string::npos;
    return n;
}


struct subscriber {
    std::unique_ptr<client_setup> s;
    received got;

    bool start(const std::string& url, service_run run, bool with_notifications = true) {
        s = std::make_unique<client_setup>(url, run);
        s->callbacks.on_stream = received::on_stream;
        s->callbacks.on_stream_user = &got;
        s->callbacks.on_compound_stream = received::on_compound;
        s->callbacks.on_compound_stream_user = &got;
        if (with_notifications) {
            s->callbacks.on_notification = received::on_notification;
            s->callbacks.on_notification_user = &got;
        }
        return s->started && s->create() == PRP_ERROR_ENUM_NO_ERROR;
    }
    fake_prp_service& service() { return *s->service; }
    prp_client_t* client() { return s->client; }
    // The bytes as they are, in pieces of at most 16 KiB: pumped, each pass
    // reads the piece its pump wrote, so no write waits on a full socket.
    void push_bytes(const fake_prp_bytes& bytes) {
        fake_prp_push push;
        push.raw = bytes;
        for (size_t cut = 16384; cut < bytes.size(); cut += 16384) push.cuts.push_back(cut);
        service().push(push);
    }

    // One pass of the owner's pump: the service's turn when it is pumped,
    // then acquire, wait, release, process.
    prp_error_enum_t pass(uint64_t wait_us = 20'000) {
        if (s->pumped) service().pump();
        if (transport_wait_object_t* wo = prp_client_acquire_wait_object(client())) {
            transport_wait(&wo, 1, wait_us, nullptr);
            prp_client_release_wait_object(client());
        }
        return prp_client_process_subscriptions(client());
    }
    bool pump_until(size_t count) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (got.count < count && std::chrono::steady_clock::now() < end) {
            if (pass() != PRP_ERROR_ENUM_NO_ERROR) return false;
        }
        return got.count >= count;
    }
    // Destroys the client; every record the service handed out must be back.
    void expect_balanced() {
        prp_client_destroy(s->client);
        s->client = nullptr;
        EXPECT_EQ(service().records_released(), service().records_sent());
        EXPECT_EQ(service().bad_releases(), 0u);
    }
};

class Subscriptions : public testing::TestWithParam<link_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(sub.start(GetParam().scheme + fake_prp_unique_name("sub"), GetParam().run));
    }
    void TearDown() override {
        if (sub.s && sub.s->client != nullptr) sub.expect_balanced();
    }
    subscriber sub;
};

TEST_P(Subscriptions, EveryStreamCompoundAndNotificationReachesItsCallback) {
    fake_prp_push push;
    uint32_t seed = 1;
    for (prp_stream_enum_t stream : fake_prp_streams_with_block()) {
        push.messages.push_back(fake_prp_sample_stream(stream, seed++));
    }
    for (prp_compound_stream_enum_t stream : fake_prp_compound_streams_with_block()) {
        push.messages.push_back(fake_prp_sample_compound_stream(stream, seed++));
    }
    for (prp_property_enum_t property : {PRP_PROPERTY_ENUM_DISPLAY_AREA, PRP_PROPERTY_ENUM_DEVICE_NAME,
                                         PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY}) {
        push.messages.push_back(fake_prp_sample_notification(property, seed++));
    }
    ASSERT_GE(push.messages.size(), 25u);
    sub.service().push(push);
    ASSERT_TRUE(sub.pump_until(push.messages.size()));
    std::lock_guard<std::mutex> guard(sub.got.lock);
    ASSERT_EQ(sub.got.messages.size(), push.messages.size());
    for (size_t i = 0; i < push.messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sub.got.messages[i], encoded(push.messages[i]));
    }
}

TEST_P(Subscriptions, ANotificationWithoutItsCallbackIsConsumed) {
    subscriber quiet;
    ASSERT_TRUE(quiet.start(GetParam().scheme + fake_prp_unique_name("quiet"), GetParam().run, false));
    fake_prp_push push;
    push.messages = {fake_prp_sample_notification(PRP_PROPERTY_ENUM_CALIBRATION_ID, 3),
                     fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 4)};
    quiet.service().push(push);
    ASSERT_TRUE(quiet.pump_until(1));
    EXPECT_EQ(quiet.got.messages.front(), encoded(push.messages[1]));
    if (quiet.service().embedded()) {
        EXPECT_EQ(quiet.service().records_released(), quiet.service().records_sent());
    }
    EXPECT_EQ(quiet.client()->subscription_accumulator.used, 0u);
    quiet.expect_balanced();
}

TEST_P(Subscriptions, ManyPackagesAtARate) {
    fake_prp_push push;
    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_ADVANCED_GAZE, 9)};
    push.repeat = 50;
    push.interval_us = 500;
    sub.service().push(push);
    ASSERT_TRUE(sub.pump_until(50));
    EXPECT_EQ(sub.got.count, 50u);
}

INSTANTIATE_TEST_SUITE_P(Links, Subscriptions, testing::ValuesIn(kAllLinks),
                         [](const testing::TestParamInfo<link_case>& info) { return info.param.name; });

// ---- Pieces, pumped so that each piece is a read of its own ----------------

TEST(SerialisedPieces, TwoPackagesAndHalfAThirdThenTheRest) {
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-internal://" + fake_prp_unique_name("half"), service_run::pumped));
    fake_prp_push push;
    for (uint32_t i = 0; i < 3; ++i) push.messages.push_back(fake_prp_sample_stream(PRP_STREAM_ENUM_HEADPOSE, i));
    size_t one = encoded(push.messages[0]).size();
    push.cuts = {2 * one + one / 2};
    sub.service().push(push);
    sub.service().pump();
    ASSERT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(sub.got.count, 2u);
    EXPECT_EQ(sub.client()->subscription_accumulator.used, one / 2);
    sub.service().pump();
    ASSERT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(sub.got.count, 3u);
    EXPECT_EQ(sub.got.messages[2], encoded(push.messages[2]));
    EXPECT_EQ(sub.client()->subscription_accumulator.used, 0u);
}

// The blob of the largest package: zero but for the first byte of each 4 KiB
// page, which holds the page's number, and a last byte of 0xEE.
constexpr size_t kLargestBlob = PRP_MAX_MESSAGE_SIZE - 64;

bool is_largest_blob(const uint8_t* data, uint64_t size) {
    static const uint8_t zeros[4096] = {};
    if (size != kLargestBlob || data[size - 1] != 0xEE) return false;
    for (size_t page = 0; page < size; page += sizeof zeros) {
        size_t n = std::min<size_t>(sizeof zeros, size - page) - 1;
        if (page + 1 + n == size) --n;  // the 0xEE
        if (data[page] != static_cast<uint8_t>(page >> 12) || std::memcmp(data + page + 1, zeros, n) != 0) {
            return false;
        }
    }
    return true;
}

// Streams as they reach the callback; a custom stream's bytes are checked
// while they are valid.
struct custom_sink {
    std::vector<prp_stream_enum_t> streams;
    bool largest_as_sent = false;

    static void on_stream(prp_stream_enum_t stream, const prp_stream_union_t* data, void* self) {
        auto* sink = static_cast<custom_sink*>(self);
        sink->streams.push_back(stream);
        if (stream != PRP_STREAM_ENUM_CUSTOM) return;
        sink->largest_as_sent = data->custom.custom_stream_id == 9 &&
                                is_largest_blob(static_cast<const uint8_t*>(data->custom.data), data->custom.data_size);
    }
};

// A package of the largest size whose last bytes arrive in one read with the
// whole of the next package behind them.
TEST(SerialisedPieces, TheLargestPackageWithMoreBehindItInOneRead) {
    client_setup s("qarel-prp://" + fake_prp_unique_name("largest"), service_run::thread);
    ASSERT_TRUE(s.started);
    custom_sink sink;
    s.callbacks.on_stream = custom_sink::on_stream;
    s.callbacks.on_stream_user = &sink;
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);

    // A small package first, so that the largest does not end where a run of
    // whole 4 KiB reads would; then the largest, written out by hand: frame
    // header; header block, operation block and custom stream block, each
    // with its link slot; the blob; the terminator.
    fake_prp_bytes first = encoded(fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1));
    fake_prp_bytes last = encoded(fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 3));
    fake_prp_push push;
    push.raw.reserve(first.size() + PRP_MAX_MESSAGE_SIZE + last.size());
    push.raw.assign(first.begin(), first.end());
    push.cuts = {first.size() + PRP_MAX_MESSAGE_SIZE - 100};
    const uint32_t n = PRP_MAX_MESSAGE_SIZE - 12;
    const uint32_t blob = kLargestBlob;
    const uint32_t head[] = {PRP_MAGIC, n, n ^ PRP_MAGIC, 12, 2, 1, 4, 8, 1, 4, 16, 9, blob, 4, 4 + blob};
    const auto* head_bytes = reinterpret_cast<const uint8_t*>(head);
    push.raw.insert(push.raw.end(), head_bytes, head_bytes + sizeof head);
    size_t blob_at = push.raw.size();
    push.raw.resize(blob_at + blob + 4);
    for (size_t page = 0; page < blob; page += 4096) push.raw[blob_at + page] = static_cast<uint8_t>(page >> 12);
    push.raw[blob_at + blob - 1] = 0xEE;
    ASSERT_EQ(push.raw.size(), first.size() + PRP_MAX_MESSAGE_SIZE);
    push.raw.insert(push.raw.end(), last.begin(), last.end());
    s.service->push(push);
    push = {};

    // A generous limit, yet below ctest's for the whole test: 64 MiB go
    // through several copies, slow under a thread checker.
    auto end = std::chrono::steady_clock::now() + 100s;
    while (sink.streams.size() < 3 && std::chrono::steady_clock::now() < end) {
        if (transport_wait_object_t* wo = prp_client_acquire_wait_object(s.client)) {
            transport_wait(&wo, 1, 20'000, nullptr);
            prp_client_release_wait_object(s.client);
        }
        ASSERT_EQ(prp_client_process_subscriptions(s.client), PRP_ERROR_ENUM_NO_ERROR);
    }
    EXPECT_EQ(sink.streams, (std::vector<prp_stream_enum_t>{PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_CUSTOM,
                                                            PRP_STREAM_ENUM_GAZE_POINT}));
    EXPECT_TRUE(sink.largest_as_sent);
    EXPECT_EQ(s.client->subscription_accumulator.used, 0u);
}

// A gaze point package written out word by word: the header block, the
// stream block (gaze point, 3), the row (time stamp, high word first, valid,
// x, y).
fake_prp_bytes gaze_row(uint32_t id, uint32_t timestamp_us) {
    return prp_wire::frame(
        {12, id, 1, 4, 8, 3, 4, 24, 0, timestamp_us, 1, float_bits(0.5f), float_bits(0.25f), 4, 0});
}

fake_prp_bytes joined(std::initializer_list<fake_prp_bytes> parts) {
    fake_prp_bytes out;
    for (const fake_prp_bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bytes where no frame begins: the stream's framing is lost behind them.
struct broken_framing {
    const char* name;
    fake_prp_bytes bytes;
};

const broken_framing kBrokenFraming[] = {
    {"garbage", fake_prp_bytes(40, 0xA5)},
    {"check_word_wrong", prp_wire::with_header(PRP_MAGIC, 16, 16, 16)},
    {"length_below_a_word", prp_wire::with_header(PRP_MAGIC, 0, PRP_MAGIC, 16)},
    {"length_above_any_message", prp_wire::with_header(PRP_MAGIC, 0x7FFFFFF0u, 0x7FFFFFF0u ^ PRP_MAGIC, 52)},
};

// Bytes that are no frame end the channel: every pass fails, a good row
// behind them included, until a reconnect empties it. A row ahead of them
// is handed on.
TEST(SerialisedPieces, BytesThatAreNoFrameFailEveryPassUntilAReconnect) {
    for (const broken_framing& row : kBrokenFraming) {
        SCOPED_TRACE(row.name);
        subscriber sub;
        ASSERT_TRUE(sub.start("prp-internal://" + fake_prp_unique_name("noframe"), service_run::pumped));
        sub.push_bytes(joined({gaze_row(1, 100), row.bytes}));
        EXPECT_FALSE(sub.pump_until(2));
        EXPECT_EQ(sub.got.gaze_stamps, std::vector<uint64_t>{100});
        EXPECT_GE(lines_with(sub.s->log, "PRP_ERROR_ENUM_INTERNAL (00000001)"), 1u);
        EXPECT_GE(lines_with(sub.s->log, "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"), 1u);
        // Nothing new arrives, and then a good row: the pass fails all the same.
        EXPECT_EQ(sub.pass(), PRP_ERROR_ENUM_CONNECTION_FAILED);
        sub.push_bytes(gaze_row(2, 200));
        EXPECT_EQ(sub.pass(), PRP_ERROR_ENUM_CONNECTION_FAILED);
        EXPECT_EQ(sub.got.count, 1u);

        ASSERT_EQ(prp_client_reconnect(sub.client(), nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(sub.client()->subscription_accumulator.used, 0u);
        sub.push_bytes(gaze_row(2, 200));
        ASSERT_TRUE(sub.pump_until(2));
        EXPECT_EQ(sub.got.gaze_stamps, (std::vector<uint64_t>{100, 200}));
    }
}

// Whole frames, magic, length and check word sound, whose package does not
// decode.
struct unreadable_package {
    const char* name;
    fake_prp_bytes bytes;
};

const unreadable_package kUnreadablePackages[] = {
    {"row_block_too_short", prp_wire::frame({12, 7, 1, 4, 8, 3, 4, 20, 0, 0, 0, 0, 4, 0})},
    {"operation_without_a_layout", prp_wire::frame({12, 7, 12, 4, 8, 8, 4, 0})},
    {"chain_past_the_payload", prp_wire::frame({12, 7, 1, 4, 8, 3, 40, 0})},
    {"payload_of_six_bytes", prp_wire::with_header(PRP_MAGIC, 6, 6 ^ PRP_MAGIC, 6)},
};

// A package that does not decode inside a whole frame is skipped, its frame
// and no more: the rows around it are handed on and every pass answers 0.
// It is said once a connection, however many follow: a service that sends
// nothing else costs neither a line a frame nor memory beyond a read.
TEST(SerialisedPieces, AFrameWhosePackageDoesNotDecodeIsSkippedAndSaidOnceAConnection) {
    constexpr size_t FLOOD = 20'000;
    for (const unreadable_package& row : kUnreadablePackages) {
        SCOPED_TRACE(row.name);
        subscriber sub;
        ASSERT_TRUE(sub.start("prp-internal://" + fake_prp_unique_name("skip"), service_run::pumped));
        fake_prp_bytes bytes = joined({gaze_row(1, 100), row.bytes, gaze_row(2, 200)});
        for (size_t i = 0; i < FLOOD; ++i) bytes.insert(bytes.end(), row.bytes.begin(), row.bytes.end());
        const fake_prp_bytes last = gaze_row(3, 300);
        bytes.insert(bytes.end(), last.begin(), last.end());
        sub.push_bytes(bytes);
        ASSERT_TRUE(sub.pump_until(3));
        EXPECT_EQ(sub.got.gaze_stamps, (std::vector<uint64_t>{100, 200, 300}));
        const std::vector<recorded_log_line> lines = sub.s->log.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOGGING_LEVEL_WARNING);
        EXPECT_NE(lines[0].message.find("skipped"), std::string::npos) << lines[0].message;
        EXPECT_EQ(sub.client()->subscription_accumulator.used, 0u);
        EXPECT_LT(sub.client()->subscription_accumulator.capacity, bytes.size() / 16);
        EXPECT_EQ(prp_client_subscription_consumed(sub.client()), bytes.size());

        // A new connection says it again, once.
        ASSERT_EQ(prp_client_reconnect(sub.client(), nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
        sub.s->log.clear();
        sub.push_bytes(joined({row.bytes, row.bytes, gaze_row(4, 400)}));
        ASSERT_TRUE(sub.pump_until(4));
        EXPECT_EQ(sub.got.gaze_stamps.back(), 400u);
        EXPECT_EQ(lines_with(sub.s->log, "skipped"), 1u);
        EXPECT_EQ(sub.s->log.snapshot().size(), 1u);
    }
}

TEST(EmbeddedPieces, ARecordSplitTenAndFourteen) {
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-embedded://" + fake_prp_unique_name("split"), service_run::pumped));
    size_t sent_before = sub.service().records_sent();
    fake_prp_push push;
    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_ORIGIN, 5)};
    push.cuts = {10};
    sub.service().push(push);
    sub.service().pump();
    ASSERT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(sub.got.count, 0u);
    EXPECT_EQ(sub.client()->subscription_staged, 10u);
    sub.service().pump();
    ASSERT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(sub.got.count, 1u);
    EXPECT_EQ(sub.got.messages[0], encoded(push.messages[0]));
    EXPECT_EQ(sub.service().records_sent(), sent_before + 1);
    EXPECT_EQ(sub.service().records_released(), sub.service().records_sent());
    sub.expect_balanced();
}

TEST(EmbeddedPieces, SeveralRecordsInOnePiece) {
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-embedded://" + fake_prp_unique_name("several"), service_run::pumped));
    fake_prp_push push;
    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1),
                     fake_prp_sample_compound_stream(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, 2),
                     fake_prp_sample_notification(PRP_PROPERTY_ENUM_DEVICE_PAUSED, 3)};
    sub.service().push(push);
    sub.service().pump();
    ASSERT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(sub.got.count, 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sub.got.messages[i], encoded(push.messages[i]));
    EXPECT_EQ(sub.service().records_released(), sub.service().records_sent());
    sub.expect_balanced();
}

// A record without a message is passed over as a package that does not
// decode is: the records around it are handed on and released, said once.
TEST(EmbeddedPieces, RecordsWithoutAMessageAreSkippedAndSaidOnce) {
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-embedded://" + fake_prp_unique_name("nomessage"), service_run::pumped));
    fake_prp_push first;
    first.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1)};
    fake_prp_push empty;
    empty.raw.assign(1000 * PRP_CLIENT_RECORD_SIZE, 0);
    fake_prp_push second;
    second.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 2)};
    for (const fake_prp_push* push : {&first, &empty, &second}) sub.service().push(*push);
    ASSERT_TRUE(sub.pump_until(2));
    EXPECT_EQ(sub.got.messages[0], encoded(first.messages[0]));
    EXPECT_EQ(sub.got.messages[1], encoded(second.messages[0]));
    const std::vector<recorded_log_line> lines = sub.s->log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("skipped"), std::string::npos) << lines[0].message;
    sub.expect_balanced();
}

TEST(EmbeddedPieces, TheEmbeddedEntryRefusesASerialisingClient) {
    subscriber sub;
    ASSERT_TRUE(sub.start("qarel-prp://" + fake_prp_unique_name("refuse"), service_run::thread));
    fake_prp_push push;
    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1)};
    sub.service().push(push);
    ASSERT_TRUE(sub.service().wait_for_pushes());
    EXPECT_EQ(prp_client_process_subscriptions_embedded(sub.client()), PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(sub.got.count, 0u);
    EXPECT_TRUE(sub.pump_until(1));
}

// ---- Records in flight when a link closes ----------------------------------

TEST(RecordsInFlight, QueuedAtReconnectAreReleasedOnceEach) {
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-embedded://" + fake_prp_unique_name("inflight"), service_run::pumped));
    // Three whole records and one of which only 10 bytes have been read.
    fake_prp_push push;
    for (uint32_t i = 0; i < 4; ++i) push.messages.push_back(fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, i));
    push.cuts = {10, 4 * PRP_CLIENT_RECORD_SIZE};
    sub.service().push(push);
    sub.service().pump();
    ASSERT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(sub.client()->subscription_staged, 10u);
    sub.service().pump();
    EXPECT_EQ(sub.service().records_sent(), sub.service().records_released() + 4);

    ASSERT_EQ(prp_client_reconnect(sub.client(), nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(sub.got.count, 0u);
    EXPECT_EQ(sub.service().records_released(), sub.service().records_sent());
    EXPECT_EQ(sub.service().bad_releases(), 0u);
    sub.expect_balanced();
}

TEST(RecordsInFlight, QueuedAtDestroyAreReleasedOnceEach) {
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-embedded://" + fake_prp_unique_name("destroy"), service_run::thread));
    fake_prp_push push;
    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_DEVICE_LOG, 1),
                     fake_prp_sample_stream(PRP_STREAM_ENUM_CUSTOM, 2)};
    push.repeat = 20;
    sub.service().push(push);
    ASSERT_TRUE(sub.service().wait_for_pushes());
    EXPECT_EQ(sub.service().packages_written(), 40u);
    sub.expect_balanced();
    EXPECT_EQ(sub.got.count, 0u);
}

// A response whose request gave up stays queued on the command channel.
TEST(RecordsInFlight, ALateResponseQueuedAtDestroyIsReleased) {
    short_deadlines waits(100'000);
    subscriber sub;
    ASSERT_TRUE(sub.start("prp-embedded://" + fake_prp_unique_name("late"), service_run::thread));
    fake_prp_script script;
    script.delay_ms = 300;
    sub.service().push_script(script);
    EXPECT_EQ(prp_client_stream_start(sub.client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (sub.service().writes() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sub.service().records_sent(), sub.service().records_released() + 1);
    sub.expect_balanced();
}

// ---- The wait object between threads ---------------------------------------

TEST(WaitObject, ASecondAcquireGetsNullUntilTheFirstReleases) {
    subscriber sub;
    ASSERT_TRUE(sub.start("qarel-prp://" + fake_prp_unique_name("wo"), service_run::thread));
    transport_wait_object_t* first = prp_client_acquire_wait_object(sub.client());
    ASSERT_NE(first, nullptr);
    EXPECT_NE(sub.client()->wait_object_holder, 0u);
    transport_wait_object_t* second = first;
    std::thread([&] { second = prp_client_acquire_wait_object(sub.client()); }).join();
    EXPECT_EQ(second, nullptr);
    prp_client_release_wait_object(sub.client());
    EXPECT_EQ(sub.client()->wait_object_holder, 0u);
    std::thread([&] {
        second = prp_client_acquire_wait_object(sub.client());
        if (second != nullptr) prp_client_release_wait_object(sub.client());
    }).join();
    EXPECT_EQ(second, first);
}

TEST(WaitObject, ProcessingWhileAnotherThreadHoldsItDoesNothing) {
    for (const char* scheme : {"qarel-prp://", "prp-embedded://"}) {
        SCOPED_TRACE(scheme);
        subscriber sub;
        ASSERT_TRUE(sub.start(scheme + fake_prp_unique_name("held"), service_run::thread));
        fake_prp_push push;
        push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1)};
        sub.service().push(push);
        ASSERT_TRUE(sub.service().wait_for_pushes());

        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        bool done = false;
        std::thread holder([&] {
            transport_wait_object_t* wo = prp_client_acquire_wait_object(sub.client());
            std::unique_lock<std::mutex> guard(m);
            held = wo != nullptr;
            cv.notify_all();
            cv.wait(guard, [&] { return done; });
            if (wo != nullptr) prp_client_release_wait_object(sub.client());
        });
        {
            std::unique_lock<std::mutex> guard(m);
            cv.wait(guard, [&] { return held; });
        }
        EXPECT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(sub.got.count, 0u);
        {
            std::lock_guard<std::mutex> guard(m);
            done = true;
        }
        cv.notify_all();
        holder.join();
        EXPECT_TRUE(sub.pump_until(1));
        sub.expect_balanced();
    }
}

TEST(WaitObject, AfterAFailedReconnectAcquireKeepsNothing) {
    subscriber sub;
    std::string url = "qarel-prp://" + fake_prp_unique_name("gone");
    ASSERT_TRUE(sub.start(url, service_run::thread));
    sub.s->service.reset();
    EXPECT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_CONNECTION_FAILED);
    ASSERT_EQ(prp_client_reconnect(sub.client(), nullptr, nullptr), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(prp_client_acquire_wait_object(sub.client()), nullptr);
    EXPECT_EQ(prp_client_acquire_wait_object(sub.client()), nullptr);
    EXPECT_EQ(sub.client()->wait_object_holder, 0u);
    prp_client_release_wait_object(sub.client());  // nothing taken: nothing given back
    EXPECT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_CONNECTION_FAILED);

    // A lock kept by acquire would hold this reconnect for ever.
    fake_prp_service_options options;
    options.url = url;
    sub.s->service = std::make_unique<fake_prp_service>(options);
    ASSERT_TRUE(sub.s->service->start());
    ASSERT_EQ(prp_client_reconnect(sub.client(), nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_NE(prp_client_acquire_wait_object(sub.client()), nullptr);
    prp_client_release_wait_object(sub.client());
}

TEST(WaitObject, OnlyTheHolderReleasesIt) {
    subscriber sub;
    ASSERT_TRUE(sub.start("qarel-prp://" + fake_prp_unique_name("holder"), service_run::thread));
    ASSERT_NE(prp_client_acquire_wait_object(sub.client()), nullptr);
    fake_prp_push push;
    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1)};
    sub.service().push(push);
    ASSERT_TRUE(sub.service().wait_for_pushes());

    std::thread([&] {
        EXPECT_EQ(prp_client_acquire_wait_object(sub.client()), nullptr);
        prp_client_release_wait_object(sub.client());  // not this thread's to give back
        EXPECT_EQ(prp_client_process_subscriptions(sub.client()), PRP_ERROR_ENUM_NO_ERROR);
    }).join();
    EXPECT_EQ(sub.got.count, 0u) << "a package was delivered while the holder held the wait object";
    EXPECT_NE(sub.client()->wait_object_holder, 0u);

    prp_client_release_wait_object(sub.client());
    EXPECT_EQ(sub.client()->wait_object_holder, 0u);
    EXPECT_TRUE(sub.pump_until(1));
}

TEST(WaitObject, ARequestOnAnotherThreadCompletesWhileACallbackRuns) {
    for (const char* scheme : {"qarel-prp://", "prp-embedded://"}) {
        SCOPED_TRACE(scheme);
        subscriber sub;
        ASSERT_TRUE(sub.start(scheme + fake_prp_unique_name("during"), service_run::thread));
        std::atomic<int> request_result{-1};
        std::atomic<bool> in_callback{false};
        std::thread requester;
        sub.got.during_callback = [&] {
            in_callback = true;
            requester = std::thread([&] {
                request_result = prp_client_stream_start(sub.client(), PRP_STREAM_ENUM_GAZE_POINT);
            });
            auto end = std::chrono::steady_clock::now() + 10s;
            while (request_result < 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        };
        fake_prp_push push;
        push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1)};
        sub.service().push(push);
        ASSERT_TRUE(sub.pump_until(1));
        requester.join();
        EXPECT_TRUE(in_callback);
        EXPECT_EQ(request_result, PRP_ERROR_ENUM_NO_ERROR);
        sub.expect_balanced();
    }
}

// ---- A callback's request during a reconnect --------------------------------

// Runs body on a thread of its own. A body still running at the limit is
// taken for a deadlock: the test fails and the process ends there, since
// threads that wait on each other cannot be joined.
void within(std::chrono::seconds limit, const std::function<void()>& body) {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread runner([&] {
        body();
        finished.set_value();
    });
    if (done.wait_for(limit) == std::future_status::timeout) {
        ADD_FAILURE() << "still running after " << limit.count() << " s: deadlocked";
        std::fflush(stdout);
        std::_Exit(1);
    }
    runner.join();
}

// The thread waits in the kernel for a lock (x86-64 futex, 202).
bool waits_for_a_lock(pid_t thread) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    int number = -1;
    return static_cast<bool>(syscall >> number) && number == 202;
}

TEST(CallbackDuringReconnect, ARequestFromACallbackCompletesAndSoDoesTheReconnect) {
    for (const char* scheme : {"qarel-prp://", "prp-embedded://"}) {
        SCOPED_TRACE(scheme);
        subscriber sub;
        ASSERT_TRUE(sub.start(scheme + fake_prp_unique_name("callback"), service_run::thread));
        std::atomic<pid_t> reconnecting{0};
        std::atomic<int> reconnect_result{-1};
        std::atomic<int> request_result{-1};
        std::thread reconnecter;
        sub.got.during_callback = [&] {
            if (reconnecter.joinable()) return;
            reconnecter = std::thread([&] {
                reconnecting = gettid();
                reconnect_result = prp_client_reconnect(sub.client(), nullptr, nullptr);
            });
            // The reconnect now waits for the subscription lock that this
            // callback holds; the request must not wait for the reconnect.
            while (reconnecting == 0 || !waits_for_a_lock(reconnecting)) std::this_thread::yield();
            request_result = prp_client_stream_start(sub.client(), PRP_STREAM_ENUM_GAZE_POINT);
        };
        within(60s, [&] {
            fake_prp_push push;
            push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1)};
            sub.service().push(push);
            EXPECT_TRUE(sub.pump_until(1));
            if (reconnecter.joinable()) reconnecter.join();
        });
        EXPECT_EQ(request_result, PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(reconnect_result, PRP_ERROR_ENUM_NO_ERROR);
        sub.got.during_callback = nullptr;
        EXPECT_EQ(prp_client_stream_stop(sub.client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        sub.expect_balanced();
    }
}

// ---- A reconnect among a busy pump and busy requests --------------------------

// The owner's pump holds the wait object through each of its waits of 50 ms;
// another thread requests back to back, each request holding the request
// lock 50 ms, 200 us apart. The reconnect waits for one pump wait and one
// request, not for a moment when both locks are free at once, which these
// two threads hardly ever leave it.
TEST(ReconnectUnderLoad, AReconnectIsNotStarvedByAPumpAndRequestsBackToBack) {
    constexpr auto kPumpWait = 50ms;
    for (const char* scheme : {"qarel-prp://", "prp-embedded://"}) {
        SCOPED_TRACE(scheme);
        subscriber sub;
        ASSERT_TRUE(sub.start(scheme + fake_prp_unique_name("starve"), service_run::thread));
        std::atomic<int> requests{0};
        std::jthread pump([&](std::stop_token stop) {
            while (!stop.stop_requested()) sub.pass(std::chrono::microseconds(kPumpWait).count());
        });
        std::jthread requester([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                fake_prp_script slow;
                slow.delay_ms = 50;
                sub.service().push_script(slow);
                prp_client_stream_start(sub.client(), PRP_STREAM_ENUM_GAZE_POINT);
                ++requests;
                std::this_thread::sleep_for(200us);
            }
        });
        while (requests < 3) std::this_thread::sleep_for(1ms);
        const auto started = std::chrono::steady_clock::now();
        const prp_error_enum_t reconnected = prp_client_reconnect(sub.client(), nullptr, nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        requester.request_stop();
        requester.join();
        pump.request_stop();
        pump.join();
        EXPECT_EQ(reconnected, PRP_ERROR_ENUM_NO_ERROR);
        // A few waits of each thread, however loaded the machine; taking the
        // two locks only when both happened to be free took seconds.
        EXPECT_LT(took, 20 * kPumpWait) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                        << " ms";
        sub.expect_balanced();
    }
}

}  // namespace
