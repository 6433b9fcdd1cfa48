// The local browser: every poll hands on each URL of the client library's
// enumeration of local devices.
#include "eyetrackerbrowser.h"
#include "qarel_pro_internal.h"
#include "transport.h"

namespace {

constexpr char LOCAL_BROWSER_NAME[] = "Local browser";

// The enumeration probes the device port of 127.0.0.1, which any local user
// may listen on: a listener of another user (root aside) is not listed,
// as its connection would be refused. One left out because its owner cannot
// be told (it may be this user's own) is noted by the check, and the
// enumeration says so once in the process when it ends.
void receive_url(const char* url, void* user_data) {
    if (transport_local_listener_foreign(url, TRANSPORT_MODE_DEVICE_MAIN)) return;
    static_cast<eyetracker_browser_t*>(user_data)->found(url, LOCAL_BROWSER_NAME);
}

QarelProStatus ostrel_browser_poll(eyetracker_browser_t* browser, int) {
    return convert_ol_error_code(qarel_enumerate_local_device_urls(ol_api_context, receive_url, browser));
}

void ostrel_browser_destroy(eyetracker_browser_t* browser) { delete browser; }

}  // namespace

eyetracker_browser_t* ostrel_browser_create(browser_found_t found) {
    return new eyetracker_browser_t{found, nullptr, ostrel_browser_poll, ostrel_browser_destroy, nullptr};
}
