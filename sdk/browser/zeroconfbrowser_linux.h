// The zero-configuration browser on the avahi client library: mDNS browsing
// and resolving of the trackers' service types, driven by the browser
// thread's polls.
#pragma once

#include <cstddef>

#include "eyetrackerbrowser.h"

constexpr size_t ZEROCONF_URL_SIZE = 40;
// Every this many milliseconds the service browsers are made anew, which
// sends the queries again.
constexpr uint64_t ZEROCONF_REFRESH_MS = 9999;

struct zeroconfbrowser_linux_t;

// NULL without an avahi daemon to talk to.
zeroconfbrowser_linux_t* zeroconfbrowser_linux_create(browser_found_t found);
void zeroconfbrowser_linux_destroy(zeroconfbrowser_linux_t* browser);
// 7 when something failed during the poll; once the client or a browser
// has failed, 7 at once on every poll.
QarelProStatus zeroconfbrowser_linux_poll(zeroconfbrowser_linux_t* browser, int timeout_ms);
size_t zeroconfbrowser_linux_pending_resolvers(zeroconfbrowser_linux_t* browser);

// The URL of a resolved address, or false for an address that is not IPv4.
bool zeroconf_url_of(const char* protocol_name, const char* address, char url[ZEROCONF_URL_SIZE]);
