// The device-list module over the fake platform module: reports queued from
// the module's callback and applied by one pump turn or the manager thread.
#include "module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "server_fixtures.h"

namespace {

// Builds the pris_t by hand: recorder log, refusing allocator, logging setups, URL base, sif
// context, list mutex, sender events and the fake platform module. The module under test runs on
// top of this.
struct module_fixture : ::testing::Test {
    pris_recorder_t log;
    refusing_allocator_t allocator;
    // 64 KiB of backing memory handed to platmod_create through its config.
    std::vector<uint8_t> platmod_memory = std::vector<uint8_t>(1 << 16);
    pris_t pris{};
    module_t* module = nullptr;

    void SetUp() override {
        // Called first so each test starts from the fake's reset state.
        fake_platmod_reset();
        pris.log = log.sink();
        pris.allocator = allocator.alloc();
        pris.logging = logging_setup{common_log_to_pris_log, nullptr, "pris", &pris};
        pris.prp_logging = logging_setup{prp_log_to_pris_log, nullptr, "prp", &pris};
        // The URL base includes this process's id, so runs in different processes build different
        // URLs.
        snprintf(pris.url_base, sizeof(pris.url_base), "prp-embedded://m%d-", getpid());
        pris.sif = sif_context_create(1, 7, 4, pris.sif_memory, sizeof(pris.sif_memory));
        ASSERT_NE(pris.sif, nullptr);
        pris.list_mutex = sif_mutex_create(pris.sif);
        pris.command_sender.send_event = sif_event_create(pris.sif, 1);
        pris.subscription_sender.send_event = sif_event_create(pris.sif, 1);
        pris.timesync_sender.send_event = sif_event_create(pris.sif, 1);
        platmod_create_config_t config{};
        config.memory = platmod_memory.data();
        config.memory_size = platmod_memory.size();
        ASSERT_EQ(platmod_create(&pris.platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }

    void TearDown() override {
        // The module is destroyed before the devices. Each device is reset and then destroyed, and
        // device_destroy returns the next list entry.
        module_destroy(module);
        for (device_t* device = pris.devices; device != nullptr;) {
            device_reset(device);
            device = device_destroy(device);
        }
        pris.devices = nullptr;
        sif_context_destroy(pris.sif);
        // Every block the module or its devices allocated must be back by now.
        EXPECT_EQ(allocator.live(), 0u) << "a block was not given back";
        EXPECT_EQ(allocator.counting.bad_frees, 0u);
    }

    // With threaded true the module runs its own manager thread to apply reports, as the last test
    // shows. Otherwise a test applies them by calling module_process_device_changes.
    void make(bool threaded = false) {
        ASSERT_TRUE(module_create(&pris, &module, threaded));
        pris.module = module;
    }

    // Starts from the fake's legacy-profile report and overwrites only the device id and change
    // kind. In these tests kind 0 adds a device and 1 removes it.
    static platmod_device_list_changed_data_t report(const char* id, int32_t kind = 0) {
        platmod_device_list_changed_data_t data{};
        fake_platmod_build_report(FAKE_PLATMOD_PROFILE_LEGACY, &data);
        snprintf(data.device_id, sizeof(data.device_id), "%s", id);
        data.change_kind = kind;
        return data;
    }

    // Calls the module's change callback directly, as the platform module would. This only queues
    // the report; nothing is applied until a turn.
    void push(const char* id, int32_t kind = 0, platmod_device_handle_t handle = 7) {
        platmod_device_list_changed_data_t data = report(id, kind);
        platmod_device_list_change_callback(pris.platmod, handle, &data, module);
    }

    std::vector<std::string> device_ids() {
        std::vector<std::string> ids;
        for (device_t* device = pris.devices; device != nullptr; device = device->link.next) {
            // The device list is newest first, so inserting each id at the front yields arrival
            // order.
            ids.insert(ids.begin(), device->device_id);  // the list is newest first
        }
        return ids;
    }

    bool wake_raised() {
        // A zero timeout makes this a poll: it is true only if the wake signal is already raised.
        transport_wait_object_t* objects[1] = {transport_signal_get_wait_object(module->wake)};
        return transport_wait(objects, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR;
    }
};

// Sixteen pushes without a turn: the sixteenth drops the oldest, dev-0. The turn then adds dev-1
// through dev-15 in order.
TEST_F(module_fixture, SixteenReportsWithoutATurnDropTheOldest) {
    make();
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i) {
        std::string id = "dev-" + std::to_string(i);
        push(id.c_str());
        if (i > 0) {
            expected.push_back(id);
        }
    }
    EXPECT_EQ(log.count_containing("Dropped device change package regarding device 'dev-0'"), 1u);
    EXPECT_EQ(log.count_containing("Dropped device change package"), 1u);
    EXPECT_TRUE(pris.devices == nullptr) << "nothing is applied before a turn";
    module_process_device_changes(module);
    EXPECT_EQ(device_ids(), expected);
    EXPECT_EQ(log.count_containing("added (fw_upgrading : false)"), 15u);
    // A processing turn raises the module's wake signal.
    EXPECT_TRUE(wake_raised());
}

TEST_F(module_fixture, InvalidHandleChangesNothing) {
    make();
    // A report carrying the platform's invalid handle is logged and ignored. The turn still raises
    // the wake signal.
    push("dev-a", 0, platmod_get_invalid_device_handle(pris.platmod));
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Bad device 'dev-a' change request, invalid handle"), 1u);
    EXPECT_TRUE(pris.devices == nullptr);
    EXPECT_TRUE(wake_raised());
}

TEST_F(module_fixture, AddRemoveAndReAdd) {
    make();
    push("dev-a", 0, 7);
    module_process_device_changes(module);
    ASSERT_EQ(device_ids(), std::vector<std::string>{"dev-a"});
    device_t* device = pris.devices;

    // A second add of dev-a is refused as a duplicate. The removal with handle 8 fails because the
    // device holds handle 7.
    push("dev-a", 0, 7);
    push("dev-a", 1, 8);
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Failed to add device 'dev-a', device with same unique identifier already exists"),
              1u);
    EXPECT_EQ(log.count_containing("Device 'dev-a' removal failed, handle mismatch"), 1u);
    EXPECT_EQ(device_state_get_device_handle(&device->state), 7u) << "the device stays connected";

    // A removal with the matching handle sets the device's handle to the invalid one but leaves it
    // in the list.
    push("dev-a", 1, 7);
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Device 'dev-a' removed"), 1u);
    EXPECT_EQ(device_state_get_device_handle(&device->state), platmod_get_invalid_device_handle(pris.platmod));

    // No incoming-data step has run since the removal: its shutdown is pending.
    push("dev-a", 0, 9);
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Device 'dev-a' re-added (fw_upgrading : false, pending_shutdown true)"), 1u);
    EXPECT_EQ(device_state_get_device_handle(&device->state), 9u);
    EXPECT_EQ(device_ids(), std::vector<std::string>{"dev-a"}) << "reconnected, not created again";
}

// Removes every occurrence of id in place, keeps the order of the rest and shrinks count.
void drop(platmod_id_list_t& list, int32_t id) {
    int32_t kept = 0;
    for (int32_t i = 0; i < list.count; ++i)
        if (list.ids[i] != id) list.ids[kept++] = list.ids[i];
    list.count = kept;
}

// True when stream appears among the first stream_count entries of caps.streams.
bool lists_stream(const device_capabilities_t& caps, prp_stream_enum_t stream) {
    return std::find(caps.streams, caps.streams + caps.stream_count, stream) != caps.streams + caps.stream_count;
}

// A device described again after its module reconnected it offers what the
// new report lists, and what the first did besides: a read its device
// refused on one connection neither takes what a client may hold nor keeps
// out what the device now gives. Its information is the new report's, a
// mounting it does not tell is kept, and it stays the one connected device.
// Only a connected device's own handle describes it again.
TEST_F(module_fixture, ADeviceDescribedAgainOffersWhatItGivesNowBesidesWhatItGave) {
    make();
    // The first report lacks the device-name property and the eye-openness stream. The second
    // lacks faults. The device must end up with the union of both.
    platmod_device_list_changed_data_t first = report("dev-a");
    drop(first.readable_properties, PLATMOD_PROPERTY_DEVICE_NAME);
    drop(first.streams, PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS);
    platmod_device_list_change_callback(pris.platmod, 7, &first, module);
    module_process_device_changes(module);
    ASSERT_EQ(device_ids(), std::vector<std::string>{"dev-a"});
    device_t* device = pris.devices;
    ASSERT_FALSE(device_state_property_get_supported(&device->state, PRP_PROPERTY_ENUM_DEVICE_NAME));

    platmod_device_list_changed_data_t again = report("dev-a", PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN);
    drop(again.readable_properties, PLATMOD_PROPERTY_FAULTS);
    snprintf(again.device_info.serial_number, sizeof again.device_info.serial_number, "SN-AGAIN");
    again.mounting_geometry_valid = 0;
    platmod_device_list_change_callback(pris.platmod, 7, &again, module);
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Device 'dev-a' described again"), 1u);
    EXPECT_EQ(log.count_containing("already exists"), 0u);
    EXPECT_EQ(device_ids(), std::vector<std::string>{"dev-a"});
    EXPECT_EQ(device_state_get_device_handle(&device->state), 7u);
    EXPECT_TRUE(device_state_property_get_supported(&device->state, PRP_PROPERTY_ENUM_DEVICE_NAME));
    EXPECT_TRUE(device_state_property_get_supported(&device->state, PRP_PROPERTY_ENUM_FAULTS));
    EXPECT_TRUE(lists_stream(device->state.capabilities, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS));
    prp_type_device_info_t info{};
    device_state_get_device_info(&device->state, &info, nullptr);
    EXPECT_STREQ(info.text_1, "SN-AGAIN");
    EXPECT_EQ(device->state.geometry[0], 7u) << "the mounting it did not tell again went";

    // A snapshot of the capabilities. A described-again report with the wrong handle, or for an
    // unknown id, must leave them byte for byte unchanged.
    const device_capabilities_t before = device->state.capabilities;
    push("dev-a", PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN, 8);
    push("dev-z", PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN, 7);
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Device 'dev-a' description failed, handle mismatch"), 1u);
    EXPECT_EQ(log.count_containing("Device 'dev-z' described again, but device was unknown to the runtime."), 1u);
    EXPECT_EQ(device_ids(), std::vector<std::string>{"dev-a"});
    EXPECT_EQ(memcmp(&before, &device->state.capabilities, sizeof before), 0);
}

TEST_F(module_fixture, UnknownKindsAndUnknownRemovalsAreLogged) {
    make();
    // Kinds 7 and 5 are unknown and are logged in hex. Removing dev-b before it exists is logged,
    // then dev-b is added, so it is the only device left.
    push("dev-a", 7);
    push("dev-b", 1);
    push("dev-b", 0);
    push("dev-b", 5);
    module_process_device_changes(module);
    EXPECT_EQ(log.count_containing("Device 'dev-a' reported unknown state (0x7)."), 1u);
    EXPECT_EQ(log.count_containing("Device 'dev-b' removed, but device was unknown to the runtime."), 1u);
    EXPECT_EQ(log.count_containing("Device 'dev-b' reported unknown state (0x5)."), 1u);
    EXPECT_EQ(device_ids(), std::vector<std::string>{"dev-b"});
}

TEST_F(module_fixture, DestroyLogsQueuedReportsAsDropped) {
    make();
    push("dev-a");
    push("dev-b");
    // Destroying with reports still queued logs each one as dropped and applies none of them.
    module_destroy(module);
    module = nullptr;
    EXPECT_EQ(log.count_containing("Dropped device change package regarding device 'dev-a'"), 1u);
    EXPECT_EQ(log.count_containing("Dropped device change package regarding device 'dev-b'"), 1u);
    EXPECT_TRUE(pris.devices == nullptr);
}

TEST_F(module_fixture, CreationFailuresGiveEverythingBack) {
    // The first call passes no pris. The second passes no out pointer and writes the "Invalid
    // parameter (module)" line.
    EXPECT_FALSE(module_create(nullptr, &module, false));
    EXPECT_FALSE(module_create(&pris, nullptr, false));
    EXPECT_EQ(log.count_containing("Invalid parameter (module)"), 1u);
    // Refusing exactly sizeof(module_t) makes the module allocation fail. The failure must be
    // logged with that size, and module must stay null.
    allocator.refuse = [](size_t size) { return size == sizeof(module_t); };
    EXPECT_FALSE(module_create(&pris, &module, false));
    EXPECT_EQ(log.count_containing("Failed to allocate data for module! (size : " + std::to_string(sizeof(module_t)) +
                                   ")"),
              1u);
    EXPECT_TRUE(module == nullptr);
}

TEST_F(module_fixture, ManagerThreadAppliesReportsInServiceMode) {
    make(true);
    push("dev-a");
    // Polls the log for up to about 20 seconds, 1 ms at a time, until the manager thread has
    // applied the add.
    for (int i = 0; i < 20000 && log.count_containing("Device 'dev-a' added") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(log.count_containing("Device 'dev-a' added (fw_upgrading : false)"), 1u);
    module_destroy(module);
    module = nullptr;
    EXPECT_EQ(log.count_containing("Device manager thread started"), 1u);
    EXPECT_EQ(log.count_containing("Device manager thread shutting down"), 1u);
}

}  // namespace
