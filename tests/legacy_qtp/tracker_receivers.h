// What the receivers of the settings, command and file operations were
// handed, recorded for the tests, and the requests a device saw after the
// version request.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tracker_fixtures.h"

struct received_names {
    std::vector<std::string> names;
    static void take(const char* name, void* user) {
        static_cast<received_names*>(user)->names.emplace_back(name);
    }
};

struct received_blobs {
    std::vector<std::vector<uint8_t>> blobs;
    static void take(const void* data, size_t size, void* user) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        static_cast<received_blobs*>(user)->blobs.emplace_back(bytes, bytes + size);
    }
};

struct received_extensions {
    std::vector<tracker_extension_t> extensions;
    static void take(const tracker_extension_t* extension, void* user) {
        static_cast<received_extensions*>(user)->extensions.push_back(*extension);
    }
};

inline std::vector<fake_qtp_request> operation_requests(fake_qtp_device& device) {
    auto all = device.requests();
    return all.empty() ? all : std::vector<fake_qtp_request>(all.begin() + 1, all.end());
}

// The payload of a request as hex: status word and fields.
inline std::string payload_hex(const fake_qtp_request& request) {
    return hex_string(request.payload);
}

// A request payload written out by hand: the status word, then a text field.
inline std::string text_payload_hex(const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "0000 14 %08zx %08zx", text.size() + 4, text.size());
    return hex_string(hex_bytes(head)) + hex_string(text);
}
