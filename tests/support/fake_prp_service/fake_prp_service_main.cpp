// The scripted platform-runtime service as a process of its own: it prints
// "READY" once it listens, a line per request it reads, and serves until
// "quit" or the end of its standard input.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_prp_service.h"

namespace {

// Prints the options and the stdin/stdout line protocol to standard error; every caller then ends
// the process with status 2.
void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --url URL [--sub-url URL] [--ts-url URL] [--no-client-id] [--connect-status N]\n"
                 "          [--commands ID,ID,...] [--clock-offset-us N] [--firmware-upgrade]\n"
                 "          [--streams ID,...] [--compounds ID,...] [--notify ID,...] [--gettable ID,...]\n"
                 "          [--serial TEXT] [--model TEXT] [--name TEXT] [--display-area F,...(9)]\n"
                 "          [--frequencies F,...] [--lens F,...(6)] [--calibration] [--hmd-calibration]\n"
                 "          [--calibration-blob HEX]\n"
                 "stdin: 'connect-status N', 'quit',\n"
                 "       'push stream|compound|notification ID COUNT [INTERVAL_US]', 'push garbage BYTES'\n"
                 "stdout: READY, then 'REQUEST channel transaction operation selector pid name' per request\n",
                 program);
}

// Encodes each code point as one, two or three UTF-8 bytes by range, so a process name can be
// printed; for example U+00E9 gives 0xC3 then 0xA9.
std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "stream 6 100000 0": that many samples of one kind, one after another.
void push(fake_prp_service& service, const std::string& command) {
    // The text arrives without its "push " prefix, as "stream 6 3 500" for instance; fields
    // missing from the end keep their defaults of count 1 and interval 0.
    std::istringstream in(command);
    std::string kind;
    uint32_t id = 0;
    size_t count = 1;
    uint32_t interval_us = 0;
    in >> kind >> id >> count >> interval_us;
    fake_prp_push p;
    if (kind == "garbage") {
        // For "garbage 40" the number read into id is the byte count, and count and interval are
        // not used.
        p.garbage = id;
    } else {
        prp_message_t m;
        // Seed 1 gives every sample of a kind the same field values; a kind not listed returns
        // without pushing anything.
        if (kind == "stream") m = fake_prp_sample_stream(static_cast<prp_stream_enum_t>(id), 1);
        else if (kind == "compound") m = fake_prp_sample_compound_stream(static_cast<prp_compound_stream_enum_t>(id), 1);
        else if (kind == "notification") m = fake_prp_sample_notification(static_cast<prp_property_enum_t>(id), 1);
        else return;
        p.messages.push_back(m);
        // "stream 6 3 500" sends the one sample three times, 500 microseconds apart.
        p.repeat = count;
        p.interval_us = interval_us;
    }
    // Only the sample's blobs need to outlive this call, and the sample functions keep those for
    // the life of the process.
    service.push(p);
}

// Device identity, settings and calibration options.
std::vector<float> floats(const std::string& list) {
    std::vector<float> values;
    std::istringstream in(list);
    // Items are split at commas and empty ones are skipped, so "1,,2" gives {1, 2}; std::stof
    // throws on text that is not a number, and nothing here catches it.
    for (std::string value; std::getline(in, value, ',');) {
        if (!value.empty()) values.push_back(std::stof(value));
    }
    return values;
}

