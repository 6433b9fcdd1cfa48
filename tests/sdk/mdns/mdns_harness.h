// Network namespaces for the discovery tests: one of the test's own, and for
// mDNS a device namespace joined to it by veth, with a private system bus and
// a real avahi daemon on each side and avahi-publish as the publisher.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The argv of a program's arguments, NULL-terminated, pointing into them.
std::vector<char*> pointers_to(std::vector<std::string>& texts);

// Moves the process into a network namespace of its own with its loopback
// interface up, so no other test's sockets are found. Call it from the main
// thread before any thread of the SDK starts. False, with why, when refused.
bool enter_own_network_namespace(std::string& why);

constexpr char MDNS_SDK_ADDRESS[] = "192.0.2.1";
constexpr char MDNS_DEVICE_ADDRESS[] = "192.0.2.2";

// Every step returns false and sets why when the machine refuses it; the
// tests then skip with that reason. Every process it starts ends with it.
struct mdns_namespaces {
    std::string why;
    std::string folder;  // bus sockets, configurations and logs
    pid_t device_holder = -1;
    int device_netns = -1;
    pid_t sdk_bus = -1;
    pid_t sdk_daemon = -1;
    pid_t device_bus = -1;
    pid_t device_daemon = -1;
    std::vector<pid_t> publishers;
    std::vector<pid_t> device_processes;

    mdns_namespaces();
    ~mdns_namespaces();
    mdns_namespaces(const mdns_namespaces&) = delete;
    mdns_namespaces& operator=(const mdns_namespaces&) = delete;

    // The test's namespace at 192.0.2.1, the device's at 192.0.2.2, and this
    // process's system bus address set to a bus of its own.
    bool start_network();
    bool start_sdk_bus();
    bool start_sdk_daemon();
    bool start_device_daemon();
    // avahi-publish with these arguments in the device namespace, once it has
    // registered what it publishes.
    bool publish(const std::vector<std::string>& arguments);
    // A program in the device namespace, on the device's bus, once it has
    // printed its first line; its output goes to the log of that name.
    bool start_in_device(const std::vector<std::string>& arguments, const std::string& name);
    void stop_sdk_daemon();
    std::string log(const std::string& name) const;
};
