// mDNS discovery through the avahi daemon: three service browsers, a
// resolver for each service they report, and a simple poll loop that only
// the browser thread iterates.
#include "browser/zeroconfbrowser_linux.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qarel_threads.h"

namespace {

// The source name handed to the found callback with every URL this browser reports.
constexpr char ZEROCONF_BROWSER_NAME[] = "Zero configuration browser";
// One avahi service browser is kept per service type listed here, at the same index of browsers.
constexpr const char* service_protocols[] = {
    "_qarel-transfer-protocol._tcp",
    "_qetserver._tcp",
    "_qarel-transfer._tcp",
};
constexpr size_t SERVICE_PROTOCOL_COUNT = std::size(service_protocols);

}  // namespace

// State shared by every avahi callback through user_data. service_resolvers lists the resolvers
// still waiting for their answer, so that destroy can free them; status collects the failures of
// one poll.
struct zeroconfbrowser_linux_t {
    browser_found_t found;
    AvahiSimplePoll* simple_poll;
    AvahiClient* client;
    AvahiServiceBrowser* browsers[SERVICE_PROTOCOL_COUNT];
    std::vector<AvahiServiceResolver*> service_resolvers;
    uint64_t last_search_refresh_time;
    QarelProStatus status;
    // The simple poll must not be iterated again once told to quit.
    bool ended;
};

namespace {

// Marks the browser failed for good: with ended set, the current poll's loop stops and every later
// poll fails at once.
void end_poll_loop(zeroconfbrowser_linux_t* browser) {
    browser->status = QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    browser->ended = true;
    avahi_simple_poll_quit(browser->simple_poll);
}

// The resolver is removed from the list before it is freed, so destroy never frees it a second
// time.
void forget_resolver(zeroconfbrowser_linux_t* browser, AvahiServiceResolver* resolver) {
    std::erase(browser->service_resolvers, resolver);
    avahi_service_resolver_free(resolver);
}

// Only a client failure matters; any other client state leaves the loop running.
void client_callback(AvahiClient*, AvahiClientState state, void* user_data) {
    if (state == AVAHI_CLIENT_FAILURE) end_poll_loop(static_cast<zeroconfbrowser_linux_t*>(user_data));
}

void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                      const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t,
                      AvahiStringList*, AvahiLookupResultFlags, void* user_data) {
    auto* browser = static_cast<zeroconfbrowser_linux_t*>(user_data);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        char url[ZEROCONF_URL_SIZE];
        // An address that is not IPv4 yields no URL and is dropped without marking a failure.
        if (zeroconf_url_of(avahi_proto_to_string(address->proto), text, url)) {
            std::printf("%.40s\n", text);
            browser->found(url, ZEROCONF_BROWSER_NAME);
        }
    } else {
        // A failed resolution, or one without an address, marks this poll failed but keeps the
        // loop going.
        browser->status = QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    }
    // A failed resolver goes too: the queries repeat every refresh, and a
    // resolver left behind for each would pile up without end.
    forget_resolver(browser, resolver);
}

void browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                     const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                     void* user_data) {
    auto* browser = static_cast<zeroconfbrowser_linux_t*>(user_data);
    // Every newly seen service gets its own resolver; browser events other than failure are
    // ignored.
    if (event == AVAHI_BROWSER_NEW) {
        AvahiServiceResolver* resolver =
            avahi_service_resolver_new(browser->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), resolve_callback, browser);
        if (resolver == nullptr) {
            browser->status = QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
        } else {
            browser->service_resolvers.push_back(resolver);
        }
    } else if (event == AVAHI_BROWSER_FAILURE) {
        end_poll_loop(browser);
    }
}

// The old browser of each type is freed before a new one is made, which starts its queries over.
// The refresh time is stamped only when all browsers were made, so a failed refresh is tried again
// on the next iteration.
bool create_service_browsers(zeroconfbrowser_linux_t* browser) {
    for (size_t i = 0; i < SERVICE_PROTOCOL_COUNT; ++i) {
        if (browser->browsers[i] != nullptr) avahi_service_browser_free(browser->browsers[i]);
        browser->browsers[i] =
            avahi_service_browser_new(browser->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_protocols[i],
                                      nullptr, static_cast<AvahiLookupFlags>(0), browse_callback, browser);
        if (browser->browsers[i] == nullptr) return false;
    }
    browser->last_search_refresh_time = get_time_ms();
    return true;
}

}  // namespace

bool zeroconf_url_of(const char* protocol_name, const char* address, char url[ZEROCONF_URL_SIZE]) {
    if (std::strcmp(protocol_name, "IPv4") != 0) return false;
    std::snprintf(url, ZEROCONF_URL_SIZE, "qet-tcp://%s", address);
    size_t length = std::strlen(url);
    if (length > 0 && url[length - 1] == '.') url[length - 1] = '\0';
    return true;
}

zeroconfbrowser_linux_t* zeroconfbrowser_linux_create(browser_found_t found) {
    // Value-initialised, so every pointer starts null and destroy can take a half-built browser;
    // if the poll cannot be made, client stays null and creation fails.
    auto* browser = new zeroconfbrowser_linux_t{};
    browser->found = found;
    browser->status = QAREL_PRO_STATUS_OK;
    browser->simple_poll = avahi_simple_poll_new();
    if (browser->simple_poll != nullptr) {
        int error = 0;
        browser->client = avahi_client_new(avahi_simple_poll_get(browser->simple_poll),
                                           static_cast<AvahiClientFlags>(0), client_callback, browser, &error);
    }
    if (browser->client == nullptr || !create_service_browsers(browser)) {
        zeroconfbrowser_linux_destroy(browser);
        return nullptr;
    }
    return browser;
}

void zeroconfbrowser_linux_destroy(zeroconfbrowser_linux_t* browser) {
    if (browser == nullptr) return;
    // Resolvers and browsers are freed before the client that made them, and the simple poll,
    // which the client runs on, is freed last.
    for (AvahiServiceResolver* resolver : browser->service_resolvers) avahi_service_resolver_free(resolver);
    browser->service_resolvers.clear();
    if (browser->simple_poll != nullptr) avahi_simple_poll_quit(browser->simple_poll);
    for (AvahiServiceBrowser* service_browser : browser->browsers) {
        if (service_browser != nullptr) avahi_service_browser_free(service_browser);
    }
    if (browser->client != nullptr) avahi_client_free(browser->client);
    if (browser->simple_poll != nullptr) avahi_simple_poll_free(browser->simple_poll);
    delete browser;
}

// Each iteration waits up to a tenth of timeout_ms, so a timeout of 500 gives steps of at most 50.
// A failure recorded in any step stays in status until the next poll resets it.
QarelProStatus zeroconfbrowser_linux_poll(zeroconfbrowser_linux_t* browser, int timeout_ms) {
    if (browser->ended) return QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    browser->status = QAREL_PRO_STATUS_OK;
    uint64_t start = get_time_ms();
    while (!browser->ended && get_time_ms() - start < static_cast<uint64_t>(timeout_ms)) {
        if (avahi_simple_poll_iterate(browser->simple_poll, timeout_ms / 10) != 0) {
            browser->status = QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
            break;
        }
        if (!browser->ended && get_time_ms() - browser->last_search_refresh_time > ZEROCONF_REFRESH_MS &&
            !create_service_browsers(browser)) {
            browser->status = QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
        }
    }
    return browser->status;
}

// Counts resolvers created and not yet answered; each resolve callback removes its own.
size_t zeroconfbrowser_linux_pending_resolvers(zeroconfbrowser_linux_t* browser) {
    return browser->service_resolvers.size();
}
