// Runs a command where a device is found only over mDNS: the discovery tests'
// two namespaces, buses and daemons, a device program in the device namespace
// announced as "_qetserver._tcp" on port 4455, and the command in the SDK's
// namespace on the SDK's private bus. Exits with the command's status, or 77
// with the reason when the machine refuses a step.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mdns_harness.h"

namespace {

constexpr int REFUSED = 77;

volatile sig_atomic_t stop_signal = 0;

void on_stop(int signal_number) { stop_signal = signal_number; }

// The command with this process's output; a stop signal to this process is
// passed on to it and still waited out, so the namespaces are taken down.
int run(std::vector<std::string> command) {
    std::vector<char*> argv = pointers_to(command);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) return 1;
    bool passed_on = false;
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) return 1;
        if (stop_signal != 0 && !passed_on) {
            kill(pid, stop_signal);
            passed_on = true;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s --device PROGRAM [ARGUMENTS...] -- COMMAND [ARGUMENTS...]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> device;
    std::vector<std::string> command;
    int at = 1;
    if (at >= argc || std::strcmp(argv[at++], "--device") != 0) return usage(argv[0]);
    while (at < argc && std::strcmp(argv[at], "--") != 0) device.emplace_back(argv[at++]);
    if (at++ >= argc) return usage(argv[0]);
    while (at < argc) command.emplace_back(argv[at++]);
    if (device.empty() || command.empty()) return usage(argv[0]);

    // A test runner that ends stops this process the same way.
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    // A sanitizer runtime preloaded for the command stays out of the
    // system's daemons and tools.
    std::optional<std::string> preload;
    if (const char* value = std::getenv("LD_PRELOAD")) preload = value;
    unsetenv("LD_PRELOAD");

    int status = 0;
    {
        mdns_namespaces mdns;
        bool ready = mdns.start_network() && mdns.start_sdk_bus() && mdns.start_sdk_daemon() &&
                     mdns.start_device_daemon();
        if (ready && !mdns.start_in_device(device, "device")) {
            std::printf("device program failed: %s\n", mdns.why.c_str());
            status = 1;
        } else if (!ready || !mdns.publish({"-s", "qarel-tracker", "_qetserver._tcp", "4455"})) {
            std::printf("%s\n", mdns.why.c_str());
            status = REFUSED;
        } else {
            if (preload) setenv("LD_PRELOAD", preload->c_str(), 1);
            std::fflush(stdout);
            status = stop_signal != 0 ? 128 + stop_signal : run(command);
            if (status != 0) {
                std::fprintf(stderr, "device log:\n%s\nSDK avahi-daemon log:\n%s\n", mdns.log("device").c_str(),
                             mdns.log("sdk-avahi").c_str());
            }
        }
        std::fflush(stdout);
    }
    return status;
}
