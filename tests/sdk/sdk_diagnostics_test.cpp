// The diagnostics archive: the writer's bounds and header by hand, the
// keystream against an unscrambler written here, packages collected from the
// fake platform-runtime service with the two-call hand-over, and a legacy
// device's own data from the fake legacy device.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diag_archive.h"
#include "eyetracker.h"
#include "fake_qtp_device.h"
#include "hex_bytes.h"
#include "sdk_fixture.h"
#include "seccomp_filter.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t u32_be(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The archive's keystream, written out again: xorshift32 (13, 17, 5), low
// byte of each new state.
bytes unscramble(bytes archive) {
    uint32_t x = u32_be(&archive[4]);
    for (size_t i = 8; i < archive.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        archive[i] ^= static_cast<uint8_t>(x);
    }
    return archive;
}

struct entry {
    std::string name;
    uint32_t status;
    std::string data;
    bool operator==(const entry&) const = default;
};

// Entries of an unscrambled archive; an entry running past the end fails.
std::vector<entry> read_entries(const bytes& plain) {
    std::vector<entry> entries;
    size_t at = 8;
    while (at < plain.size()) {
        EXPECT_LE(at + 263, plain.size());
        if (at + 263 > plain.size()) break;
        EXPECT_EQ(plain[at + 254], 0);
        entry e;
        e.name = reinterpret_cast<const char*>(&plain[at]);
        uint32_t size = u32_be(&plain[at + 255]);
        e.status = u32_be(&plain[at + 259]);
        at += 263;
        EXPECT_LE(at + size, plain.size());
        if (at + size > plain.size()) break;
        e.data.assign(reinterpret_cast<const char*>(&plain[at]), size);
        at += size;
        entries.push_back(e);
    }
    return entries;
}

TEST(DiagnosticsArchive, WriterBounds) {
    bytes memory(8 + 263 + 3, 0xAA);
    diagar_buffer_t buffer;
    diagar_buffer_init(&buffer, memory.data(), memory.size());
    ASSERT_EQ(diagar_create_header(&buffer), 0);
    EXPECT_EQ(bytes(memory.begin(), memory.begin() + 4), hex_bytes("F4 87 D3 02"));
    diagar_file_t file;
    ASSERT_EQ(diagar_create_file(&buffer, &file), 0);
    diagar_file_write_name(&file, std::string(300, 'n').c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory[8])), std::string(254, 'n'));
    EXPECT_EQ(diagar_file_append_fmt(&file, "%d%s", 12, "34"), -1);
    EXPECT_EQ(diagar_file_append_fmt(&file, "%d%s", 1, "2"), 0);
    EXPECT_EQ(diagar_file_append_data(&file, "xy", 2), -1);
    EXPECT_EQ(diagar_file_append_data(&file, "x", 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory[8 + 263]), 3), "12x");
    EXPECT_EQ(diagar_file_get_bytes_written(&file), 3u);
    EXPECT_EQ(diagar_buffer_get_size(&buffer), memory.size());
    diagar_file_t next;
    EXPECT_EQ(diagar_create_file(&buffer, &next), -1);
    EXPECT_EQ(diagar_remove_last_file(&file), 0);
    EXPECT_EQ(diagar_buffer_get_size(&buffer), 8u);
    // Room for the entry again, but not for one more behind it.
    ASSERT_EQ(diagar_create_file(&buffer, &file), 0);
    EXPECT_EQ(diagar_create_file(&buffer, &next), -1);

    bytes small(7);
    diagar_buffer_init(&buffer, small.data(), small.size());
    EXPECT_EQ(diagar_create_header(&buffer), -1);
    EXPECT_EQ(diagar_buffer_get_size(&buffer), 0u);
}

