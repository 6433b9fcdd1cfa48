// Custom commands, diagnostics, persistent files and power against the fake
// device: argument checks and version gates as one table, request bytes
// written out by hand, send-buffer growth, blobs of every size reaching the
// receiver, and answers of the wrong shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qtp_wire.h"
#include "tracker_receivers.h"

namespace {

// Used as a scripted protocol error below; the operations that receive it return
// TRACKER_ERROR_NOT_SUPPORTED.
constexpr uint32_t kRefused = 0x20000500;  // a device error that maps to 2

// For i = 0, 1, 2 the bytes are 01, 08, 0F, which is how the 3-byte file contents appear in the
// write request below.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// A blob field as the request carries it, spelled out.
std::string blob_field_hex(const std::vector<uint8_t>& data) {
    // The head is the field type byte 15, then a word of size + 4, then a word of size: for 3
    // bytes that is "15 00000007 00000003", 20 characters, which fit in 32 with the terminator.
    // Passing it through hex_bytes and hex_string spells it the same way as the data appended
    // after it.
    char head[32];
    std::snprintf(head, sizeof head, "15 %08zx %08zx", data.size() + 4, data.size());
    return hex_string(hex_bytes(head)) + hex_string(data);
}

// One row: the device version to fake, the call, the result it must give, the single function
// named in the log and the one request it sends.
struct gated_row {
    const char* name;
    uint32_t version;
    tracker_error_t (*call)(tracker_t*);
    tracker_error_t expected;
    const char* reported_by;  // the one report, or nullptr for none
    uint32_t sent_op;         // the request that went out, or 0 for none
};

// Do-nothing receivers, for rows that need a non-null receiver to reach the check under test.
void ignore_blob(const void*, size_t, void*) {}
void ignore_name(const char*, void*) {}
void ignore_extension(const tracker_extension_t*, void*) {}
const uint8_t kByte = 0x42;

// The order shows in pairs of rows. A size-0 file write gets INTERNAL at 0x10003 as well as at
// 0x10004, so its argument check comes before the version gate. A custom command with NULL data
// gets NOT_SUPPORTED at 0x10001 and INTERNAL only at 0x10002, so its gate comes first. File
// operations pass their gate above 0x10003, custom commands above 0x10001 and power switches above
// 0x10002, and a gate refusal logs nothing.
const gated_row kGatedRows[] = {
    {"file write of size 0 even on a device that has files", 0x10004,
     [](tracker_t* t) { return tracker_persistent_file_write(t, "f", &kByte, 0); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_write", 0},
    {"file write of size 0 before the gate", 0x10003,
     [](tracker_t* t) { return tracker_persistent_file_write(t, "f", &kByte, 0); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_write", 0},
    {"file write of NULL data", 0x10003,
     [](tracker_t* t) { return tracker_persistent_file_write(t, "f", nullptr, 1); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_write", 0},
    {"file write of NULL name", 0x10000,
     [](tracker_t* t) { return tracker_persistent_file_write(t, nullptr, &kByte, 1); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_write", 0},
    {"file write at the gate", 0x10003,
     [](tracker_t* t) { return tracker_persistent_file_write(t, "f", &kByte, 1); },
     TRACKER_ERROR_NOT_SUPPORTED, nullptr, 0},
    {"file list at the gate", 0x10003,
     [](tracker_t* t) { return tracker_persistent_file_enumerate(t, ignore_name, nullptr); },
     TRACKER_ERROR_NOT_SUPPORTED, nullptr, 0},
    {"file list above the gate", 0x10004,
     [](tracker_t* t) { return tracker_persistent_file_enumerate(t, ignore_name, nullptr); },
     TRACKER_ERROR_NO_ERROR, nullptr, 3060},
    {"file read of NULL receiver on an old device", 0x10000,
     [](tracker_t* t) { return tracker_persistent_file_read(t, "f", nullptr, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_read", 0},
    {"file read of NULL name", 0x10008,
     [](tracker_t* t) { return tracker_persistent_file_read(t, nullptr, ignore_blob, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_read", 0},
    {"file read at the gate", 0x10003,
     [](tracker_t* t) { return tracker_persistent_file_read(t, "f", ignore_blob, nullptr); },
     TRACKER_ERROR_NOT_SUPPORTED, nullptr, 0},
    {"file erase of NULL name on an old device", 0x10000,
     [](tracker_t* t) { return tracker_persistent_file_erase(t, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_persistent_file_erase", 0},
    {"file erase at the gate", 0x10003,
     [](tracker_t* t) { return tracker_persistent_file_erase(t, "f"); },
     TRACKER_ERROR_NOT_SUPPORTED, nullptr, 0},
    {"custom command of NULL data at the gate", 0x10001,
     [](tracker_t* t) { return tracker_send_custom_command(t, nullptr, 1, nullptr, nullptr); },
     TRACKER_ERROR_NOT_SUPPORTED, nullptr, 0},
    {"custom command of NULL data above the gate", 0x10002,
     [](tracker_t* t) { return tracker_send_custom_command(t, nullptr, 1, ignore_blob, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_send_custom_command", 0},
    {"custom command of NULL receiver", 0x10002,
     [](tracker_t* t) { return tracker_send_custom_command(t, &kByte, 1, nullptr, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_send_custom_command", 0},
    {"custom command above the gate", 0x10002,
     [](tracker_t* t) { return tracker_send_custom_command(t, &kByte, 1, ignore_blob, nullptr); },
     TRACKER_ERROR_NO_ERROR, nullptr, 5000},
    {"diagnostics data of NULL receiver", 0x10000,
     [](tracker_t* t) { return tracker_diagnostics_get_data(t, 0, nullptr, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_diagnostics_get_data", 0},
    {"face-type list of NULL receiver", 0x10008,
     [](tracker_t* t) { return tracker_enumerate_face_types(t, nullptr, nullptr); },
     TRACKER_ERROR_INVALID_PARAMETER, "tracker_enumerate_face_types", 0},
    {"illumination-mode list of NULL receiver", 0x10008,
     [](tracker_t* t) { return tracker_enumerate_illumination_modes(t, nullptr, nullptr); },
     TRACKER_ERROR_INVALID_PARAMETER, "tracker_enumerate_illumination_modes", 0},
    {"face-type read of NULL buffer", 0x10008,
     [](tracker_t* t) { return tracker_get_face_type(t, nullptr); }, TRACKER_ERROR_INTERNAL,
     "tracker_get_face_type", 0},
    {"device-name write of NULL name", 0x10008,
     [](tracker_t* t) { return tracker_set_device_name(t, nullptr); }, TRACKER_ERROR_INTERNAL,
     "tracker_set_device_name", 0},
    {"extension list of NULL receiver", 0x10008,
     [](tracker_t* t) { return tracker_enumerate_extensions(t, nullptr, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_enumerate_extensions", 0},
    {"enabled-extension list of NULL receiver", 0x10008,
     [](tracker_t* t) { return tracker_enumerate_enabled_extensions(t, nullptr, nullptr); },
     TRACKER_ERROR_INTERNAL, "tracker_enumerate_enabled_extensions", 0},
    {"low-blink read of NULL mode", 0x10008,
     [](tracker_t* t) { return tracker_get_lowblinkmode(t, nullptr); }, TRACKER_ERROR_INTERNAL,
     "tracker_get_lowblinkmode", 0},
    {"power save at the gate", 0x10002,
     [](tracker_t* t) { return tracker_power_save_activate(t); }, TRACKER_ERROR_NOT_SUPPORTED,
     nullptr, 0},
    {"remote wake off at the gate", 0x10002,
     [](tracker_t* t) { return tracker_remote_wake_deactivate(t); }, TRACKER_ERROR_NOT_SUPPORTED,
     nullptr, 0},
    {"power save above the gate", 0x10003,
     [](tracker_t* t) { return tracker_power_save_activate(t); }, TRACKER_ERROR_NO_ERROR, nullptr,
     3000},
};

// Each row builds and connects its own tracker at the row's version, so the rows cannot affect
// each other; the log is cleared after connecting, so only the call's own reports are counted.
TEST(commands_gates, ArgumentChecksAndVersionGatesComeInTheirOrder) {
    (void)ignore_extension;
    for (const gated_row& row : kGatedRows) {
        connected_tracker t;
        t.device.set_version(row.version);
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR) << row.name;
        t.log.clear();
        EXPECT_EQ(row.call(t.tracker), row.expected) << row.name;
        auto lines = t.log.snapshot();
        if (row.reported_by == nullptr) {
            EXPECT_TRUE(lines.empty()) << row.name;
        } else {
            // A row that reports must report exactly once, and from the function it names.
            ASSERT_EQ(lines.size(), 1u) << row.name;
            EXPECT_EQ(lines[0].meta("Function"), row.reported_by) << row.name;
        }
        auto sent = operation_requests(t.device);
        if (row.sent_op == 0) {
            EXPECT_TRUE(sent.empty()) << row.name;
        } else {
            // A row that sends must send exactly one request, with the listed op code.
            ASSERT_EQ(sent.size(), 1u) << row.name;
            EXPECT_EQ(sent[0].op_code, row.sent_op) << row.name;
        }
    }
}

// One tracker is connected for each test. allocations_of counts allocations of exactly the given
// size, which tells growth to one size apart from any other allocation.
struct commands : ::testing::Test {
    connected_tracker t;
    void SetUp() override { ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR); }
    fake_qtp_request last_request() { return operation_requests(t.device).back(); }
    size_t allocations_of(size_t size) {
        size_t n = 0;
        for (size_t s : t.alloc.sizes) n += s == size;
        return n;
    }
};

// 10'000 bytes grow the send buffer to 10'000 + 1024 = 11'024 in a single allocation; the payload
// is 0000 followed by the blob field.
TEST_F(commands, LargeCustomCommandGrowsTheSendBufferOnceAndKeepsIt) {
    const auto big = pattern(10'000);
    received_blobs got;
    ASSERT_EQ(tracker_send_custom_command(t.tracker, big.data(), big.size(), received_blobs::take,
                                          &got),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(allocations_of(11'024), 1u);
    EXPECT_EQ(t.tracker->send_buffer_size, 11'024u);
    EXPECT_EQ(last_request().op_code, 5000u);
    EXPECT_EQ(payload_hex(last_request()), "0000" + blob_field_hex(big));
    ASSERT_EQ(got.blobs.size(), 1u);
    EXPECT_EQ(got.blobs[0], big);  // the model echoes the command

    // A 100-byte command after it goes out of the grown buffer, with no new allocation and the
    // size unchanged.
    int allocations = t.alloc.allocations;
    const auto small = pattern(100);
    ASSERT_EQ(tracker_send_custom_command(t.tracker, small.data(), small.size(),
                                          received_blobs::take, &got),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.alloc.allocations, allocations);
    EXPECT_EQ(t.tracker->send_buffer_size, 11'024u);
    EXPECT_EQ(payload_hex(last_request()), "0000" + blob_field_hex(small));
    EXPECT_EQ(got.blobs.at(1), small);

    // Other requests go out of the same buffer.
    char name[64];
    EXPECT_EQ(tracker_get_device_name(t.tracker, &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.alloc.allocations, allocations);
}

// A size-0 custom command is sent, unlike a size-0 file write. Its field is "15 00000004
// 00000000", that is 0 + 4 and then 0, and the empty echo still reaches the receiver once.
TEST_F(commands, EmptyCommandsAndEmptyRepliesStillReachTheReceiver) {
    received_blobs got;
    ASSERT_EQ(tracker_send_custom_command(t.tracker, &kByte, 0, received_blobs::take, &got),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(payload_hex(last_request()), hex_string(hex_bytes("0000 15 00000004 00000000")));
    ASSERT_EQ(got.blobs.size(), 1u);
    EXPECT_TRUE(got.blobs[0].empty());

    // With custom_reply_set and an empty custom_reply the device answers with an empty blob
    // instead of the echo. The 1-byte command 0x42 still goes out as "15 00000005 00000001 42",
    // and the receiver gets the empty reply.
    auto model = t.device.settings();
    model.custom_reply_set = true;
    model.custom_reply = {};
    t.device.set_settings(model);
    ASSERT_EQ(tracker_send_custom_command(t.tracker, &kByte, 1, received_blobs::take, &got),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(payload_hex(last_request()), hex_string(hex_bytes("0000 15 00000005 00000001 42")));
    ASSERT_EQ(got.blobs.size(), 2u);
    EXPECT_TRUE(got.blobs[1].empty());
    EXPECT_EQ(t.tracker->send_buffer_size, 1'025u);
}

// With allocation failing, a 5'000-byte custom command and a 5'000-byte file write both fail
// before any request leaves. The growing helper reports once per attempt, each operation reports
// once, and the buffer is still the inline one.
TEST_F(commands, SendBufferThatCannotGrowLeavesTheOldOneInPlace) {
    t.alloc.fail = true;
    const auto big = pattern(5'000);
    received_blobs got;
    EXPECT_EQ(tracker_send_custom_command(t.tracker, big.data(), big.size(), received_blobs::take,
                                          &got),
              TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(tracker_persistent_file_write(t.tracker, "f", big.data(), big.size()),
              TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(operation_requests(t.device).empty());
    EXPECT_TRUE(got.blobs.empty());
    EXPECT_EQ(t.errors_in("ensure_send_buffer_size").size(), 2u);
    EXPECT_EQ(t.errors_in("tracker_send_custom_command").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_persistent_file_write").size(), 1u);
    EXPECT_EQ(t.tracker->send_buffer, t.tracker->send_buffer_inline);

    t.alloc.fail = false;
    EXPECT_EQ(tracker_send_custom_command(t.tracker, &kByte, 1, received_blobs::take, &got),
              TRACKER_ERROR_NO_ERROR);
}

// Each answer has the wrong values for its op: a string where the custom command expects a blob, a
// single u32 for diagnostics and for the file list, and for the file read first the blob and name
// swapped, then the name alone. Every call returns INTERNAL, no receiver is called, and each
// failure is reported once by its operation.
TEST_F(commands, RepliesOfTheWrongShapeCallNoReceiver) {
    quiet_mismatch quiet;
    t.device.set_answer(5000, fake_qtp_fields{}.str("not a blob").bytes);
    t.device.set_answer(1510, fake_qtp_fields{}.u32(1).bytes);
    t.device.set_answer(3060, fake_qtp_fields{}.u32(1).bytes);
    // The two values of a file read the other way round, and one alone.
    t.device.set_answer(3080, fake_qtp_fields{}.blob({1, 2}).str("f").bytes);
    received_blobs blobs;
    received_names names;
    EXPECT_EQ(tracker_send_custom_command(t.tracker, &kByte, 1, received_blobs::take, &blobs),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_diagnostics_get_data(t.tracker, 1, received_blobs::take, &blobs),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_persistent_file_read(t.tracker, "f", received_blobs::take, &blobs),
              TRACKER_ERROR_INTERNAL);
    t.device.set_answer(3080, fake_qtp_fields{}.str("f").bytes);
    EXPECT_EQ(tracker_persistent_file_read(t.tracker, "f", received_blobs::take, &blobs),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_persistent_file_enumerate(t.tracker, received_names::take, &names),
              TRACKER_ERROR_INTERNAL);
    EXPECT_TRUE(blobs.blobs.empty());
    EXPECT_TRUE(names.names.empty());
    EXPECT_EQ(t.errors_in("tracker_send_custom_command").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_diagnostics_get_data").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_persistent_file_read").size(), 2u);
    EXPECT_EQ(t.errors_in("tracker_persistent_file_enumerate").size(), 1u);
}

// Signed ints travel as their two's-complement bits in a type-02 field of length 4: 5 as 00000005,
// -1 as FFFFFFFF, and below -2 as FFFFFFFE.
TEST_F(commands, DiagnosticsSendTheIntsAsTheirBitsAndDeliverTheBlob) {
    ASSERT_EQ(tracker_diagnostics_dump_images(t.tracker, 5, -1), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 1500u);
    EXPECT_EQ(payload_hex(last_request()),
              hex_string(hex_bytes("0000 02 00000004 00000005 02 00000004 FFFFFFFF")));
    EXPECT_EQ(t.device.settings().image_dumps,
              (std::vector<std::pair<int32_t, int32_t>>{{5, -1}}));

    // The model's diagnostics are keyed by the signed index, so the data stored under -2 is what a
    // request for -2 must return.
    auto model = t.device.settings();
    model.diagnostics[-2] = pattern(300);
    t.device.set_settings(model);
    received_blobs got;
    ASSERT_EQ(tracker_diagnostics_get_data(t.tracker, -2, received_blobs::take, &got),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 1510u);
    EXPECT_EQ(payload_hex(last_request()), hex_string(hex_bytes("0000 02 00000004 FFFFFFFE")));
    ASSERT_EQ(got.blobs.size(), 1u);
    EXPECT_EQ(got.blobs[0], pattern(300));
}

// Past the 3 s that other requests wait.
TEST_F(commands, DiagnosticsWaitForALateReply) {
    fake_qtp_script late;
    late.delay_ms = 4'000;
    t.device.set_script(1510, late);
    received_blobs got;
    EXPECT_EQ(tracker_diagnostics_get_data(t.tracker, 3, received_blobs::take, &got),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(got.blobs.size(), 1u);
    EXPECT_TRUE(t.log.snapshot().empty());
}

// Without a deadline is not for ever: the cap ends the wait as a device
// that did not answer (600 s unless shortened, as here).
TEST_F(commands, DiagnosticsGiveUpAtTheCap) {
    fake_qtp_script silent;
    silent.never = true;
    t.device.set_script(1510, silent);
    t.device.set_script(1500, silent);
    // 200'000 µs, a fifth of a second, keeps the test short; both diagnostics calls reach it, and
    // process_until_response reports each one.
    t.tracker->no_deadline_cap_us = 200'000;
    received_blobs got;
    EXPECT_EQ(tracker_diagnostics_get_data(t.tracker, 3, received_blobs::take, &got),
              TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_EQ(tracker_diagnostics_dump_images(t.tracker, 1, 2), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_TRUE(got.blobs.empty());
    EXPECT_EQ(t.errors_in("process_until_response").size(), 2u);
}

// The refusal is reported by the send helper and again by the operation that asked for it, and the
// device error comes back as TRACKER_ERROR_NOT_SUPPORTED.
TEST_F(commands, RefusedDiagnosticsAreReportedByTheOperationToo) {
    fake_qtp_script refuse;
    refuse.protocol_error = kRefused;
    t.device.set_script(1500, refuse);
    EXPECT_EQ(tracker_diagnostics_dump_images(t.tracker, 1, 2), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(t.errors_in("tracker_diagnostics_dump_images").size(), 1u);
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
}

// The write carries the name as a type-14 field (0x0B = 7 + 4, then 7, then the bytes of
// "cal.bin"), followed by the contents as a blob field.
TEST_F(commands, FilesAreWrittenListedReadAndErasedByName) {
    const auto contents = pattern(3);
    ASSERT_EQ(tracker_persistent_file_write(t.tracker, "cal.bin", contents.data(), contents.size()),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 3070u);
    EXPECT_EQ(payload_hex(last_request()),
              hex_string(hex_bytes("0000 14 0000000B 00000007 63616C2E62696E"
                                   "15 00000007 00000003 01080F")));

    received_names names;
    ASSERT_EQ(tracker_persistent_file_enumerate(t.tracker, received_names::take, &names),
              TRACKER_ERROR_NO_ERROR);
    // The listing request has an empty payload, without the 0000 prefix that requests carrying
    // values begin with.
    EXPECT_EQ(last_request().op_code, 3060u);
    EXPECT_EQ(payload_hex(last_request()), "");
    EXPECT_EQ(names.names, std::vector<std::string>{"cal.bin"});

    received_blobs blobs;
    ASSERT_EQ(tracker_persistent_file_read(t.tracker, "cal.bin", received_blobs::take, &blobs),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 3080u);
    // A read sends only the name field, and the stored contents come back to the receiver.
    EXPECT_EQ(payload_hex(last_request()),
              hex_string(hex_bytes("0000 14 0000000B 00000007 63616C2E62696E")));
    ASSERT_EQ(blobs.blobs.size(), 1u);
    EXPECT_EQ(blobs.blobs[0], contents);

    // A path is only a name to the host: it travels as text.
    ASSERT_EQ(tracker_persistent_file_erase(t.tracker, "../cal.bin"), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(last_request().op_code, 3090u);
    EXPECT_EQ(payload_hex(last_request()), text_payload_hex("../cal.bin"));
    // After "cal.bin" is erased the list comes back empty, and the whole round of calls logged
    // nothing.
    ASSERT_EQ(tracker_persistent_file_erase(t.tracker, "cal.bin"), TRACKER_ERROR_NO_ERROR);
    names.names.clear();
    ASSERT_EQ(tracker_persistent_file_enumerate(t.tracker, received_names::take, &names),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(names.names.empty());
    EXPECT_TRUE(t.log.snapshot().empty());
}

// 5'000 bytes of contents grow the buffer to 5'000 + 1024 = 6'024 in one allocation, and the
// device model then holds the file under its name.
TEST_F(commands, FileWriteGrowsTheSendBufferToSizePlus1024) {
    const auto contents = pattern(5'000);
    ASSERT_EQ(tracker_persistent_file_write(t.tracker, "big", contents.data(), contents.size()),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(allocations_of(6'024), 1u);
    EXPECT_EQ(t.tracker->send_buffer_size, 6'024u);
    EXPECT_EQ(t.device.settings().files.at("big"), contents);
}

// Ten names are accepted and eleven are not. With a null receiver the request still goes out and
// gives the same result, and on the eleven-name failure the receiver gets no names at all, not the
// first ten.
TEST_F(commands, FileListsOfUpToTenNamesWithOrWithoutAReceiver) {
    const struct {
        size_t count;
        tracker_error_t expected;
    } cases[] = {{0, TRACKER_ERROR_NO_ERROR},
                 {3, TRACKER_ERROR_NO_ERROR},
                 {10, TRACKER_ERROR_NO_ERROR},
                 {11, TRACKER_ERROR_INTERNAL}};
    for (const auto& c : cases) {
        auto model = t.device.settings();
        model.files.clear();
        std::vector<std::string> listed;
        for (size_t i = 0; i < c.count; ++i) {
            listed.push_back("file" + std::to_string(i));
            model.files[listed.back()] = {1};
        }
        t.device.set_settings(model);
        size_t before = operation_requests(t.device).size();
        EXPECT_EQ(tracker_persistent_file_enumerate(t.tracker, nullptr, nullptr), c.expected)
            << c.count;
        EXPECT_EQ(operation_requests(t.device).size(), before + 1);
        received_names got;
        EXPECT_EQ(tracker_persistent_file_enumerate(t.tracker, received_names::take, &got),
                  c.expected)
            << c.count;
        EXPECT_EQ(got.names,
                  c.expected == TRACKER_ERROR_NO_ERROR ? listed : std::vector<std::string>{});
    }
}

// Each of the three refused operations is reported by the send helper and once more by the
// operation itself: three reports from the helper and one from each operation.
TEST_F(commands, RefusedFileOperationsAreReportedTwice) {
    fake_qtp_script refuse;
    refuse.protocol_error = kRefused;
    for (uint32_t op : {3070u, 3090u, 3000u}) t.device.set_script(op, refuse);
    EXPECT_EQ(tracker_persistent_file_write(t.tracker, "f", &kByte, 1), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_persistent_file_erase(t.tracker, "f"), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_power_save_activate(t.tracker), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 3u);
    EXPECT_EQ(t.errors_in("tracker_persistent_file_write").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_persistent_file_erase").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_power_save_activate").size(), 1u);
}

// The cases run in order on one device, and each row expects the state left by all earlier
// switches: power save stays on when remote wake is turned on, and remote wake stays on when power
// save is turned off.
TEST_F(commands, PowerSwitchesSendTheirRequests) {
    const struct {
        tracker_error_t (*call)(tracker_t*);
        uint32_t op;
        bool power_save, remote_wake;
    } cases[] = {{tracker_power_save_activate, 3000, true, false},
                 {tracker_remote_wake_activate, 3040, true, true},
                 {tracker_power_save_deactivate, 3010, false, true},
                 {tracker_remote_wake_deactivate, 3050, false, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(c.call(t.tracker), TRACKER_ERROR_NO_ERROR) << c.op;
        EXPECT_EQ(last_request().op_code, c.op);
        // Power switches carry no payload at all.
        EXPECT_TRUE(last_request().payload.empty());
        EXPECT_EQ(t.device.settings().power_save, c.power_save) << c.op;
        EXPECT_EQ(t.device.settings().remote_wake, c.remote_wake) << c.op;
    }
}

}  // namespace
