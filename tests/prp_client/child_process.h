// Starts a test helper executable with a chosen first argument and pipes on
// its standard input and output, and reads its output line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_child.h"

struct child_process {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    std::string buffered;

    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() {
        if (in_fd >= 0) close(in_fd);
        if (out_fd >= 0) close(out_fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // argv[0] is what the child sees as its first argument. The child dies
    // with the calling thread (test_child.h): call it from the test's own.
    bool start(const std::string& path, const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = test_child_start(path.c_str(), args.data(), {in[0], out[1], false});
        close(in[0]);
        close(out[1]);
        in_fd = in[1];
        out_fd = out[0];
        return pid > 0;
    }

    // The next line that starts with prefix; "" when none comes in time.
    std::string line_with(const std::string& prefix, int timeout_ms = 10'000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = buffered.find('\n')) != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out_fd, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    void say(const std::string& line) {
        std::string text = line + "\n";
        (void)!write(in_fd, text.data(), text.size());
    }
};