TEST(DiagnosticsArchive, FileTypeHeaders) {
    const struct {
        const char* bytes;
        int type;
    } cases[] = {{"0F 21 04 07", 0}, {"02 9A 1C 01", 1}, {"F4 87 D3 02", 2}, {"F4 87 D4 02", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        bytes header = hex_bytes(c.bytes);
        int type = 0;
        int version = 0;
        crypt_file_read_header(header.data(), &type, &version);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(version, header[3]);
        if (c.type >= 0) {
            uint8_t written[4];
            ASSERT_EQ(crypt_file_write_header(written, c.type, header[3]), 0);
            EXPECT_EQ(bytes(written, written + 4), header);
        }
    }
}

// The seed stands big-endian in bytes 4 to 7, and everything after byte 8
// unscrambles with it; a zero seed still gives a keystream.
TEST(DiagnosticsArchive, FinalizeScramblesAfterTheHeader) {
    bytes memory(8 + 2 * 263 + 9);
    diagar_buffer_t buffer;
    diagar_buffer_init(&buffer, memory.data(), memory.size());
    diagar_create_header(&buffer);
    for (const char* text : {"alpha", "beta"}) {
        diagar_file_t file;
        ASSERT_EQ(diagar_create_file(&buffer, &file), 0);
        diagar_file_write_name(&file, text);
        diagar_file_write_size(&file, static_cast<uint32_t>(std::strlen(text)));
        diagar_file_write_status(&file, 0);
        ASSERT_EQ(diagar_file_append_data(&file, text, std::strlen(text)), 0);
    }
    bytes plain = memory;
    diagar_finalize(&buffer);
    EXPECT_EQ(bytes(memory.begin(), memory.begin() + 4), hex_bytes("F4 87 D3 02"));
    EXPECT_NE(bytes(memory.begin() + 8, memory.end()), bytes(plain.begin() + 8, plain.end()));
    bytes back = unscramble(memory);
    EXPECT_EQ(bytes(back.begin() + 8, back.end()), bytes(plain.begin() + 8, plain.end()));
    EXPECT_EQ(read_entries(back), (std::vector<entry>{{"alpha", 0, "alpha"}, {"beta", 0, "beta"}}));

    prng_crypt_t prng;
    prng_crypt_init(&prng, 0);
    bytes zeros(16);
    prng_crypt_apply(&prng, zeros.data(), zeros.size());
    EXPECT_NE(zeros, bytes(16));
}

// Where the kernel's random pool is not ready yet (an older kernel early at
// boot), the seed comes at once from elsewhere: a package is never held
// back waiting for it. In a child whose filter stands for such a kernel, a
// call that would wait ends it.
TEST(DiagnosticsArchive, TheSeedNeverWaitsForTheKernelsPool) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!install_unready_random_pool_filter()) _exit(77);
        uint8_t memory[64] = {};
        diagar_buffer_t buffer;
        diagar_buffer_init(&buffer, memory, sizeof memory);
        diagar_create_header(&buffer);
        diagar_finalize(&buffer);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the seed waited for the pool (signal " << WTERMSIG(status) << ")";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

const char LOG_A[] = "first log\n";
const char LOG_B[] = "second log, longer\n";
const uint8_t IMAGE[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};

// A device that offers log files (command 25), diagnostic images (command
// 21), or neither, looked up in the running SDK.
struct diagnostics_device {
    fake_device device;
    QarelProEyeTracker* tracker = nullptr;

    diagnostics_device(const char* serial, bool logs, bool images) : device("sdk-diag", serial) {
        if (!device.start()) return;
        prp_command_device_connect_response_t connected{};
        std::strcpy(connected.build_version, "fake runtime 1.2");
        std::strncpy(connected.device_info.text_1, serial, sizeof connected.device_info.text_1 - 1);
        std::strcpy(connected.device_info.text_2, "Fake Model");
        std::strcpy(connected.device_info.text_4, "9.8.7");
        connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_DEVICE_NAME;
        connected.streams[connected.stream_count++] = PRP_STREAM_ENUM_ADVANCED_GAZE;
        if (logs) connected.commands[connected.command_count++] = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
        if (images) connected.commands[connected.command_count++] = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
        device.service->set_connect_response(connected);
        prp_command_response_union_t response{};
        response.logs_retrieve.count = 2;
        response.logs_retrieve.logs[0] = {"logs/a.txt", LOG_A, sizeof LOG_A - 1};
        response.logs_retrieve.logs[1] = {"b.log", LOG_B, sizeof LOG_B - 1};
        device.service->set_command_response(PRP_COMMAND_ENUM_LOGS_RETRIEVE, response);
        response = {};
        response.diagnostic_images_retrieve.count = 1;
        response.diagnostic_images_retrieve.images[0] = {IMAGE, sizeof IMAGE, "png"};
        device.service->set_command_response(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, response);
        qarel_pro_get_eyetracker(device.url().c_str(), &tracker);
    }

    size_t commands(prp_command_enum_t command) {
        size_t n = 0;
        for (const fake_prp_request& r : device.service->requests()) {
            n += r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == command;
        }
        return n;
    }

    // A call with this capacity and size field; the buffer is capacity long.
    QarelProStatus get(size_t capacity, size_t size_in, bytes* out, size_t* size_out = nullptr) {
        out->assign(capacity, 0);
        QarelProDiagnosticsPackage package{0, 0, 0, out->data(), capacity, size_in};
        QarelProStatus status = qarel_pro_get_diagnostics_package(tracker, &package);
        if (size_out != nullptr) *size_out = package.size;
        if (package.size < out->size()) out->resize(package.size);
        return status;
    }
};

