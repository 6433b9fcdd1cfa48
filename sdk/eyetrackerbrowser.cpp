// The browser thread: from initialise to terminate it polls each browser
// that could be made, then rests until the next cycle or the stop signal.
#include "eyetrackerbrowser.h"

#include "eyetracker.h"
#include "qarel_threads.h"

namespace {

constexpr char BROWSER_FILE[] = "eyetrackers.txt";
constexpr int BROWSER_POLL_TIMEOUT_MS = 100;
constexpr int BROWSER_LOOP_WAIT_MS = 500;

qarel_threads_cond_t* stop_browser_loop = nullptr;
qarel_threads_thread_t* browser_loop_thread = nullptr;

void found_eyetracker(const char* url, const char* browser_name) {
    eyetrackercache_create_or_get_by_address_from_browser(url, browser_name, 0);
}

void eyetracker_gone(const char* url, const char* browser_name) {
    eyetrackercache_drop_unconnected(url, browser_name);
}

// Each browser is made on this thread and may be NULL; the loop skips any NULL one, so discovery
// goes on with the rest.
long browser_loop(void*) {
    eyetracker_browser_t* browsers[] = {
        filebrowser_create(found_eyetracker, eyetracker_gone, BROWSER_FILE),
        ostrel_browser_create(found_eyetracker),
        zeroconfbrowser_create(found_eyetracker),
    };
    // A do-while, so every browser is polled once before the first wait and discovery begins at
    // once.
    do {
        for (eyetracker_browser_t* browser : browsers) {
            if (browser != nullptr) browser->poll(browser, BROWSER_POLL_TIMEOUT_MS);
        }
    } while (!qarel_threads_cond_wait(stop_browser_loop, BROWSER_LOOP_WAIT_MS));
    // Destroyed on this thread after its last poll, so terminate's join returns only once all are
    // gone.
    for (eyetracker_browser_t* browser : browsers) {
        if (browser != nullptr) browser->destroy(browser);
    }
    return 0;
}

}  // namespace

void eyetrackerbrowser_initialize() {
    stop_browser_loop = qarel_threads_cond_create();
    browser_loop_thread = qarel_threads_create(browser_loop, nullptr);
}

// The condition is destroyed only after the join: the loop may still be waiting on it until the
// thread ends.
void eyetrackerbrowser_terminate() {
    qarel_threads_cond_signal(stop_browser_loop);
    qarel_threads_join(browser_loop_thread);
    qarel_threads_release(browser_loop_thread);
    browser_loop_thread = nullptr;
    qarel_threads_cond_destroy(stop_browser_loop);
    stop_browser_loop = nullptr;
}
