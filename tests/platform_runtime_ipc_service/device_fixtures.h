// A service device as the property, callback and command units see it:
// pool, subscription ring, cache, state, calibration mutex and the
// instance's subscription send event, over the fake platform module.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "device.h"
#include "fake_platmod.h"
#include "server_fixtures.h"
#include "service_fixtures.h"

// The device is assembled field by field on top of the server fixture. pris and device come from
// calloc, so every field starts at zero, and free releases them without running any destructor.
struct device_fixture_t : server_fixture_t {
    // Memory handed to platmod_create for the module instance.
    alignas(16) unsigned char platmod_memory[4096]{};
    platmod_t* platmod = nullptr;
    std::unique_ptr<pris_t, decltype(&free)> pris{static_cast<pris_t*>(calloc(1, sizeof(pris_t))), free};
    std::unique_ptr<device_t, decltype(&free)> device{static_cast<device_t*>(calloc(1, sizeof(device_t))), free};

    // user is the device passed at ring initialization. Entries dropped from the ring go back to
    // that device's pool.
    static void on_ring_removed(client_message_t* entry, void* user) {
        message_pool_release_client_message(&static_cast<device_t*>(user)->pool, entry);
    }

    void SetUp() override {
        // Reset first so that each test starts with an empty call log and default values.
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = platmod_memory;
        config.memory_size = sizeof platmod_memory;
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);

        pris->sif = sif_context_create(1, 7, 4, pris->sif_memory, sizeof pris->sif_memory);
        ASSERT_NE(pris->sif, nullptr);
        // The subscription send event belongs to pris's context, so it is destroyed before that
        // context.
        pris->subscription_sender.send_event = sif_event_create(pris->sif, 1);
        pris->platmod = platmod;
        pris->allocator = allocator.alloc();
        pris->log = log.sink();

        device_t* d = device.get();
        d->pris = pris.get();
        d->log = log.sink();
        snprintf(d->device_id, sizeof d->device_id, "%s", FAKE_PLATMOD_DEVICE_ID);
        snprintf(d->command_url, sizeof d->command_url, "%s", command_url.c_str());
        d->sif = sif_context_create(6, 2, 1, d->sif_memory, sizeof d->sif_memory);
        ASSERT_NE(d->sif, nullptr);
        ASSERT_TRUE(device_state_create(d->sif, &d->state));
        d->state.handle = 0;  // the fake's device
        ASSERT_TRUE(property_cache_create(d->sif, &d->property_cache));
        d->calibration_mutex = sif_mutex_create(d->sif);
        d->calibration_owner = PRIS_HANDLE_NONE;
        // d is passed as user so that on_ring_removed can reach the pool.
        ASSERT_TRUE(circular_buffer_init(&d->subscription_ring, on_ring_removed, nullptr, d));
        ASSERT_TRUE(message_pool_create(&d->pool, allocator.alloc(), d->device_id, log.sink()));
    }

    void TearDown() override {
        // The emitter stops before the device parts it could touch are destroyed. Each sif context
        // is destroyed after everything created from it.
        fake_platmod_stop_emitter();
        device_t* d = device.get();
        circular_buffer_term(&d->subscription_ring);
        message_pool_destroy(&d->pool);
        property_cache_destroy(&d->property_cache);
        device_state_destroy(&d->state);
        sif_mutex_destroy(d->calibration_mutex);
        sif_event_destroy(pris->subscription_sender.send_event);
        sif_context_destroy(d->sif);
        sif_context_destroy(pris->sif);
        server_fixture_t::TearDown();
    }

    // The next queued message, or NULL; the caller gives it back with release.
    client_message_t next_queued() {
        client_message_t entry{};
        if (!circular_buffer_read(&device->subscription_ring, &entry)) {
            // On an empty ring the message is set to NULL, so callers can test for it.
            entry.message = nullptr;
        }
        return entry;
    }
    void release(client_message_t* entry) { message_pool_release_client_message(&device->pool, entry); }
    int32_t queued() { return circular_buffer_count(&device->subscription_ring); }
    // Waits with a zero timeout, which makes it a poll; a return of 0 means the event was
    // signalled.
    bool send_event_signalled() { return sif_simp_event_timedwait(pris->subscription_sender.send_event, 0, 0) == 0; }

    // Counts the log lines at exactly this level that contain text anywhere.
    size_t lines_at(pris_log_level_t level, const std::string& text) {
        size_t n = 0;
        for (const pris_line_t& line : log.snapshot()) {
            n += (line.level == level && line.text.find(text) != std::string::npos) ? 1 : 0;
        }
        return n;
    }
};
