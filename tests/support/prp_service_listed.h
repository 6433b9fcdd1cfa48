// Whether the client library's enumeration of local platform-runtime
// services lists the URL: a service made in another thread or process is
// ready for clients once it does.
#pragma once
#include <string>

#include "prp_client.h"

inline bool prp_service_listed(const std::string& url) {
    bool found = false;
    struct search {
        const std::string* url;
        bool* found;
    } s{&url, &found};
    prp_client_enumerate_devices(
        logging_setup{nullptr, nullptr, "enumerate", nullptr},
        [](const char* listed, void* user) {
            auto* s = static_cast<search*>(user);
            if (*s->url == listed) *s->found = true;
        },
        &s);
    return found;
}
