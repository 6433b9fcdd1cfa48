// What the data stream and eye image tests share: recorders that copy what
// a callback was given, the stream errors seen, and a fake device offering
// chosen streams.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "eyetracker.h"
#include "fake_prp_service.h"
#include "sdk_fixture.h"

inline bool sdk_nan(float value) { return std::bit_cast<uint32_t>(value) == 0x7fc00000u; }

// Every record a callback was given, copied.
template <typename Record>
struct recorder {
    std::mutex lock;
    std::vector<Record> records;
    static void on(Record* record, void* self) {
        auto* r = static_cast<recorder*>(self);
        std::lock_guard hold(r->lock);
        r->records.push_back(*record);
    }
    size_t size() {
        std::lock_guard hold(lock);
        return records.size();
    }
    Record last() {
        std::lock_guard hold(lock);
        return records.back();
    }
    std::vector<Record> all() {
        std::lock_guard hold(lock);
        return records;
    }
};

struct stream_errors {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> seen;  // source, message
    static void on(QarelProStreamErrorData* data, void* self) {
        auto* r = static_cast<stream_errors*>(self);
        std::lock_guard hold(r->lock);
        r->seen.emplace_back(data->source, data->message);
    }
    size_t count(int source, const std::string& message) {
        std::lock_guard hold(lock);
        size_t n = 0;
        for (const auto& [s, m] : seen) n += s == source && m.find(message) != std::string::npos;
        return n;
    }
    bool has(int source, const std::string& message) {
        std::lock_guard hold(lock);
        for (const auto& [s, m] : seen) {
            if (s == source && m.find(message) != std::string::npos) return true;
        }
        return false;
    }
};

// How many of the stream errors told so far carry part in their message.
inline size_t count_all(stream_errors& errors, const std::string& part) {
    std::lock_guard hold(errors.lock);
    size_t n = 0;
    for (const auto& [source, message] : errors.seen) n += message.find(part) != std::string::npos;
    return n;
}

inline std::string all_text(stream_errors& errors) {
    std::lock_guard hold(errors.lock);
    std::string text;
    for (const auto& [source, message] : errors.seen) text += "[" + message + "]\n";
    return text;
}

// Every stream error raised so far has reached its callback: a user report
// raised now, delivered in order behind them, has arrived.
inline void deliver_stream_errors(QarelProEyeTracker* tracker, stream_errors& errors) {
    const std::string marker = "delivered up to here";
    ASSERT_EQ(qarel_pro_report_stream_error(tracker, marker.c_str()), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_USER, marker); }));
}

inline void flush_task_thread(QarelProEyeTracker* tracker) {
    eyetracker_call_no_context(tracker, [](void*) { return QAREL_PRO_STATUS_OK; }, nullptr, 1);
}

inline void set_protocol(QarelProEyeTracker* tracker, int protocol) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    tracker->running_protocol = protocol;
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

// A device offering these streams, and the user position guide's compound
// stream when asked, whose clock runs with the host's, so that device time
// stamps map to system time stamps in order.
inline bool start_device(fake_device& device, const std::vector<prp_stream_enum_t>& streams,
                         bool user_position_guide = false) {
    device.service = std::make_unique<fake_prp_service>(fake_prp_service_options{device.url()});
    prp_command_device_connect_response_t connected{};
    std::strcpy(connected.build_version, "fake runtime 1.2");
    std::strncpy(connected.device_info.text_1, device.serial.c_str(), sizeof connected.device_info.text_1 - 1);
    std::strcpy(connected.device_info.text_2, "Fake Model");
    connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_DEVICE_NAME;
    for (prp_stream_enum_t stream : streams) connected.streams[connected.stream_count++] = stream;
    connected.commands[connected.command_count++] = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    if (user_position_guide) {
        prp_compound_stream_components_t& guide = connected.compound_streams[connected.compound_count++];
        guide.stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
        guide.components[guide.component_count++] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY;
        guide.components[guide.component_count++] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z;
    }
    device.service->set_connect_response(connected);
    prp_property_union_t name{};
    std::strcpy(name.device_name.value, "fake tracker");
    device.service->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, name);
    device.service->set_clock_follows_host(0);
    return device.service->start();
}

inline size_t compound_stream_commands(fake_device& device, prp_command_enum_t command,
                                       prp_compound_stream_enum_t stream) {
    size_t n = 0;
    for (const fake_prp_request& r : device.service->requests()) {
        n += r.channel == 0 && r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == command &&
             r.command.compound_stream == stream;
    }
    return n;
}

inline size_t stream_commands(fake_device& device, prp_command_enum_t command, prp_stream_enum_t stream) {
    size_t n = 0;
    for (const fake_prp_request& r : device.service->requests()) {
        n += r.channel == 0 && r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == command &&
             r.command.stream == stream;
    }
    return n;
}

