// Measures how many real clients get through while another user's program
// opens five connections at once on one channel of the service, over and
// over: CLIENTS clients (40 by default), one every 50 ms, each as the client
// library makes it (one create, the device name, one time sync), beside no
// such program and then beside one on each channel in turn. Run by hand, as
// root (the program runs as user 65534), inside in-own-network-namespace:
//   pris-connect-beside-bursts [CLIENTS]
// Prints one line per row: "ROW created N named N synced N of CLIENTS".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "fake_qtp_device.h"
#include "prp_test_service_process.h"

namespace {

struct one_attempt_tally {
    int created = 0;
    int named = 0;
    int synced = 0;
};

// One create, the device name, one time sync, each tried once; the steps
// that went through are counted.
void one_attempt_client(const std::string& url, const std::string& device_name, one_attempt_tally* tally) {
    auto memory = std::make_unique<client_memory>();
    counting_allocator allocator;
    const prp_client_config_t config = client_config(url);
    prp_client_t* client = nullptr;
    if (prp_client_create(&client, memory.get(), sizeof(client_memory), &config, silent_log(), allocator.record(),
                          nullptr, nullptr) != PRP_ERROR_ENUM_NO_ERROR) {
        return;
    }
    ++tally->created;
    std::string name;
    if (prp_client_property_get(
            client, PRP_PROPERTY_ENUM_DEVICE_NAME,
            [](const prp_property_union_t* value, void* user) {
                *static_cast<std::string*>(user) = value->device_name.value;
            },
            &name) == PRP_ERROR_ENUM_NO_ERROR &&
        name == device_name) {
        ++tally->named;
    }
    prp_client_timesync_data_t sample{};
    if (prp_client_timesync(client, &sample) == PRP_ERROR_ENUM_NO_ERROR) {
        ++tally->synced;
    }
    prp_client_destroy(client);
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 40;
    const std::string id = fake_qtp_unique_name("bursts");
    fake_qtp_device device{{id, false, 0x10008}};
    auto settings = device.settings();
    settings.device_name = "Device " + id;
    device.set_settings(settings);
    if (!device.start()) return 1;
    prp_test_service_process service;
    if (!service.start(device.url(), {"--log", "/dev/null"})) {
        std::fprintf(stderr, "no service\n");
        return 1;
    }
    for (const char* channel : {"", "command", "subscription", "timesync"}) {
        child_process burst;
        const bool bursting = *channel != '\0';
        if (bursting && (!burst.start("/usr/bin/python3", {"python3", PRP_HOSTILE_PEER_PATH, "--as-user", "65534",
                                                            "burst", service.url, channel, "1000000"}) ||
                         burst.line_with("BURSTING", 60'000) != "BURSTING")) {
            std::fprintf(stderr, "no burst on %s\n", channel);
            return 1;
        }
        one_attempt_tally tally;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < clients; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(50);
            one_attempt_client(service.url, settings.device_name, &tally);
        }
        std::string rounds;
        if (bursting) {
            close(burst.in_fd);
            burst.in_fd = -1;
            rounds = ", burst " + burst.line_with("ROUNDS", 60'000);
        }
        std::printf("%s created %d named %d synced %d of %d%s\n", bursting ? channel : "no-peer", tally.created,
                    tally.named, tally.synced, clients, rounds.c_str());
        std::fflush(stdout);
    }
    service.stop(SIGTERM);
    device.stop();
    return 0;
}
