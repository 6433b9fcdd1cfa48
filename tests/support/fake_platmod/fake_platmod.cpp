// The scripted platform module.
#include "fake_platmod.h"

#include <cstring>
#include <memory>
#include <mutex>

// The fake's own module record; the real one is not linked beside it.
struct platmod_t {
    platmod_create_config_t config;
};

namespace {

constexpr platmod_device_handle_t DEVICE_HANDLE = 0;
constexpr platmod_device_handle_t INVALID_HANDLE = ~platmod_device_handle_t{0};

struct fake_t {
    std::mutex lock;
    int api_version = PLATMOD_API_VERSION;
    platmod_error_t start_result = PLATMOD_ERROR_NO_ERROR;
    fake_platmod_profile_t profile = FAKE_PLATMOD_PROFILE_LEGACY;
    std::string build_version = "fake-platmod 1.0";
    std::vector<std::string> calls;
    platmod_t* started = nullptr;
    platmod_device_list_changed_fn callback = nullptr;
    void* user_data = nullptr;
};

fake_t& fake() {
    static fake_t instance;
    return instance;
}

void log_call(const char* name) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().calls.emplace_back(name);
}

void set_list(platmod_id_list_t& list, std::initializer_list<int32_t> ids) {
    list.count = 0;
    for (int32_t id : ids) {
        list.ids[list.count++] = id;
    }
}

void set_range(platmod_id_list_t& list, int32_t first, int32_t last) {
    list.count = 0;
    for (int32_t id = first; id <= last; ++id) {
        list.ids[list.count++] = id;
    }
}

// Cycles through 0..modulo-1 until the list holds its capacity.
void fill_cycling(platmod_id_list_t& list, int32_t modulo) {
    for (int32_t i = 0; i < PLATMOD_ID_LIST_CAPACITY; ++i) {
        list.ids[i] = i % modulo;
    }
    list.count = PLATMOD_ID_LIST_CAPACITY;
}

void add_compound(platmod_device_list_changed_data_t& report, int32_t kind, std::initializer_list<int32_t> members) {
    platmod_compound_stream_entry_t& entry = report.compound_streams[report.compound_stream_count++];
    entry.compound_stream = kind;
    entry.stream_count = 0;
    for (int32_t id : members) {
        entry.streams[entry.stream_count++] = id;
    }
}

