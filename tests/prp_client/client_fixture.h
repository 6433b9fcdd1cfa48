// A PRP client on the heap in front of a fake service, the way each test
// needs it: the service on its own thread or pumped from the client's
// keep-alive, serialised or embedded.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fake_prp_service.h"
#include "prp_client.h"
#include "prp_client_internal.h"
#include "recording_log.h"

struct counting_allocator {
    std::atomic<int> blocks{0};
    std::atomic<size_t> largest{0};  // the largest block asked for, given or not
    std::atomic<size_t> refuse_above{SIZE_MAX};

    static void* alloc(void* self, size_t size) {
        auto* a = static_cast<counting_allocator*>(self);
        if (size > a->largest) a->largest = size;
        if (size > a->refuse_above) return nullptr;
        ++a->blocks;
        return std::malloc(size);
    }
    static void release(void* self, void* block) {
        --static_cast<counting_allocator*>(self)->blocks;
        std::free(block);
    }
    prp_accumulator_alloc_t record() { return {this, alloc, release}; }
};

// The client library's block for a client.
struct client_memory {
    alignas(16) uint8_t bytes[36864];
};

inline prp_client_config_t client_config(const std::string& url, prp_client_keep_alive_t keep_alive = nullptr,
                                         void* keep_alive_user = nullptr) {
    prp_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
    const uint32_t version[4] = {4, 19, 0, 3};
    std::memcpy(config.client_version, version, sizeof version);
    config.keep_alive = keep_alive;
    config.keep_alive_user = keep_alive_user;
    config.field_of_use = PRP_FIELD_OF_USE_1;
    return config;
}

// Shortens the waits for one test.
struct short_deadlines {
    explicit short_deadlines(uint64_t response_us, uint64_t timesync_us = 1'000'000) {
        prp_client_internal::set_deadlines({response_us, timesync_us});
    }
    ~short_deadlines() {
        prp_client_internal::set_deadlines(
            {prp_client_internal::RESPONSE_DEADLINE_US, prp_client_internal::TIMESYNC_REPLY_WAIT_US});
    }
};

enum class service_run { thread, pumped };

// One way to reach the scripted service: a URL scheme and how it runs.
struct link_case {
    const char* name;
    const char* scheme;
    service_run run;
};

// Every scheme and run the client meets: serialising on a thread of the
// service's own or pumped from the keep-alive, and embedded records likewise.
inline const link_case kAllLinks[] = {
    {"serialised_thread", "qarel-prp://", service_run::thread},
    {"serialised_pumped", "prp-internal://", service_run::pumped},
    {"embedded_thread", "prp-embedded://", service_run::thread},
    {"embedded_pumped", "prp-embedded://", service_run::pumped},
};

struct client_setup {
    std::unique_ptr<fake_prp_service> service;
    std::unique_ptr<client_memory> memory = std::make_unique<client_memory>();
    counting_allocator allocator;
    recording_log log;
    prp_client_t* client = nullptr;

    client_setup(const std::string& url, service_run run, fake_prp_service_options options = {}) {
        options.url = url;
        service = std::make_unique<fake_prp_service>(options);
        if (run == service_run::thread) {
            started = service->start();
        } else {
            started = service->listen();
            pumped = true;
        }
    }
    ~client_setup() {
        if (client != nullptr) prp_client_destroy(client);
        service.reset();
    }

    prp_error_enum_t create() {
        prp_client_config_t config = pumped ? client_config(service->options().url, fake_prp_service::pump_callback,
                                                            service.get())
                                            : client_config(service->options().url);
        config.on_stream = callbacks.on_stream;
        config.on_stream_user = callbacks.on_stream_user;
        config.on_compound_stream = callbacks.on_compound_stream;
        config.on_compound_stream_user = callbacks.on_compound_stream_user;
        config.on_notification = callbacks.on_notification;
        config.on_notification_user = callbacks.on_notification_user;
        return prp_client_create(&client, memory.get(), sizeof(client_memory), &config, log.setup(),
                                 allocator.record(), nullptr, nullptr);
    }

    bool started = false;
    bool pumped = false;
    prp_client_config_t callbacks{};  // only the subscription callbacks are taken
};