fake_prp_bytes hex_bytes(const std::string& hex) {
    fake_prp_bytes bytes;
    // Reads two hex digits at a time; a lone trailing digit is dropped, so "0a1" gives the single
    // byte 0x0a.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Returns true when arg names a device option and has stored its value, reading that value through
// take; false sends main on to report usage.
bool device_option(const std::string& arg, fake_prp_service_options& options,
                   const std::function<std::string()>& take) {
    if (arg == "--serial") options.serial_number = take();
    else if (arg == "--model") options.model = take();
    else if (arg == "--name") options.device_name = take();
    else if (arg == "--display-area") options.display_area = floats(take());
    else if (arg == "--frequencies") options.frequencies = floats(take());
    else if (arg == "--lens") options.lens_configuration = floats(take());
    else if (arg == "--calibration") options.calibration = true;
    else if (arg == "--hmd-calibration") options.hmd_calibration = true;
    else if (arg == "--calibration-blob") options.calibration_blob = hex_bytes(take());
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fake_prp_service_options options;
    std::string commands;
    std::string clock_offset_us;
    bool firmware_upgrade = false;
    std::string streams, compounds, notify, gettable;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Hands back the next argument and moves i past it; when there is none, it prints usage
        // and exits with status 2.
        auto take = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(argv[0]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--url") options.url = take();
        else if (arg == "--sub-url") options.subscription_url = take();
        else if (arg == "--ts-url") options.timesync_url = take();
        else if (arg == "--no-client-id") options.no_client_id = true;
        else if (arg == "--connect-status") options.connect_status = static_cast<prp_error_enum_t>(std::stoul(take()));
        else if (arg == "--commands") commands = take();
        else if (arg == "--clock-offset-us") clock_offset_us = take();
        else if (arg == "--firmware-upgrade") firmware_upgrade = true;
        else if (arg == "--streams") streams = take();
        else if (arg == "--compounds") compounds = take();
        else if (arg == "--notify") notify = take();
        else if (arg == "--gettable") gettable = take();
        else if (device_option(arg, options, take)) continue;
        else {
            usage(argv[0]);
            return 2;
        }
    }
    // --url is the only option that must be given.
    if (options.url.empty()) {
        usage(argv[0]);
        return 2;
    }
    fake_prp_service service(options);
    // The connect response offers the listed commands, "1,22" for instance.
    prp_command_device_connect_response_t connected{};
    // snprintf cuts the text to the size of the field.
    std::snprintf(connected.build_version, sizeof connected.build_version, "fake-prp-service 1.0");
    connected.flag = firmware_upgrade;
    std::istringstream list(commands);
    // At most 33 command ids are kept and later ones are ignored; "1,22" sets command_count to 2.
    for (std::string id; std::getline(list, id, ',') && connected.command_count < 33;) {
        if (!id.empty()) connected.commands[connected.command_count++] = static_cast<prp_command_enum_t>(std::stoul(id));
    }
    // Stores up to capacity ids through add(index, id), skipping empty items, and returns how many
    // were stored; "3,,7" calls add(0, 3) and add(1, 7) and returns 2.
    auto each = [](const std::string& ids, int capacity, auto add) {
        std::istringstream in(ids);
        int n = 0;
        for (std::string id; std::getline(in, id, ',') && n < capacity;) {
            if (!id.empty()) add(n++, static_cast<uint32_t>(std::stoul(id)));
        }
        return n;
    };
    connected.stream_count =
        each(streams, 34, [&](int i, uint32_t id) { connected.streams[i] = static_cast<prp_stream_enum_t>(id); });
    // Only the stream field of each compound record is set; its other fields stay zero from the
    // value-initialised response.
    connected.compound_count = each(compounds, 5, [&](int i, uint32_t id) {
        connected.compound_streams[i].stream = static_cast<prp_compound_stream_enum_t>(id);
    });
    connected.property_notify_count = each(
        notify, 25, [&](int i, uint32_t id) { connected.property_notify[i] = static_cast<prp_property_enum_t>(id); });
    connected.property_get_count = each(
        gettable, 25, [&](int i, uint32_t id) { connected.property_get[i] = static_cast<prp_property_enum_t>(id); });
    // Set before start, so the response is in place for the first connect.
    service.set_connect_response(connected);
    // From here the device clock reads the host's monotonic clock plus this offset in
    // microseconds.
    if (!clock_offset_us.empty()) service.set_clock_follows_host(std::stoll(clock_offset_us));
    // The line is flushed at once so a parent reading the pipe sees each request as it arrives.
    service.on_request = [](const fake_prp_request& r) {
        std::printf("REQUEST %d %u %u %u %u %s\n", r.channel, r.transaction_id, r.operation, r.selector,
                    r.process_id, utf8(r.process_name).c_str());
        std::fflush(stdout);
    };
    // start listens and serves on its own thread; when no server can be made the process exits
    // with status 1.
    if (!service.start()) {
        std::fprintf(stderr, "cannot listen at %s\n", options.url.c_str());
        return 1;
    }
    // READY is printed only after listening succeeds, so a parent that waits for it can connect
    // right away.
    std::printf("READY\n");
    std::fflush(stdout);
    std::string line;
    // The loop ends on "quit" or at the end of input; lines it does not recognise are ignored.
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.rfind("connect-status ", 0) == 0) {
            // The 15 characters of "connect-status " are skipped, so "connect-status 3" sets
            // status 3 for the connects that follow.
            service.set_connect_status(static_cast<prp_error_enum_t>(std::stoul(line.substr(15))));
        }
        if (line.rfind("push ", 0) == 0) push(service, line.substr(5));
    }
    // Stops serving before the service is destroyed at the end of main.
    service.stop();
    return 0;
}
