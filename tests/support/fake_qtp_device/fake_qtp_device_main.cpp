// The fake legacy device as a process, for end-to-end demos: it serves until
// SIGTERM or SIGINT, streaming gaze, sync-port and eye-image rows at their
// given rates while each is subscribed. Its gaze is a person looking about
// the display unless whole-number rows are asked for. A test may have it
// refuse requests of an op code with a status, set its clock ahead of the
// host's and leave its clock queries unanswered, and SIGUSR1 moves its
// frequency pair to the next it offers, notified as another client's
// change would be.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake_qtp_device.h"
#include "fake_qtp_property_changes.h"

namespace {

volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t frequency_changes_asked = 0;

void on_signal(int) { stopping = 1; }
void on_frequency_change(int) { frequency_changes_asked = frequency_changes_asked + 1; }

// OP:STATUS[:TIMES[:SKIP]]: the requests of OP answered with STATUS, the
// first TIMES of them or all, once SKIP of them were answered plainly.
bool parse_refusal(const char* text, uint32_t* op_code, fake_qtp_script* script) {
    unsigned op = 0, status = 0;
    int times = -1, skip = 0;
    const int fields = std::sscanf(text, "%u:%u:%d:%d", &op, &status, &times, &skip);
    if (fields < 2 || status == 0 || (fields >= 3 && times <= 0) || skip < 0) return false;
    *op_code = op;
    script->protocol_error = status;
    script->times = times;
    script->skip = skip;
    return true;
}

// The port's level flips between the signal and 0 on every row.
fake_bytes sync_port_row(int64_t stamp_us, uint64_t index, uint32_t signal) {
    fake_qtp_fields f;
    f.row(3).column(1).s64(stamp_us).column(2).u32(index % 2 == 0 ? signal : 0).column(3).u32(0);
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_DIGITAL_SYNCPORT, f.bytes);
}

int rows_per_second(double hz) {
    return static_cast<int>(std::clamp(std::lround(std::min(hz, 1e6)), 1L, 1'000'000L));
}

// The gaze rate offered and current in both of the device's frequency
// models (a single rate and a pair whose first is the rate), so that what a
// client reads is what the rows come at.
void offer_gaze_rate(fake_qtp_device::device_state& d, int rate) {
    const auto hz = static_cast<uint32_t>(rate);
    auto pair = std::find_if(d.frequency_pairs.begin(), d.frequency_pairs.end(),
                             [hz](const auto& p) { return p.first == hz; });
    if (pair == d.frequency_pairs.end()) pair = d.frequency_pairs.insert(d.frequency_pairs.end(), {hz, 50});
    d.frequency_pair = *pair;
    // The single rate travels as 16.16 fixed point.
    if (rate < 32768) {
        if (std::find(d.output_frequencies.begin(), d.output_frequencies.end(), rate) == d.output_frequencies.end()) {
            d.output_frequencies.insert(std::upper_bound(d.output_frequencies.begin(), d.output_frequencies.end(), rate),
                                        rate);
        }
        d.output_frequency = rate;
    }
}

// What a client last set in either model, else -1.
struct gaze_rate_watch {
    uint32_t pair_first;
    double output_frequency;

