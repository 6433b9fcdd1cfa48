// A platform module started over the link-time fakes of the tracker and
// services clients, with a device whose status read lists every entry and
// whose capabilities offer the enabled eye. Tests script the tracker's
// answers and read the requests it saw since the start.
#pragma once

#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_api.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

struct fake_module : ::testing::Test {
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    size_t calls_at_start = 0;
    size_t errors_seen = 0;

    // What the set-up reads: override before start().
    tracker_device_status_t status{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 5, 1, "", 1, "", 1};
    tracker_capabilities_t capabilities{1, 0, 0, 0, 0, 0};
    tracker_display_area_t display_area{{-256, 160.5f, 30}, {256, 160.5f, 30}, {-256, 10.25f, 0}};

    void SetUp() override {
        fake_tracker::reset();
        fake_services::reset();
        const platmod_create_config_t config{api.get(),   nullptr, nullptr, nullptr, "qarel-qtp://fake", "device-9",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
    }

    void start() {
        fake_tracker::script(tracker_get_status, fake_tracker::output(status));
        fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
        fake_tracker::script(tracker_get_display_area, fake_tracker::output(display_area));
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
        mark();
    }
    static void ignore_log(void*, int32_t, const char*) {}

    // Forgets the requests and error lines so far.
    void mark() {
        calls_at_start = fake_tracker::calls().size();
        errors_seen = error_lines().size();
    }
    // The tracker functions called since the mark, deliveries and pump steps left out.
    std::vector<std::string> requests() {
        std::vector<std::string> names;
        const auto calls = fake_tracker::calls();
        for (size_t i = calls_at_start; i < calls.size(); ++i)
            if (calls[i].function.rfind("callback:", 0) != 0 && calls[i].function != "tracker_process_data")
                names.push_back(calls[i].function);
        return names;
    }
    // The last call of a function since the mark.
    fake_script::call_t last_call(const std::string& function) {
        const auto calls = fake_tracker::calls();
        for (size_t i = calls.size(); i > calls_at_start; --i)
            if (calls[i - 1].function == function) return calls[i - 1];
        ADD_FAILURE() << "no call of " << function;
        return {};
    }
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    // The error lines logged since the mark.
    std::vector<std::string> new_errors() {
        const auto lines = error_lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(errors_seen, lines.size())), lines.end()};
    }
};