void copy_text(char* to, size_t size, const char* from) {
    strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

void fill_device_info(platmod_device_info_t& info) {
    copy_text(info.serial_number, sizeof info.serial_number, "MK560-0001");
    copy_text(info.model, sizeof info.model, "Fake Model");
    copy_text(info.generation, sizeof info.generation, "GEN4");
    copy_text(info.firmware_version, sizeof info.firmware_version, "1.2.3");
    copy_text(info.unused_1, sizeof info.unused_1, "fifth");
    copy_text(info.property_key_0, sizeof info.property_key_0, "SCREEN");
    for (int i = 0; i < 4; ++i) {
        char text[16];
        snprintf(text, sizeof text, "text-%d", 7 + i);
        copy_text(info.unused_2[i], sizeof info.unused_2[i], text);
    }
    copy_text(info.property_key_3, sizeof info.property_key_3, "key-3");
    copy_text(info.property_key_4, sizeof info.property_key_4, "key-4");
}

void fill_legacy(platmod_device_list_changed_data_t& r) {
    // A screen-based tracker with status, capabilities (per-eye calibration,
    // enabled eye), gaze with eye openness, presence, images and diagnostics.
    set_list(r.readable_properties, {9, 19, 20, 0, 2, 3, 5, 6, 7, 8, 14, 11});
    set_list(r.settable_properties, {9, 0, 2, 3, 7, 8, 14, 11});
    set_list(r.subscribable_properties, {9, 19, 20, 0, 2, 5, 6, 8, 14, 11});
    set_list(r.enumerable_properties, {9});
    set_list(r.streams, {0, 1, 4, 5, 6, 7, 33, 8, 14, 19});
    set_list(r.commands, {10, 11, 0, 1, 2, 3, 4, 5, 6, 9, 18, 19, 20});
    add_compound(r, 0, {9, 10, 11, 12, 13});
    r.mounting_geometry_valid = 1;
    r.mounting_geometry = platmod_mounting_geometry_t{7, 1.5f, -2.5f, {1, 2, 3}, {4, 5, 6}};
    r.form_factor = PLATMOD_FORM_FACTOR_SCREEN_BASED;
}

void fill_vocabulary(platmod_device_list_changed_data_t& r) {
    set_range(r.readable_properties, 0, 22);
    set_range(r.settable_properties, 0, 22);
    set_range(r.subscribable_properties, 0, 22);
    set_range(r.enumerable_properties, 0, 22);
    set_range(r.streams, 0, 33);
    set_range(r.commands, 0, 22);
    add_compound(r, 0, {9, 10, 11, 12, 13});
    add_compound(r, 1, {16, 17});
    add_compound(r, 2, {9, 10, 11, 12, 13, 20});
    add_compound(r, 3, {11, 13});
}

void fill_overlong(platmod_device_list_changed_data_t& r) {
    fill_cycling(r.readable_properties, 23);
    fill_cycling(r.settable_properties, 23);
    fill_cycling(r.subscribable_properties, 23);
    fill_cycling(r.enumerable_properties, 23);
    fill_cycling(r.streams, 34);
    fill_cycling(r.commands, 23);
    for (int32_t i = 0; i < 256; ++i) {
        platmod_compound_stream_entry_t& entry = r.compound_streams[i];
        entry.compound_stream = i % 4;
        for (int32_t m = 0; m < PLATMOD_COMPOUND_MEMBER_CAPACITY; ++m) {
            entry.streams[m] = m;
        }
        entry.stream_count = PLATMOD_COMPOUND_MEMBER_CAPACITY;
    }
    r.compound_stream_count = 256;
}

void fill_compound_kinds(platmod_device_list_changed_data_t& r) {
    set_list(r.streams, {0});
    add_compound(r, 0, {9});
    add_compound(r, 1, {16, 17});
    add_compound(r, 2, {10, 12});
    add_compound(r, 3, {11});
}

bool push(platmod_device_handle_t handle, const platmod_device_list_changed_data_t& report) {
    platmod_t* platmod;
    platmod_device_list_changed_fn callback;
    void* user_data;
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        platmod = fake().started;
        callback = fake().callback;
        user_data = fake().user_data;
    }
    if (callback == nullptr) {
        return false;
    }
    callback(platmod, handle, &report, user_data);
    return true;
}

std::unique_ptr<platmod_device_list_changed_data_t> report_of(fake_platmod_profile_t profile) {
    auto report = std::make_unique<platmod_device_list_changed_data_t>();
    fake_platmod_build_report(profile, report.get());
    return report;
}

}  // namespace

void fake_platmod_reset() {
    fake_t& f = fake();
    std::lock_guard<std::mutex> guard(f.lock);
    f.api_version = PLATMOD_API_VERSION;
    f.start_result = PLATMOD_ERROR_NO_ERROR;
    f.profile = FAKE_PLATMOD_PROFILE_LEGACY;
    f.build_version = "fake-platmod 1.0";
    f.calls.clear();
    f.started = nullptr;
    f.callback = nullptr;
    f.user_data = nullptr;
}

void fake_platmod_set_api_version(int version) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().api_version = version;
}

void fake_platmod_set_start_result(platmod_error_t result) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().start_result = result;
}

void fake_platmod_set_profile(fake_platmod_profile_t profile) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().profile = profile;
}

void fake_platmod_set_build_version(const char* text) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().build_version = text != nullptr ? text : "";
}

void fake_platmod_build_report(fake_platmod_profile_t profile, platmod_device_list_changed_data_t* out) {
    memset(out, 0, sizeof *out);
    out->change_kind = 0;
    copy_text(out->device_id, sizeof out->device_id, FAKE_PLATMOD_DEVICE_ID);
    out->lists_valid = 1;
    out->device_info_valid = 1;
    fill_device_info(out->device_info);
    switch (profile) {
    case FAKE_PLATMOD_PROFILE_EMPTY: break;
    case FAKE_PLATMOD_PROFILE_LEGACY: fill_legacy(*out); break;
    case FAKE_PLATMOD_PROFILE_VOCABULARY: fill_vocabulary(*out); break;
    case FAKE_PLATMOD_PROFILE_OVERLONG: fill_overlong(*out); break;
    case FAKE_PLATMOD_PROFILE_COMPOUND_KINDS: fill_compound_kinds(*out); break;
    }
}

