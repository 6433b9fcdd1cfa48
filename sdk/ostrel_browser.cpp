// The local browser: every poll hands on each URL of the client library's
// enumeration of local devices.
#include "eyetrackerbrowser.h"
#include "qarel_pro_internal.h"

namespace {

constexpr char LOCAL_BROWSER_NAME[] = "Local browser";

void receive_url(const char* url, void* user_data) {
    static_cast<eyetracker_browser_t*>(user_data)->found(url, LOCAL_BROWSER_NAME);
}

QarelProStatus ostrel_browser_poll(eyetracker_browser_t* browser, int) {
    return convert_ol_error_code(qarel_enumerate_local_device_urls(ol_api_context, receive_url, browser));
}

void ostrel_browser_destroy(eyetracker_browser_t* browser) { delete browser; }

}  // namespace

eyetracker_browser_t* ostrel_browser_create(browser_found_t found) {
    return new eyetracker_browser_t{found, ostrel_browser_poll, ostrel_browser_destroy, nullptr};
}
