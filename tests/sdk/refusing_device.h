// What the tests of refused subscriptions share: the fake legacy device,
// reached directly or through prp-test-service in front of it, refusing the
// requests of an op code; a tracker of the SDK on it with its stream errors
// recorded; and reading those errors once every one raised has arrived.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "data_stream_helpers.h"
#include "fake_qtp_device.h"
#include "prp_test_service_process.h"
#include "sdk_fixture.h"

// Each connection check reads the device's name.
constexpr uint32_t FAKE_QTP_OP_NAME_READ = 1700;
constexpr size_t REFUSED_ALWAYS = SIZE_MAX;
// What the SDK tells of a start the device refused while connected.
inline const std::string REFUSAL_STATUS = "Error: QAREL_PRO_STATUS_OL_OPERATION_FAILED";

struct route_case {
    const char* name;
    bool through_service;
};
constexpr route_case LEGACY_ROUTE = {"legacy route", false};
constexpr route_case SERVICE_ROUTE = {"service route", true};
constexpr route_case ROUTES[] = {LEGACY_ROUTE, SERVICE_ROUTE};
inline void PrintTo(const route_case& route, std::ostream* out) { *out << route.name; }

// Set the device up (its streams, rows and rates) before start.
struct refusing_device {
    std::string name = fake_qtp_unique_name("sdk-refused");
    fake_qtp_device device{{name, false, 0x10008}};
    std::unique_ptr<prp_test_service_process> service;
    std::string url;
    QarelProEyeTracker* tracker = nullptr;
    uint32_t refused_op = 0;
    size_t asked_before = 0;

    // `service_arguments` go to prp-test-service (--log FILE).
    void start(const route_case& route, stream_errors& errors, const std::vector<std::string>& service_arguments = {}) {
        device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
        ASSERT_TRUE(device.start());
        url = device.url();
        if (route.through_service) {
            ASSERT_NO_FATAL_FAILURE(start_service(service_arguments));
        }
        ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    }
    void start_service(const std::vector<std::string>& extra = {}) {
        service = prp_test_service_started(device.url(), extra);
        ASSERT_NE(service, nullptr);
        url = service->url;
    }
    ~refusing_device() {
        if (service) service->stop(SIGKILL);
    }

    // The device answers requests of op_code by the script, and requests
    // are counted from here.
    void answer(uint32_t op_code, const fake_qtp_script& script) {
        refused_op = op_code;
        asked_before = requests_of(op_code);
        device.set_script(op_code, script);
    }
    // The device answers its next `times` requests of op_code with status.
    void refuse(uint32_t op_code, size_t times, uint32_t status = 1) {
        if (times == 0) {
            answer(op_code, {});
            return;
        }
        answer(op_code, {.protocol_error = status, .times = times == REFUSED_ALWAYS ? -1 : static_cast<int>(times)});
    }
    // The link ends where the device would answer its next request of op_code.
    void close_at(uint32_t op_code) { answer(op_code, {.close = true, .times = 1}); }
    size_t requests_of(uint32_t op_code) {
        size_t n = 0;
        for (const fake_qtp_request& request : device.requests()) n += request.op_code == op_code;
        return n;
    }
    size_t asked_since_refusal() { return requests_of(refused_op) - asked_before; }
    bool wait_for_asked_since_refusal(size_t count) {
        return device.wait_for_requests(refused_op, asked_before + count, std::chrono::seconds(30));
    }
    // The name reads between the first two requests since the refusal:
    // connection checks come between them when the check made the second.
    size_t name_reads_between_first_two_asked() {
        size_t asked = 0, names = 0;
        for (const fake_qtp_request& request : device.requests()) {
            if (request.op_code == refused_op && ++asked == asked_before + 2) return names;
            if (request.op_code == FAKE_QTP_OP_NAME_READ && asked == asked_before + 1) ++names;
        }
        return SIZE_MAX;
    }
    bool wait_for_checks(size_t checks) {
        return device.wait_for_requests(FAKE_QTP_OP_NAME_READ, requests_of(FAKE_QTP_OP_NAME_READ) + checks,
                                        std::chrono::seconds(30));
    }
};
