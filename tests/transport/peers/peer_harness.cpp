// Child-process plumbing for the handshake peer: start, line collection with
// bounded waits, and a reaping that never leaves a child behind.
#include "peer_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "test_child.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* python_path = "/usr/bin/python3";

int remaining_ms(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void close_input(peer_process* peer) {
    if (peer->in_fd != -1) {
        close(peer->in_fd);
        peer->in_fd = -1;
    }
}

void close_output(peer_process* peer) {
    if (peer->out_fd != -1) {
        close(peer->out_fd);
        peer->out_fd = -1;
    }
    if (!peer->partial.empty()) {
        peer->lines.push_back(peer->partial);
        peer->partial.clear();
    }
}

// Reads what the child has written, waiting at most timeout_ms for the first
// bytes. False once its output has ended.
bool read_output(peer_process* peer, int timeout_ms) {
    if (peer->out_fd == -1) return false;
    pollfd p{peer->out_fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(peer->out_fd, buffer, sizeof buffer);
        if (n > 0) {
            peer->partial.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = peer->partial.find('\n', start)) != std::string::npos;
                 start = end + 1)
                peer->lines.push_back(peer->partial.substr(start, end - start));
            peer->partial.erase(0, start);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        close_output(peer);
        return false;
    }
}

void kill_and_reap(peer_process* peer) {
    if (peer->pid <= 0) return;
    kill(peer->pid, SIGKILL);
    while (waitpid(peer->pid, &peer->exit_status, 0) < 0 && errno == EINTR) {
    }
    peer->pid = -1;
}

}  // namespace

peer_process::~peer_process() {
    close_input(this);
    kill_and_reap(this);
    close_output(this);
}

const char* peer_script_path() { return QAREL_PEER_SCRIPT; }

bool peer_start(peer_process* peer, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"-I", "-B", peer_script_path()};
    words.insert(words.end(), args.begin(), args.end());
    return peer_start_program(peer, python_path, words);
}

bool peer_start_program(peer_process* peer, const std::string& program,
                        const std::vector<std::string>& args) {
    if (peer->pid > 0) return false;
    // The argument vector is built before fork: between fork and exec the
    // child of a threaded test may only make async-signal-safe calls.
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // A socket pair, not a pipe, for the child's input: a write to a child
    // that has exited then fails with EPIPE instead of raising SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Every other descriptor closed: a peer that inherited the test's own
    // sockets would hide exactly the closes being tested.
    const pid_t pid = test_child_start(program.c_str(), argv.data(), {in[0], out[1], true});
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return false;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    peer->pid = pid;
    peer->out_fd = out[0];
    peer->in_fd = in[1];
    peer->exit_status = -1;
    peer->partial.clear();
    peer->lines.clear();
    peer->next = 0;
    return true;
}

bool peer_send_line(peer_process* peer, const std::string& line) {
    if (peer->in_fd == -1) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(peer->in_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool peer_wait_line(peer_process* peer, const std::string& prefix, std::string* line,
                    int timeout_ms) {
    steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = peer->next; i < peer->lines.size(); ++i) {
            if (peer->lines[i].compare(0, prefix.size(), prefix) == 0) {
                if (line) *line = peer->lines[i];
                peer->next = i + 1;
                return true;
            }
        }
        int left = remaining_ms(deadline);
        size_t seen = peer->lines.size();
        if (!read_output(peer, left) && peer->lines.size() == seen) return false;
        if (peer->lines.size() == seen && left == 0) return false;
    }
}

bool peer_read(peer_process* peer, int timeout_ms) { return read_output(peer, timeout_ms); }

bool peer_wait_ready(peer_process* peer, int timeout_ms) {
    return peer_wait_line(peer, "READY", nullptr, timeout_ms);
}

std::vector<std::string> peer_finish(peer_process* peer, int timeout_ms) {
    close_input(peer);
    steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (peer->out_fd != -1 && remaining_ms(deadline) > 0) read_output(peer, remaining_ms(deadline));
    if (peer->pid > 0) {
        for (;;) {
            pid_t done = waitpid(peer->pid, &peer->exit_status, WNOHANG);
            if (done == peer->pid) {
                peer->pid = -1;
                break;
            }
            if (done < 0 && errno == ECHILD) {
                // Reaped elsewhere: the pid may already name another process.
                peer->pid = -1;
                break;
            }
            if (remaining_ms(deadline) == 0) break;
            usleep(2000);
        }
        kill_and_reap(peer);
    }
    // With the child gone its last lines may still sit in the pipe; one read
    // pass takes them and meets the end of the output.
    read_output(peer, 0);
    close_output(peer);
    return peer->lines;
}

std::vector<std::string> peer_lines_with(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
    return found;
}
