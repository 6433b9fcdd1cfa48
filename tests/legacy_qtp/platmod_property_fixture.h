// A platform module with its locks and a device state set by the test, no
// tracker: for the cached properties, the subscriber slots and the two
// notification stages. Records what the property callbacks receive.
#pragma once

#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_api.h"

// A module made by platmod_create over memory the fixture owns and never started by SetUp. The sif
// context and the three mutexes the property code locks are created by hand, and tests set the
// device state directly.
struct property_module : ::testing::Test {
    test_api api;
    // A 16-byte aligned block that holds the module for the whole test. TearDown frees it only
    // after platmod_destroy.
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, "qarel-qtp://none", "device-1",
                                             memory, PLATMOD_MEMORY_SIZE};
        // A failing ASSERT here stops SetUp, and gtest then skips the test body.
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        // The context is built inside the module's own sif_memory buffer.
        platmod->sif = sif_context_create(3, 0, 0, platmod->sif_memory, sizeof(platmod->sif_memory));
        ASSERT_NE(platmod->sif, nullptr);
        platmod->data_mutex = sif_mutex_create(platmod->sif);
        platmod->subscriber_mutex = sif_mutex_create(platmod->sif);
        platmod->state_mutex = sif_mutex_create(platmod->sif);
        ASSERT_NE(platmod->state_mutex, nullptr);
    }
    // Stop and destroy must run before the memory is freed, because the module lives inside that
    // block.
    void TearDown() override {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
    }

    // A status read in which every entry was listed with these values.
    void know_status(uint32_t calibration_active, uint32_t calibration_id, uint32_t paused, uint32_t power_save,
                     uint32_t remote_wake, uint32_t exclusive, const char* faults, const char* warnings) {
        // The fields alternate value and presence mark in struct order: power save, remote wake,
        // paused, exclusive, calibration active, calibration id, faults, warnings. This differs
        // from the argument order. Every mark is 1, and both texts start zeroed.
        tracker_device_status_t& s = platmod->device.status;
        s = {power_save, 1, remote_wake, 1, paused, 1, exclusive, 1, calibration_active, 1, calibration_id, 1,
             {}, 1, {}, 1};
        // Copying at most size minus one bytes into the zeroed array keeps a terminator even for a
        // text that is too long.
        std::strncpy(s.faults, faults, sizeof(s.faults) - 1);
        std::strncpy(s.warnings, warnings, sizeof(s.warnings) - 1);
        platmod->device.status_known = true;
    }

    // Scans the whole log from the start and keeps the entries that contain the '): error "'
    // marker, so the count only grows.
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    // The one error line logged since the last call, or "" when none.
    std::string take_error() {
        // seen_errors counts the lines already taken. With 2 seen and 3 logged, it returns the
        // third line and sets seen_errors to 3; with 2 seen and 2 logged, it returns "".
        const auto lines = error_lines();
        std::string last = lines.size() > seen_errors ? lines.back() : "";
        EXPECT_LE(lines.size(), seen_errors + 1) << "more than one error line";
        seen_errors = lines.size();
        return last;
    }
    size_t seen_errors = 0;
};

// What each property callback received, in order, as text.
struct received {
    std::vector<std::string> values;

    // user must be the received object that was passed at subscribe.
    static received& of(void* user) { return *static_cast<received*>(user); }
    static void flag(platmod_bool_t v, void* user) { of(user).values.push_back(std::to_string(v)); }
    static void number(int32_t v, void* user) { of(user).values.push_back(std::to_string(v)); }
    static void hertz(uint32_t v, void* user) { of(user).values.push_back(std::to_string(v)); }
    static void eye(platmod_enabled_eye_t v, void* user) { of(user).values.push_back(std::to_string(v)); }
    // %g prints -256 as "-256" and 160.5 as "160.5", the form AREA uses.
    static void area(const platmod_display_area_t* a, void* user) {
        char text[160];
        std::snprintf(text, sizeof(text), "%g %g %g | %g %g %g | %g %g %g", a->top_left.x, a->top_left.y,
                      a->top_left.z, a->top_right.x, a->top_right.y, a->top_right.z, a->bottom_left.x,
                      a->bottom_left.y, a->bottom_left.z);
        of(user).values.push_back(text);
    }
    // Gives "zero box" only when every coordinate of every corner is 0.
    static void box(const platmod_track_box_t* b, void* user) {
        bool zero = true;
        for (const auto& c : b->corners) zero = zero && c.x == 0 && c.y == 0 && c.z == 0;
        of(user).values.push_back(zero ? "zero box" : "box");
    }
    static void faults(const platmod_faults_t* f, void* user) { of(user).values.push_back("F:" + text_of(f->text)); }
    static void warnings(const platmod_warnings_t* w, void* user) {
        of(user).values.push_back("W:" + text_of(w->text));
    }
    // Fails when the text is not terminated within its 512 bytes.
    static std::string text_of(const char (&text)[512]) {
        // strnlen never reads past the 512 bytes. An unterminated text fails the EXPECT and still
        // returns all 512 characters.
        const size_t length = strnlen(text, sizeof(text));
        EXPECT_LT(length, sizeof(text));
        return std::string(text, length);
    }
};
