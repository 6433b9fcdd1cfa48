// Clients and servers of this transport meeting in one thread: the client's
// handshake pump runs the servers, the way the embedded service's three
// channels are opened from the thread that serves them.
#include <string>
#include <vector>

#include "handshake_fixtures.h"

namespace {

// The three channels of one device, each a server with two slots and its
// owner, pumped together.
struct device_service {
    // Three servers, each with two slots, and the owner that answers each one's handshake and
    // records its events.
    server_block command, subscription, timesync;
    server_owner command_owner, subscription_owner, timesync_owner;
    // unique_name keeps the three names apart from each other and from other test processes; only
    // the command channel's URL is handed to a client directly.
    std::string command_url = "prp-embedded://" + unique_name("cmd");
    std::string subscription_url = "prp-internal://" + unique_name("sub");
    std::string timesync_url = "prp-internal://" + unique_name("ts");

    device_service() {
        // Each channel gets its own mode (20001, 20002, 20003); the clients below ask for the same
        // one.
        EXPECT_EQ(command.create(command_url, 2, 20001), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(subscription.create(subscription_url, 2, 20002), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(timesync.create(timesync_url, 2, 20003), TRANSPORT_ERROR_NO_ERROR);
        // The command owner gives its client id 11 and the other two URLs as its first and second
        // string items; the client reads the other channels' addresses from these.
        command_owner.server = command.server;
        command_owner.client_id = 11;
        command_owner.first = subscription_url;
        command_owner.second = timesync_url;
        subscription_owner.server = subscription.server;
        subscription_owner.client_id = 12;
        timesync_owner.server = timesync.server;
        // With leave_items the timesync owner fills in nothing, so its client receives id 0 and
        // two empty strings, as checked below.
        timesync_owner.leave_items = true;
    }

    // Passed as the client's pump, so while one client waits for its handshake all three servers
    // are served on this same thread, whichever one it is talking to.
    static void pump(void* user) {
        auto* self = static_cast<device_service*>(user);
        server_owner::pump(&self->command_owner);
        server_owner::pump(&self->subscription_owner);
        server_owner::pump(&self->timesync_owner);
    }
};

// What the platform-runtime client keeps of the command channel's items.
struct channel_urls {
    std::string subscription, timesync;
    std::vector<std::string> seen;

    // Records every item as a string for comparison, and keeps the text of the first and second
    // string items as the URLs of the subscription and timesync channels.
    static void on_handshake(const transport_handshake_data_t* items, int count, void* user) {
        auto* self = static_cast<channel_urls*>(user);
        item_recorder record;
        item_recorder::on_handshake(items, count, &record);
        self->seen = record.items;
        for (int i = 0; i < count; ++i) {
            if (items[i].kind == TRANSPORT_HANDSHAKE_FIRST_STRING) self->subscription = items[i].value.text;
            if (items[i].kind == TRANSPORT_HANDSHAKE_SECOND_STRING) self->timesync = items[i].value.text;
        }
    }
};

struct received {
    std::string bytes;
    static bool take(const void* data, size_t size, void* user) {
        static_cast<received*>(user)->bytes.append(static_cast<const char*>(data), size);
        return true;
    }
};

TEST(OneThread, ThreePrpChannelsCompleteWithItems) {
    device_service service;
    const std::string pid = std::to_string(getpid());

    channel_urls urls;
    client_block command;
    // create returns only after the handshake has finished, so urls is already filled on the next
    // line.
    ASSERT_EQ(command.create(service.command_url, 20001, 1'000'000, channel_urls::on_handshake,
                             &urls, device_service::pump, &service),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(urls.seen, (std::vector<std::string>{"id 11", "first " + service.subscription_url,
                                                   "second " + service.timesync_url}));

    // The other two channels are found through the command channel's items.
    item_recorder subscription_items, timesync_items;
    client_block subscription, timesync;
    ASSERT_EQ(subscription.create(urls.subscription, 20002, 1'000'000, item_recorder::on_handshake,
                                  &subscription_items, device_service::pump, &service),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(timesync.create(urls.timesync, 20003, 1'000'000, item_recorder::on_handshake,
                              &timesync_items, device_service::pump, &service),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(subscription_items.items, (std::vector<std::string>{"id 12", "first ", "second "}));
    EXPECT_EQ(timesync_items.items, (std::vector<std::string>{"id 0", "first ", "second "}));

    // Each owner first records three item requests for slot 0 and then its connect event, in the
    // form "connected <slot> <pid> <mode>".
    const std::vector<std::string> asked = {"item 0 0", "item 0 1", "item 0 2"};
    auto connected = [&](const char* mode) {
        std::vector<std::string> events = asked;
        events.push_back("connected 0 " + pid + " " + mode);
        return events;
    };
    EXPECT_EQ(service.command_owner.events, connected("20001"));
    EXPECT_EQ(service.subscription_owner.events, connected("20002"));
    EXPECT_EQ(service.timesync_owner.events, connected("20003"));

    // A request on the command channel, its reply, and one wait over all six
    // links that finds the reply's client.
    ASSERT_EQ(transport_client_send(command.client, "request", 7, 1'000'000),
              TRANSPORT_ERROR_NO_ERROR);
    // The command owner already holds four events; the request arrives as the fifth. The deadline
    // is reused for the disconnect loop further down.
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (service.command_owner.events.size() < 5 && transport_monotonic_ns() < deadline)
        service.command_owner.step();
    ASSERT_EQ(service.command_owner.events.back(), "data 0 " + hex(std::string("request")));
    // Client 0 of the timesync server is the timesync client, so only that link has something to
    // read when the wait runs.
    ASSERT_EQ(transport_server_send(service.timesync.server, "tick", 4, 0, 1'000'000),
              TRANSPORT_ERROR_NO_ERROR);

    transport_wait_object_t* objects[] = {
        transport_client_get_wait_object(command.client),
        transport_client_get_wait_object(subscription.client),
        transport_client_get_wait_object(timesync.client),
        transport_server_get_wait_object(service.command.server),
        transport_server_get_wait_object(service.subscription.server),
        transport_server_get_wait_object(service.timesync.server)};
    int index = -1;
    // index receives the position in objects of a ready link; 2 is the timesync client. The
    // request has already been read, so no server is still ready.
    ASSERT_EQ(transport_wait(objects, 6, GENEROUS_US, &index), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(index, 2);
    received got;
    EXPECT_EQ(transport_client_receive(timesync.client, received::take, &got),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(got.bytes, "tick");

    // Closing a client is seen by its server's owner once.
    EXPECT_EQ(transport_client_destroy(subscription.client), TRANSPORT_ERROR_NO_ERROR);
    // The client has just been destroyed, so its handle is cleared here.
    subscription.client = nullptr;
    // The subscription owner holds three item events and one connect, so the disconnect is the
    // fifth event.
    while (service.subscription_owner.events.size() < 5 && transport_monotonic_ns() < deadline)
        service.subscription_owner.step();
    EXPECT_EQ(service.subscription_owner.events.back(), "disconnected 0");
}

// Two slots: the first two clients get their slot index as client id; a third
// connection finds no slot and is closed, which fails its handshake.
TEST(OneThread, OxspClientsGetTheirSlotAndAThirdIsTurnedAway) {
    server_block server;
    std::string url = "qarel-oxsp://" + unique_name("oxsp");
    // The server's mode is 10001. The connect events below report the mode each client sends, so
    // the second client appears with 10002.
    ASSERT_EQ(server.create(url, 2, 10001), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = server.server;
    const std::string pid = std::to_string(getpid());

    item_recorder first_items, second_items, third_items;
    client_block first, second, third;
    ASSERT_EQ(first.create(url, 10001, 1'000'000, item_recorder::on_handshake, &first_items,
                           server_owner::pump, &owner),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(second.create(url, 10002, 1'000'000, item_recorder::on_handshake, &second_items,
                            server_owner::pump, &owner),
              TRANSPORT_ERROR_NO_ERROR);
    // The only item an oxsp client receives is its id, and that id is its slot index: 0 for the
    // first client, 1 for the second.
    EXPECT_EQ(first_items.items, std::vector<std::string>{"id 0"});
    EXPECT_EQ(second_items.items, std::vector<std::string>{"id 1"});
    EXPECT_EQ(owner.events, (std::vector<std::string>{"connected 0 " + pid + " 10001",
                                                      "connected 1 " + pid + " 10002"}));

    // Both slots are taken, so the third connection is closed before its handshake ends, and
    // create reports a failed connection.
    EXPECT_EQ(third.create(url, 10003, 1'000'000, item_recorder::on_handshake, &third_items,
                           server_owner::pump, &owner),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    // The client object exists even though its handshake failed.
    EXPECT_NE(third.client, nullptr);
    // Its handshake callback was never called, and the owner recorded no event for it: only the
    // two connect events remain.
    EXPECT_EQ(third_items.calls, 0);
    EXPECT_EQ(owner.events.size(), 2u);
}

}  // namespace