const std::vector<entry> ALL_ENTRIES = {
    {"logs/a.txt", 0, LOG_A},
    {"b.log", 0, LOG_B},
    {"images/0.png", 0, std::string(reinterpret_cast<const char*>(IMAGE), sizeof IMAGE)},
};
const size_t ALL_SIZE = 8 + 3 * 263 + (sizeof LOG_A - 1) + (sizeof LOG_B - 1) + sizeof IMAGE;

// A first call with capacity 0 reports the size and holds the package; the
// second call gets it without the device being asked again.
TEST(DiagnosticsPackage, TwoCallHandOver) {
    sdk_session session;
    diagnostics_device d("DG-1000", true, true);
    ASSERT_NE(d.tracker, nullptr);
    bytes package;
    size_t size = 0;
    ASSERT_EQ(d.get(0, 0, &package, &size), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(size, ALL_SIZE);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 1u);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE), 1u);
    ASSERT_EQ(d.get(size, size, &package), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(package.size(), ALL_SIZE);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 1u);
    EXPECT_EQ(bytes(package.begin(), package.begin() + 4), hex_bytes("F4 87 D3 02"));
    EXPECT_EQ(read_entries(unscramble(package)), ALL_ENTRIES);
}

// Packages are held per address: each tracker's second call gets its own,
// and one left held is released by terminate.
TEST(DiagnosticsPackage, HeldPerAddress) {
    sdk_session session;
    diagnostics_device a("DG-1010", true, false);
    diagnostics_device b("DG-1011", false, true);
    ASSERT_NE(a.tracker, nullptr);
    ASSERT_NE(b.tracker, nullptr);
    bytes package;
    size_t size_a = 0;
    size_t size_b = 0;
    ASSERT_EQ(a.get(0, 0, &package, &size_a), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(b.get(0, 0, &package, &size_b), QAREL_PRO_STATUS_OK);
    ASSERT_NE(size_a, size_b);
    ASSERT_EQ(b.get(size_b, size_b, &package), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(read_entries(unscramble(package)), (std::vector<entry>{ALL_ENTRIES[2]}));
    EXPECT_EQ(b.commands(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE), 1u);
    EXPECT_EQ(a.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 1u);
}

// Two builds of one content differ in their seeds and scrambled bytes and
// read back alike.
TEST(DiagnosticsPackage, EachBuildHasItsOwnSeed) {
    sdk_session session;
    diagnostics_device d("DG-1001", true, true);
    ASSERT_NE(d.tracker, nullptr);
    bytes first;
    bytes second;
    ASSERT_EQ(d.get(ALL_SIZE, 0, &first), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(d.get(ALL_SIZE, 0, &second), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(first.size(), ALL_SIZE);
    ASSERT_EQ(second.size(), ALL_SIZE);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 2u);
    EXPECT_NE(bytes(first.begin() + 4, first.begin() + 8), bytes(second.begin() + 4, second.begin() + 8));
    EXPECT_NE(bytes(first.begin() + 8, first.end()), bytes(second.begin() + 8, second.end()));
    EXPECT_EQ(read_entries(unscramble(first)), ALL_ENTRIES);
    EXPECT_EQ(read_entries(unscramble(second)), ALL_ENTRIES);
}

// One byte short on the second call: 15 with the needed size, and the held
// package is gone, so the next call builds anew.
TEST(DiagnosticsPackage, SecondCallTooSmall) {
    sdk_session session;
    diagnostics_device d("DG-1002", true, true);
    ASSERT_NE(d.tracker, nullptr);
    bytes package;
    size_t size = 0;
    ASSERT_EQ(d.get(0, 0, &package, &size), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(d.get(size - 1, size, &package, &size), QAREL_PRO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, ALL_SIZE);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 1u);
    // Built anew, and still too small for a second call: nothing is held.
    EXPECT_EQ(d.get(size - 1, size, &package, &size), QAREL_PRO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 2u);
    ASSERT_EQ(d.get(size, size, &package), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 3u);
    EXPECT_EQ(read_entries(unscramble(package)), ALL_ENTRIES);
}

// Only what the device offers is asked for; a device with neither takes the
// legacy path, which a platform-runtime device does not support.
TEST(DiagnosticsPackage, CapabilitiesChooseTheContent) {
    sdk_session session;
    {
        diagnostics_device d("DG-1003", true, false);
        ASSERT_NE(d.tracker, nullptr);
        bytes package;
        ASSERT_EQ(d.get(4096, 0, &package), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(read_entries(unscramble(package)), (std::vector<entry>{ALL_ENTRIES[0], ALL_ENTRIES[1]}));
        EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE), 0u);
    }
    {
        diagnostics_device d("DG-1004", false, true);
        ASSERT_NE(d.tracker, nullptr);
        bytes package;
        ASSERT_EQ(d.get(4096, 0, &package), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(read_entries(unscramble(package)), (std::vector<entry>{ALL_ENTRIES[2]}));
        EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_LOGS_RETRIEVE), 0u);
    }
    {
        diagnostics_device d("DG-1005", false, false);
        ASSERT_NE(d.tracker, nullptr);
        bytes package;
        size_t size = 0;
        EXPECT_EQ(d.get(4096, 0, &package, &size), QAREL_PRO_STATUS_OL_NOT_SUPPORTED);
        EXPECT_EQ(size, 0u);
    }
}

bool is_start(const fake_prp_request& r) {
    return r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
           (r.selector == PRP_COMMAND_ENUM_STREAM_START || r.selector == PRP_COMMAND_ENUM_COMPOUND_STREAM_START);
}
bool is_stop(const fake_prp_request& r) {
    return r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
           (r.selector == PRP_COMMAND_ENUM_STREAM_STOP || r.selector == PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP);
}

// That model gets a gaze subscriber for the collection only: its stream is
// started before the logs are asked for and stopped after.
TEST(DiagnosticsPackage, Mk510GazeRunsDuringCollection) {
    sdk_session session;
    diagnostics_device d("MK510-0001", true, true);
    ASSERT_NE(d.tracker, nullptr);
    bytes package;
    ASSERT_EQ(d.get(ALL_SIZE, 0, &package), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(read_entries(unscramble(package)), ALL_ENTRIES);
    ASSERT_TRUE(wait_until([&] {
        auto requests = d.device.service->requests();
        return std::any_of(requests.begin(), requests.end(), is_stop);
    }));
    std::vector<std::string> order;
    for (const fake_prp_request& r : d.device.service->requests()) {
        if (is_start(r)) order.push_back("start");
        if (is_stop(r)) order.push_back("stop");
        if (r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == PRP_COMMAND_ENUM_LOGS_RETRIEVE) {
            order.push_back("logs");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"start", "logs", "stop"}));

    diagnostics_device other("MK511-0001", true, true);
    ASSERT_NE(other.tracker, nullptr);
    ASSERT_EQ(other.get(ALL_SIZE, 0, &package), QAREL_PRO_STATUS_OK);
    auto requests = other.device.service->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), is_start), 0);
}

