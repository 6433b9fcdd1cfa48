// Device commands against the fake platform module: arguments that reach the
// module, result maps, receivers and their copies, calibration ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <unistd.h>

#include "device_commands.h"
#include "device_fixtures.h"
#include "peer_harness.h"
#include "statistics.h"

namespace {

// Fixture holding the fake module's shared value block. Tests write into it what the fake should
// return and read back from it what the fake was given.
struct pris_commands : device_fixture_t {
    fake_platmod_values_t* values = nullptr;
    void SetUp() override {
        device_fixture_t::SetUp();
        values = fake_platmod_values();
    }
    // The module calls of one command, without the set-up's.
    std::vector<std::string> calls_of(const std::function<void()>& run) {
        // The fake's call log is read before and after run, and only the tail is returned. An
        // empty result means the command never reached the module.
        const size_t before = fake_platmod_calls().size();
        run();
        std::vector<std::string> calls = fake_platmod_calls();
        // The start offset is converted to a signed difference because iterator arithmetic takes
        // ptrdiff_t.
        return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    }
};

using calls_t = std::vector<std::string>;

// Each row pairs one command with the exact call line the fake module should log for it. The float
// arguments are all exact binary fractions such as 0.25 and 0.125, so the printed values in the
// expected strings match what was passed.
TEST_F(pris_commands, arguments_reach_the_module) {
    device_t* d = device.get();
    const struct {
        std::function<prp_error_enum_t()> run;
        calls_t calls;
    } rows[] = {
        {[d] { return commands_calibration_stop(d); }, {"platmod_command_calibration_stop"}},
        {[d] {
             prp_command_point_2d_t p{0.25f, 0.5f};
             return commands_calibration_collect_data_2d(d, &p);
         },
         {"platmod_command_calibration_collect_data_2d 0.25 0.5"}},
        {[d] {
             prp_command_point_3d_t p{1, 2, 3};
             return commands_calibration_collect_data_3d(d, &p);
         },
         {"platmod_command_calibration_collect_data_3d 1 2 3"}},
        {[d] {
             prp_command_point_2d_t p{0.75f, 0.125f};
             return commands_calibration_discard_data_2d(d, &p);
         },
         {"platmod_command_calibration_discard_data_2d 0.75 0.125"}},
        {[d] {
             prp_command_point_3d_t p{4, 5, 6};
             return commands_calibration_discard_data_3d(d, &p);
         },
         {"platmod_command_calibration_discard_data_3d 4 5 6"}},
        {[d] { return commands_calibration_clear(d); }, {"platmod_command_calibration_clear"}},
        {[d] { return commands_calibration_compute_and_apply(d); }, {"platmod_command_calibration_compute_and_apply"}},
        {[d] {
             // The fake logs only the size, 5, but keeps the bytes; the check after the loop
             // compares them with values->calibration.
             static const uint8_t data[5] = {1, 2, 3, 4, 5};
             prp_command_data_t request{data, sizeof data};
             return commands_calibration_apply(d, &request);
         },
         {"platmod_command_calibration_apply 5"}},
        {[d] {
             prp_command_word_t w{17};
             return commands_face_id_enroll_clear(d, &w);
         },
         {"platmod_command_face_id_enroll_clear 17"}},
        {[d] {
             // The request carries a pair, and the module receives both numbers in the same order,
             // 3 then 9.
             prp_command_force_frame_sequence_request_t r{{3, 9}};
             return commands_force_frame_sequence(d, &r);
         },
         {"platmod_command_force_frame_sequence 3 9"}},
        {[d] {
             prp_command_word_t w{2};
             return commands_set_algo_box_mode(d, &w);
         },
         {"platmod_command_set_algo_box_mode 2"}},
        {[d] {
             // The service and the module number eyes differently. Here service eye 1 reaches the
             // module as 0, and in the next row eye 0 reaches it as 2.
             prp_command_per_eye_point_2d_t p{1, 0.5f, 0.25f};
             return commands_calibration_discard_data_per_eye_2d(d, &p);
         },
         {"platmod_command_calibration_discard_data_per_eye_2d 0 0.5 0.25"}},
        {[d] {
             prp_command_per_eye_point_2d_t p{0, 0.5f, 0.25f};
             return commands_calibration_discard_data_per_eye_2d(d, &p);
         },
         {"platmod_command_calibration_discard_data_per_eye_2d 2 0.5 0.25"}},
    };
    for (const auto& row : rows) {
        // result starts at INTERNAL, so a run that never assigns it fails the next check.
        // row.calls[0] names the failing row in the message.
        prp_error_enum_t result = PRP_ERROR_ENUM_INTERNAL;
        EXPECT_EQ(calls_of([&] { result = row.run(); }), row.calls);
        EXPECT_EQ(result, PRP_ERROR_ENUM_NO_ERROR) << row.calls[0];
    }
    // Only the calibration_apply row writes these five bytes into the fake's calibration buffer.
    EXPECT_EQ(values->calibration, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    // Failures translate through the shared table; 12 and above are internal.
    fake_platmod_set_result("platmod_command_calibration_clear", PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    // A known module error maps to its service counterpart. The value 40 has no counterpart, so it
    // falls to INTERNAL.
    EXPECT_EQ(commands_calibration_clear(d), PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED);
    fake_platmod_set_result("platmod_command_calibration_clear", static_cast<platmod_error_t>(40));
    EXPECT_EQ(commands_calibration_clear(d), PRP_ERROR_ENUM_INTERNAL);
}

// The same swap is used in both directions: service eye or status 1 matches module 0, 2 matches 1,
// and 0 matches 2.
TEST_F(pris_commands, per_eye_maps) {
    // Collect: eye in, collection status out.
    const struct {
        // eye is the service-side eye, and call is the expected module line. status is what the
        // fake reports as the collection result, and result and out are what the command should
        // return.
        uint32_t eye;
        const char* call;
        int32_t status;
        prp_error_enum_t result;
        uint32_t out;
    } collects[] = {
        {1, "platmod_command_calibration_collect_data_per_eye_2d 0 1 2", 0, PRP_ERROR_ENUM_NO_ERROR, 1},
        {2, "platmod_command_calibration_collect_data_per_eye_2d 1 1 2", 1, PRP_ERROR_ENUM_NO_ERROR, 2},
        {0, "platmod_command_calibration_collect_data_per_eye_2d 2 1 2", 2, PRP_ERROR_ENUM_NO_ERROR, 0},
        {0, "platmod_command_calibration_collect_data_per_eye_2d 2 1 2", 7, PRP_ERROR_ENUM_INTERNAL, 99},
    };
    // Trace of the second row: service eye 2 is sent as module eye 1, the fake reports 1, and the
    // caller gets 2. Status 7 has no mapping, so the command returns INTERNAL and leaves the
    // response at 99.
    for (const auto& row : collects) {
        values->per_eye_result = static_cast<platmod_enabled_eye_t>(row.status);
        prp_command_per_eye_point_2d_t request{row.eye, 1, 2};
        // Preset to 99 so that a response the command never wrote can be detected.
        prp_command_result_t response{99};
        prp_error_enum_t result = PRP_ERROR_ENUM_NO_ERROR;
        EXPECT_EQ(calls_of([&] {
                      result = commands_calibration_collect_data_per_eye_2d(device.get(), &request, &response);
                  }),
                  calls_t{row.call});
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(response.result, row.out);
    }
    // Eye 3 is outside the mapping. Collect rejects it with INVALID_PARAMETER and discard with
    // INTERNAL, and the empty call list shows neither reaches the module.
    prp_command_per_eye_point_2d_t bad{3, 1, 2};
    prp_command_result_t response{99};
    EXPECT_EQ(calls_of([&] {
                  EXPECT_EQ(commands_calibration_collect_data_per_eye_2d(device.get(), &bad, &response),
                            PRP_ERROR_ENUM_INVALID_PARAMETER);
                  EXPECT_EQ(commands_calibration_discard_data_per_eye_2d(device.get(), &bad), PRP_ERROR_ENUM_INTERNAL);
              }),
              calls_t{});

    // compute_and_apply_per_eye uses the same status swap as collect. Module status 3 gives
    // INTERNAL and leaves out at 99.
    const struct {
        int32_t platmod;
        prp_error_enum_t result;
        uint32_t out;
    } computes[] = {{0, PRP_ERROR_ENUM_NO_ERROR, 1}, {1, PRP_ERROR_ENUM_NO_ERROR, 2}, {2, PRP_ERROR_ENUM_NO_ERROR, 0},
                    {3, PRP_ERROR_ENUM_INTERNAL, 99}};
    for (const auto& row : computes) {
        values->per_eye_result = static_cast<platmod_enabled_eye_t>(row.platmod);
        prp_command_result_t out{99};
        EXPECT_EQ(commands_calibration_compute_and_apply_per_eye(device.get(), &out), row.result);
        EXPECT_EQ(out.result, row.out);
    }

    // Module enroll statuses 0 to 4 become 1 to 5, and any larger value, such as 100, also becomes
    // 5. The command succeeds in every row.
    const struct {
        uint32_t platmod;
        uint32_t out;
    } enrolls[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {100, 5}};
    for (const auto& row : enrolls) {
        values->enroll_status = row.platmod;
        prp_command_word_t request{8};
        prp_command_result_t out{};
        EXPECT_EQ(calls_of([&] { EXPECT_EQ(commands_face_id_enroll(device.get(), &request, &out), PRP_ERROR_ENUM_NO_ERROR); }),
                  calls_t{"platmod_command_face_id_enroll 8"});
        EXPECT_EQ(out.result, row.out);
    }

    // The timestamp passes through unchanged.
    values->timestamp_us = 123456789;
    prp_command_timestamp_get_response_t stamp{};
    EXPECT_EQ(commands_timestamp_get(device.get(), &stamp), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(stamp.timestamp_us, 123456789u);
    fake_platmod_set_result("platmod_command_timestamp_get", PLATMOD_ERROR_CONNECTION_FAILED);
    // The preset 5 shows that a failing module leaves the output untouched. CONNECTION_FAILED from
    // the module becomes the driver-specific CONNECTION_FAILED_DRIVER.
    prp_command_timestamp_get_response_t untouched{5};
    EXPECT_EQ(commands_timestamp_get(device.get(), &untouched), PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER);
    EXPECT_EQ(untouched.timestamp_us, 5u);
}

TEST_F(pris_commands, calibration_owner) {
    // Starting calibration records the caller's handle as owner and sets the in-progress flag;
    // stopping clears both.
    const pris_handle_t caller{4, 1};
    EXPECT_EQ(commands_calibration_start(device.get(), caller), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(pris_handle_equal(device->calibration_owner, caller));
    EXPECT_TRUE(device->calibration_in_progress);
    EXPECT_EQ(commands_calibration_stop(device.get()), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(pris_handle_is_none(device->calibration_owner));
    EXPECT_FALSE(device->calibration_in_progress);

    // When the module refuses to start, no owner is recorded. The module's IN_PROGRESS error is
    // reported as CALIBRATION_INPROGRESS.
    fake_platmod_set_result("platmod_command_calibration_start", PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    EXPECT_EQ(commands_calibration_start(device.get(), caller), PRP_ERROR_ENUM_CALIBRATION_INPROGRESS);
    EXPECT_TRUE(pris_handle_is_none(device->calibration_owner));
    EXPECT_FALSE(device->calibration_in_progress);
}

TEST_F(pris_commands, custom_command) {
    const uint8_t request_data[3] = {7, 8, 9};
    // Command id 42 with three bytes: the fake logs the id and the size, and stores the bytes in
    // custom_request.
    prp_command_custom_request_t request{42, request_data, sizeof request_data};
    values->custom_response = {1, 2, 3, 4};
    prp_command_custom_response_t response{};
    EXPECT_EQ(calls_of([&] { EXPECT_EQ(commands_custom(device.get(), &request, &response), PRP_ERROR_ENUM_NO_ERROR); }),
              calls_t{"platmod_command_custom_command 42 3"});
    EXPECT_EQ(values->custom_request, (std::vector<uint8_t>{7, 8, 9}));
    ASSERT_EQ(response.data_size, 4u);
    // The response is a copy in allocator memory, not the fake's buffer. The caller owns it and
    // frees it through the same allocator.
    EXPECT_NE(response.data, values->custom_response.data());
    EXPECT_EQ(memcmp(response.data, values->custom_response.data(), 4), 0);
    allocator.release(&allocator, const_cast<void*>(response.data));

    // Succeeding without calling the receiver is an internal error.
    values->custom_calls_receiver = false;
    // silent is reused by every remaining call in this test.
    prp_command_custom_response_t silent{};
    EXPECT_EQ(commands_custom(device.get(), &request, &silent), PRP_ERROR_ENUM_INTERNAL);
    // The log text is matched as a substring, quotes included, and must appear exactly once.
    EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_ERROR,
                       "\"Plaform module failed to call response receive callback for custom command 42\""),
              1u);

    // NULL data with a size, or a copy that cannot be made, leave the status at 1.
    values->custom_calls_receiver = true;
    // Makes the fake hand the receiver a NULL pointer with a non-zero size.
    values->custom_response_null = true;
    EXPECT_EQ(commands_custom(device.get(), &request, &silent), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(silent.data, nullptr);
    EXPECT_EQ(silent.data_size, 0u);
    values->custom_response_null = false;
    // Refuses every allocation whatever its size.
    allocator.refuse = [](size_t) { return true; };
    EXPECT_EQ(commands_custom(device.get(), &request, &silent), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(silent.data, nullptr);
    // Clears the refusal so that later copies can allocate again.
    allocator.refuse = nullptr;

    // An empty answer is an answer.
    values->custom_response.clear();
    // Zero bytes give success with a NULL pointer and size 0, so nothing needs releasing.
    EXPECT_EQ(commands_custom(device.get(), &request, &silent), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(silent.data, nullptr);
    EXPECT_EQ(silent.data_size, 0u);

    // NOT_SUPPORTED from the module keeps its meaning.
    fake_platmod_set_result("platmod_command_custom_command", PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(commands_custom(device.get(), &request, &silent), PRP_ERROR_ENUM_NOT_SUPPORTED);
}

TEST_F(pris_commands, retrieved_data_is_copied) {
    // The pattern i*7 wraps modulo 256; for example, byte 37 holds 259 - 256 = 3. A shifted or
    // truncated copy would therefore fail the memcmp.
    values->calibration.assign(10'000, 0);
    for (size_t i = 0; i < values->calibration.size(); ++i) values->calibration[i] = static_cast<uint8_t>(i * 7);
    prp_command_data_t calibration{};
    EXPECT_EQ(commands_calibration_retrieve(device.get(), &calibration), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(calibration.data_size, 10'000u);
    EXPECT_EQ(memcmp(calibration.data, values->calibration.data(), 10'000), 0);
    allocator.release(&allocator, const_cast<void*>(calibration.data));

    // An empty calibration still succeeds and yields a NULL pointer with size 0.
    values->calibration.clear();
    EXPECT_EQ(commands_calibration_retrieve(device.get(), &calibration), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calibration.data, nullptr);
    EXPECT_EQ(calibration.data_size, 0u);

    // The second row is zero-padded to six bytes, but its image declares a data_size of 2.
    static const uint8_t pixels[2][6] = {{1, 2, 3, 4, 5, 6}, {9, 8}};
    platmod_diagnostic_image_list_t& images = values->diagnostic_images;
    images.count = 2;
    // The name starts zeroed and then gets ten non-NUL characters. It comes back as the first nine
    // characters followed by a terminator.
    images.images[0] = {pixels[0], 6, {}};
    memcpy(images.images[0].name, "abcdefghij", 10);  // unterminated
    images.images[1] = {pixels[1], 2, "img"};
    // make_unique value-initializes the response, so every field starts at zero.
    auto response = std::make_unique<prp_command_diagnostic_images_retrieve_response_t>();
    EXPECT_EQ(commands_diagnostic_images_retrieve(device.get(), response.get()), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(response->count, 2);
    EXPECT_STREQ(response->images[0].name, "abcdefghi");
    EXPECT_STREQ(response->images[1].name, "img");
    EXPECT_EQ(response->images[0].data_size, 6u);
    // Image data is copied rather than aliased, and each copy must be released as in the loop
    // below.
    EXPECT_NE(response->images[0].data, pixels[0]);
    EXPECT_EQ(memcmp(response->images[0].data, pixels[0], 6), 0);
    for (int i = 0; i < 2; ++i) allocator.release(&allocator, const_cast<void*>(response->images[i].data));

    platmod_log_file_list_t& logs = values->log_files;
    logs.count = 1;
    // The whole name field is filled with 'L' and has no terminator. The response must read back
    // as exactly 255 L's followed by a terminator.
    memset(logs.logs[0].name, 'L', sizeof logs.logs[0].name);  // unterminated
    logs.logs[0].data = pixels[0];
    logs.logs[0].data_size = 6;
    auto log_response = std::make_unique<prp_command_logs_retrieve_response_t>();
    EXPECT_EQ(commands_logs_retrieve(device.get(), log_response.get()), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(log_response->count, 1);
    EXPECT_EQ(std::string(log_response->logs[0].name), std::string(255, 'L'));
    EXPECT_EQ(memcmp(log_response->logs[0].data, pixels[0], 6), 0);
    allocator.release(&allocator, const_cast<void*>(log_response->logs[0].data));

    // A failing module leaves the count at 0.
    fake_platmod_set_result("platmod_command_log_files_retrieve", PLATMOD_ERROR_NOT_AVAILABLE);
    // count is preset to 9 to show that the failure resets it.
    log_response->count = 9;
    EXPECT_EQ(commands_logs_retrieve(device.get(), log_response.get()), PRP_ERROR_ENUM_NOT_AVAILABLE);
    EXPECT_EQ(log_response->count, 0);
}

// A copy that cannot be made leaves its entry empty and fails the command.
TEST_F(pris_commands, receivers_with_a_failing_allocator) {
    static const uint8_t bytes[4] = {1, 2, 3, 4};
    values->calibration.assign(bytes, bytes + 4);
    values->diagnostic_images.count = 2;
    values->diagnostic_images.images[0] = {bytes, 4, "a"};
    values->diagnostic_images.images[1] = {bytes, 4, "b"};
    values->log_files.count = 2;
    values->log_files.logs[0] = {"one", bytes, 4};
    values->log_files.logs[1] = {"two", bytes, 4};
    // refuse tests allowed and then decrements it. With allowed 0, the first allocation is refused
    // (0 <= 0). With allowed 1, the first passes (1 <= 0 is false) and the second is refused.
    int allowed = 0;
    allocator.refuse = [&allowed](size_t) { return allowed-- <= 0; };

    // Preset with real data to show that a failed copy clears both fields.
    prp_command_data_t calibration{bytes, 4};
    EXPECT_EQ(commands_calibration_retrieve(device.get(), &calibration), PRP_ERROR_ENUM_ALLOCATION_FAILED);
    EXPECT_EQ(calibration.data, nullptr);
    EXPECT_EQ(calibration.data_size, 0u);

    // The first copy succeeds, the second fails.
    allowed = 1;
    auto images = std::make_unique<prp_command_diagnostic_images_retrieve_response_t>();
    EXPECT_EQ(commands_diagnostic_images_retrieve(device.get(), images.get()), PRP_ERROR_ENUM_ALLOCATION_FAILED);
    EXPECT_NE(images->images[0].data, nullptr);
    EXPECT_EQ(images->images[1].data, nullptr);
    EXPECT_EQ(images->images[1].data_size, 0u);
    // The name is still copied even when that entry's data copy fails.
    EXPECT_STREQ(images->images[1].name, "b");
    allocator.release(&allocator, const_cast<void*>(images->images[0].data));

    // Reset to 1 because the images run left the counter negative.
    allowed = 1;
    auto logs = std::make_unique<prp_command_logs_retrieve_response_t>();
    EXPECT_EQ(commands_logs_retrieve(device.get(), logs.get()), PRP_ERROR_ENUM_ALLOCATION_FAILED);
    EXPECT_NE(logs->logs[0].data, nullptr);
    EXPECT_EQ(logs->logs[1].data, nullptr);
    EXPECT_EQ(logs->logs[1].data_size, 0u);
    allocator.release(&allocator, const_cast<void*>(logs->logs[0].data));
}

// ---- Device connect over real connections ------------------------------------

struct connected_t {
    // Records the key, url and name of each connected report. The disconnected and event callbacks
    // ignore what they receive.
    std::vector<std::tuple<uint64_t, std::string, std::string>> calls;
    static void connected(void* user, uint64_t key, const char* url, const char* name) {
        static_cast<connected_t*>(user)->calls.emplace_back(key, url, name);
    }
    static void disconnected(void*, uint64_t) {}
    static void event(void*, uint64_t, const char*, const char*) {}
};

// Runs a real server with command and subscription clients. The statistics sink captures the
// connected report that a completed handshake produces.
struct pris_device_connect : pris_commands {
    connected_t connected;
    pris_statistics_logger_t sink{&connected, connected_t::connected, connected_t::disconnected, connected_t::event,
                                  nullptr, 1};
    prp_test_client_t command;
    prp_test_client_t subscription;
    pris_handle_t command_handle{};
    pris_handle_t subscription_handle{};

    void SetUp() override {
        pris_commands::SetUp();
        // Points statistics at the sink so that connection reports land in connected.calls.
        statistics = &sink;
        create_and_listen();
        device->server = server;
        // Three capability slots with slot 2 set, plus a fixed build version, give the connect
        // response known values to check.
        device->state.capabilities.command_count = 3;
        device->state.capabilities.commands[2] = PRP_COMMAND_ENUM_CALIBRATION_START;
        fake_platmod_set_build_version("build 7.7");
    }
    void TearDown() override {
        // Both clients close before the base tear-down runs.
        command.close();
        subscription.close();
        pris_commands::TearDown();
    }
    void connect_both() {
        // Connects the command client first, then the subscription client, and resolves each
        // client id to its server handle.
        ASSERT_EQ(connect(&command, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_EQ(connect(&subscription, CLIENT_TYPE_SUBSCRIPTION), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, command.client_id, &command_handle));
        ASSERT_TRUE(find(CLIENT_TYPE_SUBSCRIPTION, subscription.client_id, &subscription_handle));
    }
    prp_command_device_connect_request_t request_for(int connection_id) {
        // connection_id names the subscription client to pair with. The version entries 2 and 9
        // and process id 4242 are distinct values that pairing must copy into the command record.
        prp_command_device_connect_request_t request{};
        request.connection_id = static_cast<uint32_t>(connection_id);
        request.client_version[0] = 2;
        request.client_version[3] = 9;
        request.process_id = 4242;
        request.field_of_use = static_cast<prp_field_of_use_t>(1);
        return request;
    }
    bool run(const prp_command_device_connect_request_t& request, prp_command_device_connect_response_t* response,
             prp_error_enum_t* status, pris_handle_t* found) {
        // The return value reports whether pairing happened, and status carries the command's
        // error separately. With a failing build version it can be true while status is a failure.
        return commands_device_connect(device.get(), command.client_id, command_handle, found, &request, response,
                                       status);
    }
    pris_handle_t paired_command_of(pris_handle_t handle) {
        // The scoped wrapper looks up the record by handle. If nothing resolves, the result is
        // NONE.
        scoped_handle_wrapper_t<subscription_client_t> record(server, handle);
        return record.record == nullptr ? PRIS_HANDLE_NONE : record.record->paired_command;
    }
    bool command_unpaired() {
        // True only when the command record exists, its handshake is incomplete, and it has no
        // paired subscription.
        scoped_handle_wrapper_t<command_client_t> record(server, command_handle);
        return record.record != nullptr && !record.record->handshake_complete &&
               pris_handle_is_none(record.record->paired_subscription);
    }
};

TEST_F(pris_device_connect, pairs_both_ways) {
    connect_both();
    auto response = std::make_unique<prp_command_device_connect_response_t>();
    prp_error_enum_t status = PRP_ERROR_ENUM_INTERNAL;
    pris_handle_t found = PRIS_HANDLE_NONE;
    ASSERT_TRUE(run(request_for(subscription.client_id), response.get(), &status, &found));
    EXPECT_EQ(status, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(pris_handle_equal(found, subscription_handle));
    EXPECT_TRUE(pris_handle_equal(paired_command_of(subscription_handle), command_handle));
    {
        scoped_handle_wrapper_t<command_client_t> record(server, command_handle);
        ASSERT_NE(record.record, nullptr);
        EXPECT_TRUE(record.record->handshake_complete);
        EXPECT_TRUE(pris_handle_equal(record.record->paired_subscription, subscription_handle));
        EXPECT_EQ(record.record->process_id, 4242u);
        EXPECT_EQ(record.record->client_version[0], 2u);
        EXPECT_EQ(record.record->client_version[3], 9u);
    }
    EXPECT_STREQ(response->build_version, "build 7.7");
    EXPECT_EQ(response->command_count, 3);
    EXPECT_EQ(response->commands[2], PRP_COMMAND_ENUM_CALIBRATION_START);
    // The expected text includes both client ids and the surrounding quotes.
    char line[160];
    snprintf(line, sizeof line,
             "\"Command client %d finished handshake, connection now valid (paired up with subscription client %d)\"",
             command.client_id, subscription.client_id);
    EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_INFO, line), 1u);
    ASSERT_EQ(connected.calls.size(), 1u);
    // The statistics key is derived from the command handle, and the url is the command
    // connection's url.
    EXPECT_EQ(std::get<0>(connected.calls[0]), statistics_client_key(command_handle));
    EXPECT_EQ(std::get<1>(connected.calls[0]), command_url);

    // A second request naming the now paired subscription connection fails.
    prp_error_enum_t again = PRP_ERROR_ENUM_NO_ERROR;
    EXPECT_FALSE(run(request_for(subscription.client_id), response.get(), &again, &found));
    EXPECT_EQ(again, PRP_ERROR_ENUM_CONNECTION_FAILED);
    // The earlier pairing survives the rejected second request.
    EXPECT_TRUE(pris_handle_equal(paired_command_of(subscription_handle), command_handle));
}

TEST_F(pris_device_connect, no_matching_subscription_client) {
    connect_both();
    auto response = std::make_unique<prp_command_device_connect_response_t>();
    prp_error_enum_t status = PRP_ERROR_ENUM_NO_ERROR;
    pris_handle_t found{};
    // Adding 1 to the id gives one that no subscription client uses.
    EXPECT_FALSE(run(request_for(subscription.client_id + 1), response.get(), &status, &found));
    EXPECT_EQ(status, PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(pris_handle_is_none(paired_command_of(subscription_handle)));
    EXPECT_TRUE(command_unpaired());
    char line[128];
    snprintf(line, sizeof line,
             "\"Connection request from client %d failed, unable to find matching subscription client\"",
             command.client_id);
    EXPECT_EQ(lines_at(PRIS_LOG_LEVEL_ERROR, line), 1u);
    // A failed handshake sends no connected report.
    EXPECT_TRUE(connected.calls.empty());
}

TEST_F(pris_device_connect, failing_build_version_still_pairs) {
    connect_both();
    fake_platmod_set_result("platmod_get_build_version", PLATMOD_ERROR_CONNECTION_FAILED);
    auto response = std::make_unique<prp_command_device_connect_response_t>();
    prp_error_enum_t status = PRP_ERROR_ENUM_NO_ERROR;
    pris_handle_t found{};
    // Pairing still completes. Only the build version and the command list are left empty, and
    // status reports the module's failure.
    EXPECT_TRUE(run(request_for(subscription.client_id), response.get(), &status, &found));
    EXPECT_EQ(status, PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_STREQ(response->build_version, "");
    EXPECT_EQ(response->command_count, 0);
}

// A subscription connection of another process is never paired, whatever
// process id it declared.
TEST_F(pris_device_connect, subscription_client_of_another_process) {
    // Only the command client is connected directly; the subscription connection comes from a
    // separate peer process.
    ASSERT_EQ(connect(&command, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, command.client_id, &command_handle));
    peer_process peer;
    // The peer declares this process's pid as its own. The other arguments are passed as they
    // stand.
    ASSERT_TRUE(peer_start(&peer, {"client", "--url", subscription_url, "--mode", "20002", "--script", "spoof-pid",
                                   "--pid", std::to_string(getpid()), "--timeout", "60"}));
    // Serves the connection until the peer's subscription entry appears; its client id is the only
    // one registered.
    ASSERT_TRUE(pump_until([&] { return server->handles_by_ids.counts[CLIENT_TYPE_SUBSCRIPTION] == 1; }));
    const int peer_id = server->handles_by_ids.entries[CLIENT_TYPE_SUBSCRIPTION][0].client_id;
    ASSERT_TRUE(find(CLIENT_TYPE_SUBSCRIPTION, peer_id, &subscription_handle));

    auto response = std::make_unique<prp_command_device_connect_response_t>();
    prp_error_enum_t status = PRP_ERROR_ENUM_NO_ERROR;
    pris_handle_t found{};
    EXPECT_FALSE(run(request_for(peer_id), response.get(), &status, &found));
    EXPECT_EQ(status, PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(pris_handle_is_none(paired_command_of(subscription_handle)));
    EXPECT_TRUE(command_unpaired());
    EXPECT_EQ(log.count_containing("unable to find matching subscription client"), 1u);
    // The peer holds its connection until it is ended here, whatever the load.
    peer_finish(&peer, 0);
    // Waits until the server has dropped the peer's entry, so tear-down starts without it.
    ASSERT_TRUE(pump_until([&] { return server->handles_by_ids.counts[CLIENT_TYPE_SUBSCRIPTION] == 0; }));
}

}  // namespace
