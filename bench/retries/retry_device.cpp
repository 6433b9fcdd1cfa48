// The legacy device of the minute trials (trials.py): the fake legacy device
// as a process whose answers the trial changes while it runs, and which
// tells what it was asked. It prints its URL, then reads one command a line
// on standard input until it ends or reads "quit":
//   refuse OP STATUS   every request of OP answered with STATUS
//   silent OP|all      every request of OP (of every op) read and never answered
//   answer OP|all      OP answered from the model again; all: every op and the clock
//   clock silent|close|answer   time-sync queries left unanswered, their link
//                      closed, or answered again
//   close-links        the open main links end
//   count              one line: {"links": N, "requests": N, "ops": {"OP": N, ...},
//                      "timesync": N, "timesync_links": N}
// Gaze rows flow while subscribed, stamped with the device's clock, which
// runs from --clock-start-s (0 by default) at the host's pace.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_qtp_device.h"

namespace {

// Every op code a client of this project sends, for "silent all".
constexpr uint32_t FIRST_OP = 1000;
constexpr uint32_t LAST_OP = 6999;
constexpr int CLOCK_SCRIPT_QUERIES = 1 << 30;

void usage(const char* program) {
    std::fprintf(stderr, "usage: %s --name NAME [--tcp] [--gaze-hz N] [--clock-start-s S]\n", program);
}

void script_ops(fake_qtp_device& device, const std::string& which, const fake_qtp_script* script) {
    auto apply = [&](uint32_t op) {
        if (script != nullptr) device.set_script(op, *script);
        else device.clear_script(op);
    };
    if (which != "all") {
        apply(static_cast<uint32_t>(std::strtoul(which.c_str(), nullptr, 10)));
        return;
    }
    for (uint32_t op = FIRST_OP; op <= LAST_OP; ++op) apply(op);
}

void set_clock(fake_qtp_device& device, const std::string& mode) {
    device.clear_timesync_scripts();
    if (mode == "silent") device.push_timesync_script({fake_timesync_action::ignore, CLOCK_SCRIPT_QUERIES, 0});
    if (mode == "close") device.push_timesync_script({fake_timesync_action::close, CLOCK_SCRIPT_QUERIES, 0});
}

void print_count(fake_qtp_device& device) {
    std::map<uint32_t, size_t> ops;
    const std::vector<fake_qtp_request> requests = device.requests();
    for (const fake_qtp_request& r : requests) ++ops[r.op_code];
    std::printf("{\"links\": %zu, \"requests\": %zu, \"ops\": {", device.accepted_main_links(), requests.size());
    const char* separator = "";
    for (const auto& [op, n] : ops) {
        std::printf("%s\"%u\": %zu", separator, static_cast<unsigned>(op), n);
        separator = ", ";
    }
    std::printf("}, \"timesync\": %zu, \"timesync_links\": %zu}\n", device.timesync_queries(),
                device.accepted_timesync_links());
}

}  // namespace

int main(int argc, char** argv) {
    fake_qtp_device_options options;
    // The trial's own process and the SDK it starts are the device's clients.
    options.any_process = true;
    int gaze_hz = 60;
    double clock_start_s = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tcp") {
            options.tcp = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--name") options.name = value;
        else if (arg == "--gaze-hz") gaze_hz = std::atoi(value);
        else if (arg == "--clock-start-s") clock_start_s = std::strtod(value, nullptr);
        else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.name.empty() || gaze_hz <= 0) {
        usage(argv[0]);
        return 2;
    }
    fake_qtp_device device(options);
    device.set_clock_us(static_cast<uint64_t>(clock_start_s * 1e6));
    device.set_clock_rate(1.0);
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE,
                           [&device](uint64_t, int64_t) { return fake_qtp_lively_gaze_row(device.clock_now_us()); });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, gaze_hz);
    if (!device.start()) {
        std::fprintf(stderr, "cannot listen as %s\n", device.url().c_str());
        return 1;
    }
    std::printf("%s\n", device.url().c_str());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        std::istringstream in(line);
        std::string command, what;
        in >> command >> what;
        if (command == "refuse") {
            fake_qtp_script script;
            in >> script.protocol_error;
            script_ops(device, what, &script);
        } else if (command == "silent") {
            fake_qtp_script script;
            script.never = true;
            script_ops(device, what, &script);
        } else if (command == "answer") {
            script_ops(device, what, nullptr);
            if (what == "all") set_clock(device, "answer");
        } else if (command == "clock") {
            set_clock(device, what);
        } else if (command == "close-links") {
            device.close_main_links();
        } else if (command == "count") {
            print_count(device);
        } else {
            std::printf("unknown command: %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    device.stop();
    return 0;
}
