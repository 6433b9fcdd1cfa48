// What a connection on the embedded route offers (its properties, streams,
// commands, device information and mounting), against the fake legacy
// device: a read that the module's set-up or its report makes of the
// device, refused once by the device's status, takes nothing from the
// connection and fails none; a refusal repeated at once, and "not
// supported", keep their meaning.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "internal_device.h"

namespace {

constexpr uint32_t DEVICE_INFO = 1420, PROPERTIES = 1330, STATUS = 1490, CAPABILITIES = 1350, STREAM_TYPES = 1200,
                   DISPLAY_AREA = 1430, DISPLAY_AREA_WRITABLE = 1460, GAZE_COLUMNS = 1210, NAME = 1700,
                   MOUNTING = 2110;
constexpr uint32_t REFUSED = 1;                   // a status without a closer meaning
constexpr uint32_t NOT_SUPPORTED = 0x20000500;

struct offered {
    std::vector<uint32_t> get, set, notify, enumerate, streams, commands, mounting;
    std::string device_info;
    bool operator==(const offered&) const = default;
};

template <typename T>
std::vector<uint32_t> listed(const T* list, int32_t count) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>(list[i]));
    return out;
}

offered offered_by(const qarel_device_t* device) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    offered o{listed(r.property_get, r.property_get_count),
              listed(r.property_set, r.property_set_count),
              listed(r.property_notify, r.property_notify_count),
              listed(r.property_enumerate, r.property_enumerate_count),
              listed(r.streams, r.stream_count),
              listed(r.commands, r.command_count),
              listed(r.platform_values, 9),
              std::string(reinterpret_cast<const char*>(&r.device_info), sizeof r.device_info)};
    return o;
}

// A fresh fake device whose requests of op are answered with status, the
// first `times` of them; a device of the client library connected to it.
struct scripted_connect {
    fake_qtp_device device{{fake_qtp_unique_name("setup-reads"), false, 0x10008}};
    counting_api counted;
    qarel_device_t* connected = nullptr;
    qarel_error_t created = QAREL_ERROR_INTERNAL;

    void connect(uint32_t op, uint32_t status, int times) {
        device.set_identity({"SN-SETUP-READS", "Fake screen-based tracker", "SB1", "1.0.0"});
        if (op != 0) {
            fake_qtp_script script;
            script.protocol_error = status;
            script.times = times;
            device.set_script(op, script);
        }
        ASSERT_TRUE(device.start());
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        created = qarel_device_create(counted.api, device.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &connected);
    }
    size_t asked(uint32_t op) {
        size_t n = 0;
        for (const fake_qtp_request& request : device.requests()) n += request.op_code == op;
        return n;
    }
    ~scripted_connect() {
        if (connected != nullptr) qarel_device_destroy(connected);
        device.stop();
    }
};

offered offered_without_refusals() {
    scripted_connect plain;
    plain.connect(0, 0, 0);
    EXPECT_EQ(plain.created, QAREL_ERROR_NO_ERROR);
    return plain.connected != nullptr ? offered_by(plain.connected) : offered{};
}

struct read_case {
    const char* name;
    uint32_t op;
};
constexpr read_case READS[] = {
    {"device information", DEVICE_INFO},
    {"properties", PROPERTIES},
    {"status", STATUS},
    {"capabilities", CAPABILITIES},
    {"stream types", STREAM_TYPES},
    {"display area", DISPLAY_AREA},
    {"display area writable", DISPLAY_AREA_WRITABLE},
    {"gaze columns", GAZE_COLUMNS},
    {"name", NAME},
    {"mounting", MOUNTING},
};

TEST(SetUpReads, OneRefusalTakesNothingFromTheConnection) {
    const offered all = offered_without_refusals();
    ASSERT_FALSE(all.get.empty());
    for (const read_case& row : READS) {
        SCOPED_TRACE(row.name);
        scripted_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect(row.op, REFUSED, 1));
        EXPECT_EQ(made.created, QAREL_ERROR_NO_ERROR);
        if (made.connected != nullptr) {
            EXPECT_TRUE(offered_by(made.connected) == all) << "the connection offers less";
        }
    }
}

// Repeated at once, a refusal is the device's answer for the connection, as
// "not supported" is at the first asking: what the read tells is gone (or,
// for what the connection is served from, the connection fails).
TEST(SetUpReads, ARefusalRepeatedAtOnceAndNotSupportedKeepTheirMeaning) {
    const offered all = offered_without_refusals();
    struct kept_case {
        const char* name;
        uint32_t op;
        uint32_t status;
        int times;
        qarel_error_t created;
        size_t asked;
    };
    const kept_case cases[] = {
        {"status refused twice", STATUS, REFUSED, 2, QAREL_ERROR_NO_ERROR, 2},
        {"name not supported", NAME, NOT_SUPPORTED, 1, QAREL_ERROR_NO_ERROR, 1},
        {"device information refused twice", DEVICE_INFO, REFUSED, 2, QAREL_ERROR_CONNECTION_FAILED, 2},
    };
    for (const kept_case& row : cases) {
        SCOPED_TRACE(row.name);
        scripted_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect(row.op, row.status, row.times));
        EXPECT_EQ(made.created, row.created);
        // The module's own reads at the connection, before anyone else's.
        EXPECT_GE(made.asked(row.op), row.asked);
        if (made.connected != nullptr) {
            EXPECT_FALSE(offered_by(made.connected) == all) << "nothing went";
        }
    }
}

}  // namespace
