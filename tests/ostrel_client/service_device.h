// A device of the client library on the fake platform-runtime service, on a
// thread of its own: what it offers, the requests it read (decoded), pumping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api_fixture.h"
#include "fake_prp_service.h"
#include "internal.h"
#include "property.h"

// The numbers a fake device advertises, one list per array of the connect response. offering()
// copies each list in order; a list left out is empty, so a test names only what its device
// offers.
struct offer {
    std::initializer_list<uint32_t> commands;
    std::initializer_list<uint32_t> streams;
    std::initializer_list<uint32_t> notify;
    std::initializer_list<uint32_t> gettable;
    std::initializer_list<uint32_t> settable;
    std::initializer_list<uint32_t> compounds;
    std::initializer_list<uint32_t> enumerable;
};

// Each list fills its array from index 0 and raises the matching count, so notify {3, 5} gives
// property_notify[0] = 3, property_notify[1] = 5 and property_notify_count = 2. Compounds set only
// the stream member of each entry; everything else keeps the zeroes of r{}.
inline prp_command_device_connect_response_t offering(const offer& o) {
    prp_command_device_connect_response_t r{};
    std::strcpy(r.build_version, "fake build 7.1");
    for (uint32_t c : o.commands) r.commands[r.command_count++] = static_cast<prp_command_enum_t>(c);
    for (uint32_t s : o.streams) r.streams[r.stream_count++] = static_cast<prp_stream_enum_t>(s);
    for (uint32_t p : o.notify) r.property_notify[r.property_notify_count++] = static_cast<prp_property_enum_t>(p);
    for (uint32_t p : o.gettable) r.property_get[r.property_get_count++] = static_cast<prp_property_enum_t>(p);
    for (uint32_t p : o.settable) r.property_set[r.property_set_count++] = static_cast<prp_property_enum_t>(p);
    for (uint32_t p : o.enumerable) {
        r.property_enumerate[r.property_enumerate_count++] = static_cast<prp_property_enum_t>(p);
    }
    for (uint32_t c : o.compounds) {
        r.compound_streams[r.compound_count++].stream = static_cast<prp_compound_stream_enum_t>(c);
    }
    return r;
}

// A logging setup whose callback drops every line, used when sent() decodes requests so that
// decoding adds nothing to the report.
inline logging_setup quiet_log() {
    return {[](logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}, nullptr, "test",
            nullptr};
}

// Pairs a fake service with a device of the client library connected to it through url(); counted
// holds the API context and its recorded report lines. open() must run first, since every other
// member reaches through service or device.
struct service_device {
    counting_api counted;
    std::string name = fake_prp_unique_name("cfg");
    std::unique_ptr<fake_prp_service> service;
    qarel_device_t* device = nullptr;

    std::string url() const { return "qarel-prp://" + name; }
    // The service is started with its connect response before qarel_device_create, which connects
    // to url(). A failing ASSERT returns from here early, leaving device null or service unstarted
    // for the destructor.
    void open(const prp_command_device_connect_response_t& offered) {
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        service = std::make_unique<fake_prp_service>(fake_prp_service_options{url()});
        service->set_connect_response(offered);
        ASSERT_TRUE(service->start());
        ASSERT_EQ(qarel_device_create(counted.api, url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
                  QAREL_ERROR_NO_ERROR);
        // Drops what creating and connecting recorded, so a test's counts start from a connected
        // device.
        counted.clear();
    }
    // The device is destroyed while the service still runs; each step is skipped when open()
    // stopped before it.
    ~service_device() {
        if (device != nullptr) qarel_device_destroy(device);
        if (service) service->stop();
    }
    // Command-channel requests read since the connect, decoded.
    std::vector<prp_message_t> sent() {
        std::vector<prp_message_t> out;
        for (const auto& r : service->requests()) {
            if (r.channel != 0) continue;
            prp_message_t m;
            size_t used = 0;
            // A record that fails to decode is dropped, and quiet_log keeps the decoder's lines
            // out of the report.
            if (prp_deserialize(r.raw.data(), r.raw.size(), &m, &used, quiet_log()) != PRP_ERROR_NO_ERROR) continue;
            // The connect request that open() caused is left out, so the first element is the
            // test's own first request.
            if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                m.payload.command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
                continue;
            }
            out.push_back(m);
        }
        return out;
    }
    // Every call decodes all records again, so a later call also sees requests read since the last
    // one.
    std::vector<prp_message_t> commands(uint32_t command) {
        std::vector<prp_message_t> out;
        for (const auto& m : sent()) {
            if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && m.payload.command_request.command == command) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The properties named by the notification starts or stops, in order.
    std::vector<uint32_t> notification_properties(uint32_t command) {
        std::vector<uint32_t> out;
        for (const auto& m : commands(command)) out.push_back(m.payload.command_request.request.property);
        return out;
    }
    // Queues one scripted reply with only its status set; every other field keeps the default of
    // fake_prp_script.
    void script(prp_error_enum_t status) {
        fake_prp_script s;
        s.status = status;
        service->push_script(s);
    }
    // done() is checked before each wait, so a condition already true returns at once. A timed-out
    // wait just loops; any other wait error, a failed processing call or the ten-second deadline
    // returns false.
    template <typename Done>
    bool pump_until(Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) return false;
            if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) return false;
        }
        return true;
    }
    // A failed wait for the push fails the test but returns only from this helper.
    void push(const prp_message_t& m) {
        fake_prp_push p;
        p.messages.push_back(m);
        service->push(p);
        ASSERT_TRUE(service->wait_for_pushes());
    }
    // Bytes written on the subscription link as they are: a part of a frame, say.
    void push_bytes(fake_prp_bytes bytes) {
        fake_prp_push p;
        p.raw = std::move(bytes);
        service->push(p);
        ASSERT_TRUE(service->wait_for_pushes());
    }
    // Report lines that carry this text.
    size_t lines_with(const std::string& text) {
        // Counts lines, not occurrences: a line holding the text twice adds 1.
        size_t n = 0;
        for (const auto& l : counted.snapshot()) n += l.text.find(text) != std::string::npos;
        return n;
    }
    // Runs call as if from inside a callback of this API context.
    template <typename Call>
    auto inside_callback(Call call) {
        set_callback_in_progress(counted.api, true);
        auto result = call();
        set_callback_in_progress(counted.api, false);
        return result;
    }
};
