// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_client_embedded_latency prp-test-service &&
//   ./build-release/bench/bench_client_embedded_latency [SECONDS PER STEP]
//
// The device-to-callback road on both routes of the client library beside
// its baselines, in one run: gaze rows stamped with CLOCK_MONOTONIC by the
// fake legacy device process reach a raw socket reader and the bare tracker
// client on the device's socket, a client-library device on the embedded
// route ("qarel-qtp://", module and service in this process) and one through
// prp-test-service (the same module and service in another process), each
// read on a thread of its own. For every rate of the step-up (1.2 to 24 kHz)
// it prints the latency from the device's send to the reader (median, p99,
// maximum), the rows lost and the reading thread's CPU time per row; the
// library's added cost is its line less the baselines'. Then the highest
// rate each road took without loss.
#include "gaze_latency_roads.h"

int main(int argc, char** argv) { return gaze_roads::step_up(argc, argv, "embedded-latency", true); }
