// Discovery: the browser thread polls the file, local and zero-configuration
// browsers in turn and hands every device URL they find to the tracker cache.
#pragma once

#include "qarel_pro.h"

using browser_found_t = void (*)(const char* url, const char* browser_name);
// A URL the browser listed before and lists no more.
using browser_gone_t = void (*)(const char* url, const char* browser_name);

// The shape every browser shares, so the thread polls them alike.
struct eyetracker_browser_t {
    browser_found_t found;
    browser_gone_t gone;
    QarelProStatus (*poll)(eyetracker_browser_t* browser, int timeout_ms);
    void (*destroy)(eyetracker_browser_t* browser);
    void* state;
};

void eyetrackerbrowser_initialize();
// Waits for the current poll cycle to end.
void eyetrackerbrowser_terminate();

// Each gives NULL when it cannot be made; the thread then goes on without it.
eyetracker_browser_t* filebrowser_create(browser_found_t found, browser_gone_t gone, const char* path);
eyetracker_browser_t* ostrel_browser_create(browser_found_t found);
eyetracker_browser_t* zeroconfbrowser_create(browser_found_t found);
