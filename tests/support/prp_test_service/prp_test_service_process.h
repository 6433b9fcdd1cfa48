// Starts prp-test-service on a legacy device URL for a test and reads its
// ready line; the process is killed if the test forgets to stop it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

struct prp_test_service_process {
    child_process child;
    std::string url;  // "qarel-prp://ID" once ready

    // True once the service printed its ready line. A launcher (a program
    // and its arguments, such as unshare's) starts it in its stead.
    bool start(const std::string& device_url, const std::vector<std::string>& extra = {},
               const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {launcher.empty() ? "prp-test-service" : PRP_TEST_SERVICE_PATH, "--device", device_url});
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!child.start(launcher.empty() ? PRP_TEST_SERVICE_PATH : launcher[0], argv)) return false;
        const std::string line = child.line_with("READY ", 30'000);
        if (line.empty()) return false;
        url = line.substr(6);
        return true;
    }

    // Sends the signal and gives the exit status, -1 when it did not exit normally.
    int stop(int signal_number = SIGTERM) {
        if (child.pid <= 0) return -1;
        kill(child.pid, signal_number);
        int status = 0;
        const pid_t pid = child.pid;
        child.pid = -1;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

// The service on a device, started again where it gave up: its first
// exchanges with the device have deadlines of their own, and on a loaded
// machine one can pass, which says nothing about what a test checks. NULL
// where three starts failed. `extra` are further arguments (--log FILE).
inline std::unique_ptr<prp_test_service_process> prp_test_service_started(const std::string& device_url,
                                                                          const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto service = std::make_unique<prp_test_service_process>();
        if (service->start(device_url, extra)) return service;
    }
    return nullptr;
}
