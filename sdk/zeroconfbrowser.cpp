// The zero-configuration browser in the browsers' common shape, over the
// platform's mDNS unit.
#include "browser/zeroconfbrowser_linux.h"

namespace {

// Both callbacks get the platform browser back from the generic browser's state pointer, where
// zeroconfbrowser_create put it.
QarelProStatus zeroconfbrowser_poll(eyetracker_browser_t* browser, int timeout_ms) {
    return zeroconfbrowser_linux_poll(static_cast<zeroconfbrowser_linux_t*>(browser->state), timeout_ms);
}

void zeroconfbrowser_destroy(eyetracker_browser_t* browser) {
    zeroconfbrowser_linux_destroy(static_cast<zeroconfbrowser_linux_t*>(browser->state));
    // The platform browser is destroyed before the wrapper that points to it is deleted.
    delete browser;
}

}  // namespace

eyetracker_browser_t* zeroconfbrowser_create(browser_found_t found) {
    zeroconfbrowser_linux_t* linux_browser = zeroconfbrowser_linux_create(found);
    // No wrapper is allocated when the platform browser cannot be made.
    if (linux_browser == nullptr) return nullptr;
    return new eyetracker_browser_t{found, nullptr, zeroconfbrowser_poll, zeroconfbrowser_destroy, linux_browser};
}
