// Client bytes into a service-mode device over the fake platform module: the
// intake, the message handler and the subscription table, without sockets.
// After every input each pool message is back and every block is freed.
//
// Input: one control byte (bit 0: time-sync channel, else command; bit 1:
// handshake left unfinished), then the byte stream, fed in pieces whose sizes
// come from the stream's own bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "fake_platmod.h"

namespace {

// Aborting is what makes the fuzzer record the input as a finding; the printed text names the rule
// that broke.
[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_service_intake: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// A header that announces 64 MiB must not cost that much on every run.
constexpr size_t kLargestAllocation = 1 << 21;

// Counts the blocks handed out and not yet released; run compares this count with the one taken
// after setup, so a block that an input leaves behind shows up.
struct fuzz_allocator {
    long live;

    static void* alloc(void* user, size_t size) {
        // Any request over 2 MiB gets NULL, as a failed allocation would, except one of exactly
        // the device record's size, which device_create in the harness must get.
        if (size > kLargestAllocation && size != sizeof(device_t)) return nullptr;
        ++static_cast<fuzz_allocator*>(user)->live;
        return std::malloc(size);
    }
    static void release(void* user, void* block) {
        check(block != nullptr, "released NULL");
        --static_cast<fuzz_allocator*>(user)->live;
        std::free(block);
    }
};

void quiet(void*, pris_log_level_t, const char*) {}

// Built once and reused by every input, so run has to leave the device, its pool and the allocator
// as it found them; the checks at the end of run enforce that.
struct harness_t {
    fuzz_allocator allocator{};
    alignas(16) uint8_t platmod_memory[1 << 16];
    pris_t pris{};
    device_t* device = nullptr;
    long baseline = 0;

    harness_t() {
        fake_platmod_reset();
        pris.log = pris_log_t{quiet, nullptr, nullptr};
        pris.allocator = pris_custom_alloc_t{&allocator, fuzz_allocator::alloc, fuzz_allocator::release};
        pris.logging = logging_setup{common_log_to_pris_log, nullptr, "pris", &pris};
        pris.prp_logging = logging_setup{prp_log_to_pris_log, nullptr, "prp", &pris};
        pris.threaded = true;
        std::strcpy(pris.url_base, "qarel-prp://fuzz-");
        pris.sif = sif_context_create(1, 7, 4, pris.sif_memory, sizeof(pris.sif_memory));
        pris.list_mutex = sif_mutex_create(pris.sif);
        pris.command_sender.send_event = sif_event_create(pris.sif, 1);
        pris.timesync_sender.send_event = sif_event_create(pris.sif, 1);
        pris.subscription_sender.send_event = sif_event_create(pris.sif, 1);
        platmod_create_config_t config{};
        config.memory = platmod_memory;
        config.memory_size = sizeof platmod_memory;
        check(platmod_create(&pris.platmod, &config) == PLATMOD_ERROR_NO_ERROR, "platmod_create");
        device_list_change_data_t entry{};
        fake_platmod_build_report(FAKE_PLATMOD_PROFILE_VOCABULARY, &entry.data);
        check(device_create(&pris, &entry), "device_create");
        device = pris.devices;
        // The input is processed on this thread, one step at a time.
        sif_simp_event_signal(device->stop_event);
        sif_simp_event_signal(device->command_event);
        sif_thread_join(device->command_thread);
        device->command_thread = nullptr;
        // Taken after setup, so the blocks the device itself keeps are the level every run must
        // return to.
        baseline = allocator.live;
    }

    // Reads each message left in a ring and gives it back to the device pool; a reply that was
    // queued but never sent would otherwise fail the pool count at the end of run.
    void drain(circular_buffer_t* ring) {
        client_message_t entry;
        while (circular_buffer_read(ring, &entry)) {
            message_pool_release_client_message(&device->pool, &entry);
        }
    }

    void run(const uint8_t* data, size_t size) {
        fake_platmod_reset();
        // Bit 0 picks the time-sync intake and bit 1 leaves the handshake unfinished; the byte is
        // then dropped from the stream.
        const uint8_t control = data[0];
        ++data;
        --size;
        server_t* server = device->server;
        const int pid = static_cast<int>(getpid());
        // All three clients connect under id 0, the same id the intake calls below pass.
        check(server_on_client_connected(server, CLIENT_TYPE_COMMAND, 0, pid), "command client");
        check(server_on_client_connected(server, CLIENT_TYPE_SUBSCRIPTION, 0, pid), "subscription client");
        check(server_on_client_connected(server, CLIENT_TYPE_TIMESYNC, 0, pid), "timesync client");
        pris_handle_t command, subscription;
        check(server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, 0, &command), "command handle");
        check(server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, 0, &subscription), "subscription");
        {
            // The wrappers hold the two client records only inside this block, so the pairing is
            // written before any data arrives.
            scoped_handle_wrapper_t<command_client_t> c(server, command);
            scoped_handle_wrapper_t<subscription_client_t> s(server, subscription);
            c.record->paired_subscription = subscription;
            c.record->handshake_complete = (control & 2) == 0;
            s.record->paired_command = command;
        }
        size_t offset = 0;
        while (offset < size) {
            // A piece's size comes from its own first byte, 1 + byte % 97, so 1 to 97 bytes, cut
            // to what is left; a first byte of 200 gives 1 + 6 = 7 bytes.
            size_t piece = std::min<size_t>(size - offset, 1 + data[offset] % 97);
            if (control & 1) {
                device_deserialize_incoming_data_timesync(device, 0, data + offset, piece);
            } else {
                device_deserialize_incoming_data_command(device, 0, data + offset, piece);
            }
            offset += piece;
        }
        device_process_commands(device);
        drain(&device->command_response_ring);
        drain(&device->timesync_response_ring);
        drain(&device->subscription_ring);

        // Each client is disconnected; for command and subscription the paired handle returned is
        // used to drop every subscription left, which the subscription_count check relies on.
        for (client_type_t type : {CLIENT_TYPE_COMMAND, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_TIMESYNC}) {
            pris_handle_t paired = device_on_client_disconnected(device, type, 0);
            if (type != CLIENT_TYPE_TIMESYNC) device_unsubscribe_all(device, paired);
        }
        // Disconnecting may queue more work and replies, which are run and drained before the pool
        // is counted.
        device_process_commands(device);
        drain(&device->command_response_ring);
        drain(&device->timesync_response_ring);
        drain(&device->subscription_ring);
        server_cleanup_pending_clients(server);

        check(device->subscription_count == 0, "subscriptions left");
        check(!device->field_of_use_notifications, "field of use left subscribed");
        check(message_pool_free_count(&device->pool) == MESSAGE_POOL_SIZE, "pool message lost");
        check(allocator.live == baseline, "allocator unbalanced");
        // Runs after the checks, so values an input cached do not carry over to the next input on
        // the shared device.
        property_cache_remove_all(&device->property_cache);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Created on the first call and never destroyed; an empty input has no control byte and is
    // skipped.
    static harness_t* harness = new harness_t();
    if (size == 0) return 0;
    harness->run(data, size);
    return 0;
}
