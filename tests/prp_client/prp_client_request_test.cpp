// Every request operation against the scripted service, over a serialising
// and an embedded link, with the service on its own thread or pumped from the
// client's keep-alive; then the service's misbehaviours one by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "prp_wire.h"

namespace {


class Requests : public testing::TestWithParam<link_case> {
protected:
    void SetUp() override {
        s = std::make_unique<client_setup>(GetParam().scheme + fake_prp_unique_name("req"), GetParam().run);
        ASSERT_TRUE(s->started);
        ASSERT_EQ(s->create(), PRP_ERROR_ENUM_NO_ERROR);
    }
    void TearDown() override {
        if (s && s->service->embedded()) {
            prp_client_destroy(s->client);
            s->client = nullptr;
            EXPECT_EQ(s->service->records_released(), s->service->records_sent());
        }
    }
    fake_prp_service& service() { return *s->service; }
    prp_client_t* client() { return s->client; }
    fake_prp_request last() { return service().requests().back(); }

    std::unique_ptr<client_setup> s;
};

void read_name(const prp_property_union_t* value, void* user) {
    *static_cast<std::string*>(user) = value->device_name.value;
}

TEST_P(Requests, PropertyGetAndSet) {
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    std::strcpy(value.device_name.value, "lab tracker");
    service().set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, value);
    std::string name;
    ASSERT_EQ(prp_client_property_get(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, read_name, &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "lab tracker");
    EXPECT_EQ(last().operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);

    std::strcpy(value.device_name.value, "renamed");
    ASSERT_EQ(prp_client_property_set(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, &value), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(last().value.device_name.value, "renamed");
    ASSERT_EQ(prp_client_property_get(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, read_name, &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "renamed");
}

TEST_P(Requests, ChecksRefuseBeforeAnythingIsSent) {
    uint32_t counter = client()->request_counter;
    size_t sent = service().requests().size();
    prp_property_union_t value{};
    EXPECT_EQ(prp_client_property_get(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr, nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(prp_client_property_set(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    auto ignore = [](const prp_enumerable_property_union_t*, void*) {};
    EXPECT_EQ(prp_client_property_enumerate(client(), PRP_PROPERTY_ENUM_DISPLAY_AREA, ignore, nullptr),
              PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_EQ(prp_client_property_enumerate(client(), PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, nullptr,
                                            nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(client()->request_counter, counter);
    EXPECT_EQ(service().requests().size(), sent);
    (void)value;
}

TEST_P(Requests, EnumerationInOrderAndTheWrongPropertyRule) {
    service().set_enumeration({30.0f, 60.0f, 120.0f});
    std::vector<float> seen;
    auto collect = [](const prp_enumerable_property_union_t* v, void* user) {
        static_cast<std::vector<float>*>(user)->push_back(v->advanced_gaze_output_frequency);
    };
    ASSERT_EQ(prp_client_property_enumerate(client(), PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, collect,
                                            &seen),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(seen, (std::vector<float>{30.0f, 60.0f, 120.0f}));
    EXPECT_EQ(last().selector, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);

    fake_prp_script wrong;
    wrong.wrong_property = true;
    service().push_script(wrong);
    seen.clear();
    EXPECT_EQ(prp_client_property_enumerate(client(), PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, collect,
                                            &seen),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_TRUE(seen.empty());
}

struct word_command_case {
    const char* name;
    std::function<prp_error_enum_t(prp_client_t*)> call;
    uint32_t command;
    uint32_t word;
};

TEST_P(Requests, StreamAndNotificationCommandsCarryTheirWord) {
    const word_command_case cases[] = {
        {"stream_start", [](prp_client_t* c) { return prp_client_stream_start(c, PRP_STREAM_ENUM_GAZE_POINT); }, 3, 3},
        {"stream_stop", [](prp_client_t* c) { return prp_client_stream_stop(c, PRP_STREAM_ENUM_HEADPOSE); }, 4, 2},
        {"compound_start",
         [](prp_client_t* c) {
             return prp_client_compound_stream_start(c, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
         },
         23, 2},
        {"compound_stop",
         [](prp_client_t* c) { return prp_client_compound_stream_stop(c, PRP_COMPOUND_STREAM_ENUM_WEARABLE); }, 24,
         1},
        {"custom_start", [](prp_client_t* c) { return prp_client_custom_stream_start(c, 77); }, 7, 77},
        {"custom_stop", [](prp_client_t* c) { return prp_client_custom_stream_stop(c, 78); }, 8, 78},
        {"notification_stop",
         [](prp_client_t* c) { return prp_client_property_notification_stop(c, PRP_PROPERTY_ENUM_USER_PRESENCE); },
         6, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(client()), PRP_ERROR_ENUM_NO_ERROR);
        fake_prp_request r = last();
        EXPECT_EQ(r.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
        EXPECT_EQ(r.selector, c.command);
        // The command block is the message's last: its one word sits just
        // before its link slot and the terminator.
        ASSERT_GE(r.raw.size(), 12u);
        uint32_t word;
        std::memcpy(&word, r.raw.data() + r.raw.size() - 12, 4);
        EXPECT_EQ(word, c.word);
    }
}

TEST_P(Requests, NotificationStartHandsOverTheCurrentValue) {
    prp_command_response_union_t response;
    std::memset(&response, 0, sizeof response);
    response.property_notifications_start.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    std::strcpy(response.property_notifications_start.value.device_name.value, "initial");
    service().set_command_response(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, response);
    std::string name;
    ASSERT_EQ(prp_client_property_notification_start(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, read_name, &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "initial");
    EXPECT_EQ(prp_client_property_notification_start(client(), PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
}

TEST_P(Requests, CommandResponseAndStatus) {
    static const uint8_t kCalibration[] = {1, 2, 3, 4, 5};
    prp_command_response_union_t response;
    std::memset(&response, 0, sizeof response);
    response.calibration_retrieve.data = kCalibration;
    response.calibration_retrieve.data_size = sizeof kCalibration;
    service().set_command_response(PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, response);
    std::vector<uint8_t> got;
    auto copy = [](const prp_command_response_union_t* r, void* user) {
        const auto* data = static_cast<const uint8_t*>(r->calibration_retrieve.data);
        static_cast<std::vector<uint8_t>*>(user)->assign(data, data + r->calibration_retrieve.data_size);
    };
    ASSERT_EQ(prp_client_command(client(), PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr, copy, &got),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(got, std::vector<uint8_t>(kCalibration, kCalibration + sizeof kCalibration));

    fake_prp_script refuse;
    refuse.status = PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED;
    service().push_script(refuse);
    got.clear();
    EXPECT_EQ(prp_client_command(client(), PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr, copy, &got),
              PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE([&] {
        for (const auto& line : s->log.snapshot()) {
            if (line.message == "PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED (0000000f)") return true;
        }
        return false;
    }());
}

TEST_P(Requests, LargeCalibrationApplyGrowsTheSendBuffer) {
    std::vector<uint8_t> blob(10'000);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.calibration_apply.data = blob.data();
    request.calibration_apply.data_size = blob.size();
    ASSERT_EQ(prp_client_command(client(), PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(last().blob, blob);
    if (!client()->embedded) {
        EXPECT_EQ(last().raw.size(), 10'060u);
        EXPECT_EQ(client()->send_capacity, 16'384u);
        // It keeps its size for the next request.
        ASSERT_EQ(prp_client_stream_start(client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(client()->send_capacity, 16'384u);
    }
}

// The shortened wait covers only the request meant to time out: the answered
// ones after it keep the full wait, however loaded the machine.
prp_error_enum_t start_with_short_wait(prp_client_t* client) {
    short_deadlines shorter(200'000);
    return prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT);
}

TEST_P(Requests, NoAnswerIsAConnectionFailureAtTheDeadline) {
    fake_prp_script never;
    never.never = true;
    service().push_script(never);
    size_t sent = service().requests().size();
    EXPECT_EQ(start_with_short_wait(client()), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // An embedded request lends its message until the call gives up: the
    // service has read it before the next request reuses that memory, but a
    // thread checker cannot see that order through the socket.
    ASSERT_TRUE(service().wait_for_requests(sent + 1));
    // The link is still good: the next request is answered.
    EXPECT_EQ(prp_client_stream_stop(client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_P(Requests, LateResponsesAreSkipped) {
    fake_prp_script late;
    late.late = true;
    service().push_script(late);
    size_t sent = service().requests().size();
    EXPECT_EQ(start_with_short_wait(client()), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // An embedded request lends its message until the call gives up: the
    // service has read it before the next request reuses that memory, but a
    // thread checker cannot see that order through the socket.
    ASSERT_TRUE(service().wait_for_requests(sent + 1));
    // The late answer arrives ahead of the next one and is passed over.
    EXPECT_EQ(prp_client_stream_stop(client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_custom_stream_start(client(), 5), PRP_ERROR_ENUM_NO_ERROR);
}

struct misbehaviour_case {
    const char* name;
    fake_prp_script script;
    prp_error_enum_t result;
    uint32_t counter = 0;  // non-zero: the last transaction id issued before the row
};

fake_prp_script make(std::function<void(fake_prp_script&)> f) {
    fake_prp_script s;
    f(s);
    return s;
}

const misbehaviour_case kMisbehaviours[] = {
    {"older_id_first", make([](auto& s) { s.older_id_first = true; }), PRP_ERROR_ENUM_NO_ERROR},
    {"twice", make([](auto& s) { s.twice = true; }), PRP_ERROR_ENUM_NO_ERROR},
    {"split", make([](auto& s) { s.split = 5; }), PRP_ERROR_ENUM_NO_ERROR},
    {"never_issued_id", make([](auto& s) { s.never_issued_id = true; }), PRP_ERROR_ENUM_INTERNAL},
    {"delayed", make([](auto& s) { s.delay_ms = 30; }), PRP_ERROR_ENUM_NO_ERROR},
    // Read as the wrong member, another command's answer could hand out
    // pointers made of text: it is a protocol fault.
    {"answer_for_another_command", make([](auto& s) { s.reply_command = PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE; }),
     PRP_ERROR_ENUM_INTERNAL},
    // The late answer carries 0xFFFFFFFF and arrives ahead of the answer to 0:
    // it is passed over as older across the wrap.
    {"late_answer_across_the_wrap", make([](auto& s) { s.late = true; }), PRP_ERROR_ENUM_CONNECTION_FAILED,
     0xFFFFFFFE},
};

TEST_P(Requests, Misbehaviours) {
    for (const auto& c : kMisbehaviours) {
        SCOPED_TRACE(c.name);
        if (c.counter != 0) client()->request_counter = c.counter;
        service().push_script(c.script);
        size_t sent = service().requests().size();
        EXPECT_EQ(c.script.late ? start_with_short_wait(client())
                                : prp_client_stream_start(client(), PRP_STREAM_ENUM_GAZE_POINT),
                  c.result);
        // An embedded request lends its message until the call gives up; see LateResponsesAreSkipped.
        ASSERT_TRUE(service().wait_for_requests(sent + 1));
        // The link stays usable.
        EXPECT_EQ(prp_client_stream_stop(client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        if (c.counter != 0) {
            EXPECT_EQ(last().transaction_id, c.counter + 2);
        }
    }
}

TEST_P(Requests, CloseMidFrameIsAConnectionFailure) {
    fake_prp_script close;
    close.close_mid_frame = true;
    service().push_script(close);
    EXPECT_EQ(prp_client_stream_start(client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(prp_client_reconnect(client(), nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_start(client(), PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Links, Requests, testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that are no message, and a frame larger than any message may be:
// both only exist on a serialising link.
TEST(SerialisedRequests, UndecodableBytesFailUntilAReconnect) {
    for (bool huge : {false, true}) {
        SCOPED_TRACE(huge ? "huge_length" : "garbage");
        client_setup s("qarel-prp://" + fake_prp_unique_name("garbage"), service_run::thread);
        ASSERT_TRUE(s.started);
        ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
        fake_prp_script bad;
        (huge ? bad.huge_length : bad.garbage) = true;
        s.service->push_script(bad);
        EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_INTERNAL);
        if (!huge) {
            EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_INTERNAL);
        }
        ASSERT_EQ(prp_client_reconnect(s.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    }
}

// A response that does not decode inside a whole frame fails its own
// request, whose answer it may have been, and goes with it: the next request
// reads what follows.
TEST(SerialisedRequests, AWholeFrameThatDoesNotDecodeFailsOnlyItsRequest) {
    client_setup s("prp-internal://" + fake_prp_unique_name("unreadable"), service_run::pumped);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    fake_prp_script unreadable;
    unreadable.raw = prp_wire::frame({12, 2, 12, 4, 8, 8, 4, 0});  // operation 12 has no layout
    s.service->push_script(unreadable);
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(s.client->response_accumulator.used, 0u);
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

// A request above the largest message stops at the first encoding, with
// nothing sent and no buffer grown, whatever size it claims (one near 2^64
// included); a buffer grown past 1 MiB for one request is given back after
// it, and one for the largest request grows no further than that request.
TEST(SerialisedRequests, OversizedRequestStopsAtOnceAndALargeSendBufferIsNotKept) {
    client_setup s("qarel-prp://" + fake_prp_unique_name("oversized"), service_run::thread);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    const int blocks = s.allocator.blocks;
    const size_t largest = s.allocator.largest;
    size_t sent = s.service->requests().size();

    std::vector<uint8_t> blob(PRP_MAX_MESSAGE_SIZE, 0x42);
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.calibration_apply.data = blob.data();
    for (size_t claimed : {blob.size(), SIZE_MAX, SIZE_MAX - 3}) {
        SCOPED_TRACE(claimed);
        request.calibration_apply.data_size = claimed;
        EXPECT_EQ(prp_client_command(s.client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request, nullptr, nullptr),
                  PRP_ERROR_ENUM_INTERNAL);
        EXPECT_EQ(s.allocator.largest, largest);
        EXPECT_EQ(s.allocator.blocks, blocks);
        EXPECT_EQ(s.client->send_capacity, PRP_CLIENT_INLINE_SEND_SIZE);
        EXPECT_EQ(s.service->requests().size(), sent);
    }

    request.calibration_apply.data_size = size_t{2} << 20;
    ASSERT_EQ(prp_client_command(s.client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.service->requests().back().blob.size(), size_t{2} << 20);
    EXPECT_EQ(s.allocator.blocks, blocks);
    EXPECT_EQ(s.client->send_buffer, s.client->inline_send_buffer);
    EXPECT_EQ(s.client->send_capacity, PRP_CLIENT_INLINE_SEND_SIZE);

    // The largest request (a calibration apply carries 60 bytes besides its
    // blob) needs a buffer of its size and the four spare bytes, and growth
    // asks for no more: the allocator refuses that block, so that no 64 MiB
    // are encoded or sent here.
    s.allocator.refuse_above = PRP_MAX_MESSAGE_SIZE;
    request.calibration_apply.data_size = PRP_MAX_MESSAGE_SIZE - 60;
    EXPECT_EQ(prp_client_command(s.client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(s.allocator.largest, PRP_MAX_MESSAGE_SIZE + 4);
    EXPECT_EQ(s.allocator.blocks, blocks);
    EXPECT_EQ(s.service->requests().size(), sent + 1) << "only the 2 MiB request went out";
}

TEST(PumpedRequests, KeepAliveThatAnswersOnItsThirdCallCompletesTheRequest) {
    for (const char* scheme : {"prp-internal://", "prp-embedded://"}) {
        SCOPED_TRACE(scheme);
        client_setup s(scheme + fake_prp_unique_name("third"), service_run::pumped);
        ASSERT_TRUE(s.started);
        ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
        fake_prp_script third;
        third.answer_on_pump = 3;
        s.service->push_script(third);
        size_t before = s.service->pump_calls();
        EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_GE(s.service->pump_calls() - before, 3u);
    }
}

TEST(PumpedRequests, KeepAliveRunsEveryWaitStepUntilTheDeadline) {
    // A wait of twenty steps.
    short_deadlines shorter(1'000'000);
    client_setup s("prp-embedded://" + fake_prp_unique_name("steps"), service_run::pumped);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    fake_prp_script never;
    never.never = true;
    s.service->push_script(never);
    size_t before = s.service->pump_calls();
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // At least one call each 50 ms step; a loaded machine may stretch a step
    // or two, hence half of the twenty.
    EXPECT_GE(s.service->pump_calls() - before, 10u);
}

TEST(EmbeddedRequests, EveryRecordIsReleasedOnceEvenWhenSkippedOrRefused) {
    client_setup s("prp-embedded://" + fake_prp_unique_name("release"), service_run::pumped);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    fake_prp_script script;
    script.late = true;
    s.service->push_script(script);
    EXPECT_EQ(start_with_short_wait(s.client), PRP_ERROR_ENUM_CONNECTION_FAILED);
    script = {};
    script.twice = true;
    script.split = 10;
    s.service->push_script(script);
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    script = {};
    script.never_issued_id = true;
    s.service->push_script(script);
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(s.service->records_sent(), 5u);  // connect, late, twice, wrong id
    EXPECT_EQ(s.service->records_released(), s.service->records_sent());
}

}  // namespace