bool fake_platmod_push_report(platmod_device_handle_t handle, const platmod_device_list_changed_data_t& report) {
    return push(handle, report);
}

bool fake_platmod_push_added(fake_platmod_profile_t profile) { return push(DEVICE_HANDLE, *report_of(profile)); }

bool fake_platmod_push_removed() {
    auto report = report_of(FAKE_PLATMOD_PROFILE_EMPTY);
    report->change_kind = 1;
    return push(DEVICE_HANDLE, *report);
}

bool fake_platmod_push_unknown_kind(int32_t kind) {
    auto report = report_of(FAKE_PLATMOD_PROFILE_EMPTY);
    report->change_kind = kind;
    return push(DEVICE_HANDLE, *report);
}

bool fake_platmod_push_invalid_handle() { return push(INVALID_HANDLE, *report_of(FAKE_PLATMOD_PROFILE_LEGACY)); }

std::vector<std::string> fake_platmod_calls() {
    std::lock_guard<std::mutex> guard(fake().lock);
    return fake().calls;
}

extern "C" {

int platmod_get_api_version(void) {
    log_call(__func__);
    std::lock_guard<std::mutex> guard(fake().lock);
    return fake().api_version;
}

platmod_error_t platmod_get_build_version(platmod_t*, char* buffer) {
    log_call(__func__);
    if (buffer == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(fake().lock);
    copy_text(buffer, 256, fake().build_version.c_str());
    return PLATMOD_ERROR_NO_ERROR;
}

int platmod_get_uuid(char* buffer, size_t size) {
    log_call(__func__);
    if (buffer != nullptr && size > 0) {
        copy_text(buffer, size, "00000000-0000-4000-8000-000000000000");
    }
    return 1;
}

platmod_error_t platmod_create(platmod_t** out, const platmod_create_config_t* config) {
    log_call(__func__);
    if (out == nullptr || config == nullptr || config->memory == nullptr || config->memory_size < sizeof(platmod_t)) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    auto* platmod = static_cast<platmod_t*>(config->memory);
    platmod->config = *config;
    *out = platmod;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_start(platmod_t* platmod, platmod_device_list_changed_fn callback, void* user_data, int,
                              platmod_logging_t) {
    log_call(__func__);
    platmod_error_t result;
    fake_platmod_profile_t profile;
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        result = fake().start_result;
        profile = fake().profile;
        if (result == PLATMOD_ERROR_NO_ERROR) {
            fake().started = platmod;
            fake().callback = callback;
            fake().user_data = user_data;
        }
    }
    if (result != PLATMOD_ERROR_NO_ERROR) {
        return result;
    }
    if (callback != nullptr) {
        callback(platmod, DEVICE_HANDLE, report_of(profile).get(), user_data);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_stop(platmod_t*) {
    log_call(__func__);
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().callback = nullptr;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_destroy(platmod_t*) {
    log_call(__func__);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t*) { return INVALID_HANDLE; }

bool platmod_is_valid_device_handle(platmod_t*, platmod_device_handle_t handle) { return handle == DEVICE_HANDLE; }

platmod_error_t platmod_process(platmod_t*, int64_t) {
    log_call(__func__);
    return PLATMOD_ERROR_NO_ERROR;
}

int platmod_data_in_buffer(platmod_t*) { return 0; }

void platmod_clear_buffers(platmod_t*) { log_call(__func__); }

int platmod_get_wait_objects(platmod_t*, platmod_transports_t* transports) {
    log_call(__func__);
    if (transports != nullptr) {
        *transports = platmod_transports_t{};
    }
    return 0;
}

void platmod_release_wait_objects(platmod_t*) { log_call(__func__); }

platmod_error_t platmod_reconnect(platmod_t*) {
    log_call(__func__);
    return PLATMOD_ERROR_NO_ERROR;
}

}  // extern "C"