// A legacy device offers neither log files nor images: its own diagnostics
// data is handed over unchanged, after an image dump when the kind is not 0,
// with the same two calls.
TEST(DiagnosticsPackage, LegacyDeviceData) {
    sdk_session session;
    fake_qtp_device device(fake_qtp_device_options{fake_qtp_unique_name("sdk-diag-legacy")});
    fake_qtp_identity identity;
    identity.serial_number = "DG-LEGACY-1";
    device.set_identity(identity);
    auto settings = device.settings();
    const bytes blob = {'d', 'i', 'a', 'g', 0, 1, 2, 0xFF};
    settings.diagnostics[3] = blob;
    device.set_settings(settings);
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);

    bytes buffer;
    QarelProDiagnosticsPackage package{7, 9, 3, nullptr, 0, 0};
    ASSERT_EQ(qarel_pro_get_diagnostics_package(tracker, &package), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(package.size, blob.size());
    buffer.assign(package.size, 0);
    package.buffer = buffer.data();
    package.capacity = buffer.size();
    ASSERT_EQ(qarel_pro_get_diagnostics_package(tracker, &package), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(buffer, blob);
    EXPECT_EQ(device.settings().image_dumps, (std::vector<std::pair<int32_t, int32_t>>{{7, 9}}));

    // Kind 0 asks for no dump; this device has no data of that kind.
    buffer.assign(16, 0xEE);
    package = {7, 9, 0, buffer.data(), buffer.size(), 0};
    ASSERT_EQ(qarel_pro_get_diagnostics_package(tracker, &package), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(package.size, 0u);
    EXPECT_EQ(device.settings().image_dumps.size(), 1u);
    device.stop();
}

TEST(DiagnosticsPackage, ArgumentsChecked) {
    QarelProDiagnosticsPackage package{};
    auto* stale = reinterpret_cast<QarelProEyeTracker*>(alignof(QarelProEyeTracker));
    EXPECT_EQ(qarel_pro_get_diagnostics_package(stale, &package), QAREL_PRO_STATUS_NOT_INITIALIZED);
    sdk_session session;
    QarelProEyeTracker* tracker = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-diag-nobody");
    EXPECT_EQ(qarel_pro_get_diagnostics_package(nullptr, &package), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_diagnostics_package(tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
}

}  // namespace
