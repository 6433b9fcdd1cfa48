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
#include "gaze_latency_roads.h"

int main(int argc, char** argv) { return gaze_roads::step_up(argc, argv, "service-latency", false); }
