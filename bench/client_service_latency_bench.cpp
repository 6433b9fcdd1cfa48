// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_client_service_latency prp-test-service &&
//   ./build-release/bench/bench_client_service_latency [SECONDS PER STEP]
//
// The client library's whole road on a real service beside its baselines,
// in one run: gaze rows stamped with CLOCK_MONOTONIC by the fake legacy
// device process reach a raw socket reader and the bare tracker client on
// the device's socket, and a client-library device through prp-test-service
// (the legacy platform module and the service in another process), each
// read on a thread of its own. For every rate of the step-up (1.2 to 24 kHz)
// it prints the latency from the device's send to the reader (median, p99,
// maximum), the rows lost and the reading thread's CPU time per row (for the
// library, its pump thread's: the service's own work is in its process);
// then the highest rate each road took without loss.
#include <cstdio>
#include <cstdlib>

#include "gaze_latency_roads.h"
#include "prp_test_service_process.h"

int main(int argc, char** argv) {
    using namespace gaze_roads;
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 3.0;
    std::printf("each step %.1f s after 0.5 s of warm-up; latency from the device's send to the reader\n", seconds);
    print_header();
    std::vector<result> results;
    bool fine = true;
    for (int rate : kRates) {
        device_process device;
        if (!device.start(fake_qtp_unique_name("service-latency"), rate)) {
            std::fprintf(stderr, "cannot start %s\n", FAKE_QTP_DEVICE_PATH);
            return 1;
        }
        raw_reader raw;
        bare_tracker tracker;
        for (road* r : std::initializer_list<road*>{&raw, &tracker}) {
            results.push_back(run(*r, device.url, rate, seconds));
            print(results.back());
            fine = fine && results.back().reached;
        }
        prp_test_service_process service;
        if (!service.start(device.url)) {
            std::fprintf(stderr, "cannot start %s\n", PRP_TEST_SERVICE_PATH);
            return 1;
        }
        client_device served("client via service");
        results.push_back(run(served, service.url, rate, seconds));
        print(results.back());
        fine = fine && results.back().reached && service.stop(SIGTERM) == 0;
    }
    print_highest(results, seconds);
    return fine ? 0 : 1;
}
