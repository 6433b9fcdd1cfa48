// Starts a test's helper process (a fake peer, a service, a copy of the test)
// so that it ends with the test: one that a watchdog aborts, or that ctest
// kills at its time-out, leaves no child running on, holding ctest's output
// pipe, a fixed port or a stopped peer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

// In a child just forked (parent: getpid() taken before the fork): it is
// killed once the thread that forked it ends. The kernel ties the signal to
// that thread, not to its process, so the thread must outlive the child: the
// test's own thread does. A parent that died before the signal was set would
// never send it, and the child ends at once. The signal survives the exec but
// not a change of the child's user or group ids, which clears it: a child
// program that drops to another user sets it again after the change and
// checks its parent once more (prp_hostile_peer.py --as-user does).
// Async-signal-safe.
inline void test_child_dies_with_parent(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
}

// What the child's standard input and output become (-1: this process's),
// and whether every other descriptor above them is closed before the exec.
// The test's own sockets are not all close-on-exec: a child that inherited
// them would keep a listener or a connection open after the test closed it.
struct test_child_io {
    int in = -1;
    int out = -1;
    bool close_others = false;
};

// In the child: fd (if any) as descriptor at, open across the exec. A
// descriptor already at its place keeps its close-on-exec flag through dup2,
// so the flag is cleared by hand, as posix_spawn does.
inline bool test_child_place(int fd, int at) {
    if (fd < 0) return true;
    return fd != at ? dup2(fd, at) >= 0 : fcntl(at, F_SETFD, 0) == 0;
}

// In the child: closes every descriptor above the standard three but keep.
inline void test_child_close_others(int keep) {
    const auto last = static_cast<unsigned>(keep);
    if (keep > 3 && close_range(3, last - 1, 0) != 0)
        for (int fd = 3; fd < keep; ++fd) close(fd);
    if (close_range(last + 1, ~0U, 0) != 0)
        for (int fd = keep + 1; fd < 4096; ++fd) close(fd);
}

// posix_spawn's work (path, argv ending in NULL, this process's environment)
// for a child that dies with the calling thread (test_child_dies_with_parent).
// The child's pid; -1 with errno set when the fork failed or the exec did
// (told back through a close-on-exec pipe, as posix_spawn tells it; the child
// is then reaped).
inline pid_t test_child_start(const char* path, char* const argv[], test_child_io io = {}) {
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until the exec: the test has threads.
        test_child_dies_with_parent(parent);
        if (test_child_place(io.in, STDIN_FILENO) && test_child_place(io.out, STDOUT_FILENO)) {
            if (io.close_others) test_child_close_others(told[1]);
            execve(path, argv, environ);
        }
        const int error = errno;
        (void)!write(told[1], &error, sizeof error);
        _exit(127);
    }
    const int fork_error = errno;
    close(told[1]);
    int error = 0;
    ssize_t told_bytes = 0;
    if (pid > 0)
        while ((told_bytes = read(told[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
    close(told[0]);
    if (pid < 0) {
        errno = fork_error;
        return -1;
    }
    if (told_bytes != static_cast<ssize_t>(sizeof error)) return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    return -1;
}
