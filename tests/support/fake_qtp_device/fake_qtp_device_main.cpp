// The fake legacy device as a process, for end-to-end demos: it serves until
// SIGTERM or SIGINT, streaming gaze rows at the given rate while gaze is
// subscribed.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_qtp_device.h"

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --name NAME [--tcp] [--version 0xVERSION] [--gaze-hz N] [--monotonic]\n"
                 "          [--serial TEXT] [--model TEXT] [--generation TEXT] [--firmware TEXT]\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    fake_qtp_device_options options;
    double gaze_hz = 0;
    bool monotonic = false;  // rows stamped with CLOCK_MONOTONIC, a sequence number as left pupil diameter
    // A screen-based device, whose every other answer the model's defaults give.
    fake_qtp_identity identity{"FAKE-SB-0001", "Fake screen-based tracker", "SB1", "1.0.0"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&]() -> const char* {
            if (value == nullptr) {
                usage(argv[0]);
                std::exit(2);
            }
            ++i;
            return value;
        };
        if (arg == "--name") options.name = take();
        else if (arg == "--tcp") options.tcp = true;
        else if (arg == "--tcp-any") options.tcp_any = true;  // as --tcp, on every address
        else if (arg == "--version") options.version = static_cast<uint32_t>(std::strtoul(take(), nullptr, 0));
        else if (arg == "--gaze-hz") gaze_hz = std::strtod(take(), nullptr);
        else if (arg == "--monotonic") monotonic = true;
        else if (arg == "--serial") identity.serial_number = take();
        else if (arg == "--model") identity.model = take();
        else if (arg == "--generation") identity.generation = take();
        else if (arg == "--firmware") identity.firmware_version = take();
        else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.name.empty()) {
        usage(argv[0]);
        return 2;
    }

    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    fake_qtp_device device(options);
    device.set_identity(identity);
    if (!device.start()) {
        std::fprintf(stderr, "cannot listen as %s\n", device.url().c_str());
        return 1;
    }
    std::printf("%s\n", device.url().c_str());
    std::fflush(stdout);

    // Gaze flows at the given rate while a link has it subscribed, stamped
    // with the device's time since it started.
    if (gaze_hz > 0) {
        auto start = std::chrono::steady_clock::now();
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [start, monotonic](uint64_t index, int64_t) {
            if (monotonic) return fake_qtp_monotonic_gaze_row(index);
            auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            return fake_qtp_gaze_row(elapsed.count(), static_cast<uint32_t>(index));
        });
        int rate = static_cast<int>(std::clamp(std::lround(std::min(gaze_hz, 1e6)), 1L, 1'000'000L));
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, rate);
    }
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    device.stop();
    return 0;
}