    int changed(fake_qtp_device& device) {
        int rate = -1;
        device.edit_device([&](fake_qtp_device::device_state& d) {
            if (d.frequency_pair.first != pair_first) rate = static_cast<int>(d.frequency_pair.first);
            else if (d.output_frequency != output_frequency) rate = static_cast<int>(std::lround(d.output_frequency));
            pair_first = d.frequency_pair.first;
            output_frequency = d.output_frequency;
        });
        return rate;
    }
};

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --name NAME [--tcp | --tcp-any] [--version 0xVERSION] [--gaze-hz N]\n"
                 "          [--monotonic | --whole-number-rows]\n"
                 "          [--serial TEXT] [--model TEXT] [--generation TEXT] [--firmware TEXT]\n"
                 "          [--sync-port-hz N] [--sync-port-signal VALUE] [--image-hz N] [--image-size WxH]\n"
                 "          [--refuse OP:STATUS[:TIMES[:SKIP]]]... [--clock-ahead-us N] [--silent-clock]\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    fake_qtp_device_options options;
    // Its clients are the processes that started it and their peers.
    options.any_process = true;
    double gaze_hz = 0;
    double sync_port_hz = 0;
    uint32_t sync_port_signal = 0x80000001;
    double image_hz = 0;
    unsigned image_width = 64, image_height = 48;
    bool monotonic = false;  // rows stamped with CLOCK_MONOTONIC, a sequence number as left pupil diameter
    bool whole_numbers = false;  // the rows of fake_qtp_gaze_row, both eyes invalid
    // The device's clock (its rows' stamps and its clock's answers) reads
    // CLOCK_MONOTONIC plus this; without it the rows count from the start.
    bool clock_ahead = false;
    int64_t clock_ahead_us = 0;
    bool silent_clock = false;  // every clock query left unanswered
    // A screen-based device, whose every other answer the model's defaults give.
    fake_qtp_identity identity{"", "Fake screen-based tracker", "SB1", "1.0.0"};
    std::vector<std::pair<uint32_t, fake_qtp_script>> refusals;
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
        else if (arg == "--whole-number-rows") whole_numbers = true;
        else if (arg == "--serial") identity.serial_number = take();
        else if (arg == "--model") identity.model = take();
        else if (arg == "--generation") identity.generation = take();
        else if (arg == "--firmware") identity.firmware_version = take();
        else if (arg == "--sync-port-hz") sync_port_hz = std::strtod(take(), nullptr);
        else if (arg == "--sync-port-signal") sync_port_signal = static_cast<uint32_t>(std::strtoul(take(), nullptr, 0));
        else if (arg == "--image-hz") image_hz = std::strtod(take(), nullptr);
        else if (arg == "--clock-ahead-us") {
            clock_ahead = true;
            clock_ahead_us = std::strtoll(take(), nullptr, 0);
        }
        else if (arg == "--silent-clock") silent_clock = true;
        else if (arg == "--refuse") {
            uint32_t op_code = 0;
            fake_qtp_script script;
            if (!parse_refusal(take(), &op_code, &script)) {
                usage(argv[0]);
                return 2;
            }
            refusals.emplace_back(op_code, script);
        }
        else if (arg == "--image-size") {
            if (std::sscanf(take(), "%ux%u", &image_width, &image_height) != 2 || image_width == 0 ||
                image_height == 0 || image_width > 4096 || image_height > 4096) {
                usage(argv[0]);
                return 2;
            }
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.name.empty() || (monotonic && (whole_numbers || clock_ahead))) {
        usage(argv[0]);
        return 2;
    }
    // Two devices of one serial number are one device at two addresses to
    // the SDK: each process is a device of its own unless told otherwise.
    if (identity.serial_number.empty()) identity.serial_number = "FAKE-SB-" + options.name;

    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGUSR1, on_frequency_change);
    fake_qtp_device device(options);
    device.set_identity(identity);
    for (const auto& [op_code, script] : refusals) device.set_script(op_code, script);
    if (clock_ahead) {
        device.set_clock_us(static_cast<uint64_t>(fake_qtp_monotonic_us() + clock_ahead_us));
        device.set_clock_rate(1.0);
    }
    if (silent_clock) device.push_timesync_script({fake_timesync_action::ignore, 1 << 30, 0});
    if (image_hz > 0) device.add_stream_type({FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE, "Diagnostics image", "Whole eye images", 0});
    if (!device.start()) {
        std::fprintf(stderr, "cannot listen as %s\n", device.url().c_str());
        return 1;
    }
    std::printf("%s\n", device.url().c_str());
    std::fflush(stdout);

    // Each stream flows at its rate while a link has it subscribed, stamped
    // with the device's time since it started, or with CLOCK_MONOTONIC.
    auto start = std::chrono::steady_clock::now();
    auto stamp = [start, monotonic, clock_ahead, &device] {
        if (monotonic) return fake_qtp_monotonic_us();
        if (clock_ahead) return static_cast<int64_t>(device.clock_now_us());
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    };
    if (gaze_hz > 0) {
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [stamp, monotonic, whole_numbers](uint64_t index, int64_t) {
            if (monotonic) return fake_qtp_monotonic_gaze_row(index);
            if (whole_numbers) return fake_qtp_gaze_row(stamp(), static_cast<uint32_t>(index));
            return fake_qtp_lively_gaze_row(stamp());
        });
        device.edit_device([rate = rows_per_second(gaze_hz)](fake_qtp_device::device_state& d) {
            offer_gaze_rate(d, rate);
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, rows_per_second(gaze_hz));
    }
    if (sync_port_hz > 0) {
        device.set_stream_rows(FAKE_QTP_STREAM_DIGITAL_SYNCPORT, [stamp, sync_port_signal](uint64_t index, int64_t) {
            return sync_port_row(stamp(), index, sync_port_signal);
        });
        device.set_stream_rate(FAKE_QTP_STREAM_DIGITAL_SYNCPORT, rows_per_second(sync_port_hz));
    }
    if (image_hz > 0) {
        device.set_stream_rows(FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE, [stamp, image_width, image_height](uint64_t index, int64_t) {
            return fake_qtp_eye_image_row(stamp(), index, image_width, image_height);
        });
        device.set_stream_rate(FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE, rows_per_second(image_hz));
    }
    gaze_rate_watch watch{0, 0.0};
    watch.changed(device);
    sig_atomic_t frequency_changes_made = 0;
    while (!stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (; frequency_changes_made != frequency_changes_asked; ++frequency_changes_made) {
            fake_qtp_make_change(device, fake_qtp_property_change_named("frequency pair"));
        }
        // A rate a client set is the rate the gaze rows come at from then on.
        if (int rate = watch.changed(device); gaze_hz > 0 && rate > 0) device.set_stream_rate(FAKE_QTP_STREAM_GAZE, rate);
    }
    device.stop();
    return 0;
}
