// Local sockets as other local processes make them, for the tests of what
// local discovery lists: abstract names bound here, listening or not; the
// same held by a child that runs as another user; and children whose
// kernel socket diagnostics are refused, as a sandbox refuses them, or that
// run in a user namespace of their own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "seccomp_filter.h"
#include "udp_socket_at.h"

// This process's TCP listener on 127.0.0.1 at port, which accepts nothing
// unless the test does; -1, errno saying why, where it cannot be made.
inline int loopback_listener(uint16_t port) {
    const int fd = socket_at(SOCK_STREAM, "127.0.0.1", port);
    if (fd < 0 || listen(fd, 64) == 0) return fd;
    const int why = errno;
    close(fd);
    errno = why;
    return -1;
}

// A local socket of this process bound to an abstract name, closed with the
// test. Any local process can bind such names, listening or not.
struct abstract_socket {
    int fd = -1;
    abstract_socket(int type, const std::string& name, bool listens) {
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(name.size(), sizeof address.sun_path) << name;
        std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
        if (listens) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
    }
    abstract_socket(const abstract_socket&) = delete;
    abstract_socket& operator=(const abstract_socket&) = delete;
    ~abstract_socket() { close(fd); }
    // Whether a connection waits to be accepted: a listener that never
    // accepts still takes connections into its backlog.
    bool was_connected() const {
        const int taken = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) return false;
        close(taken);
        return true;
    }
};

// Listening sockets held by a child that runs as another user until the
// test ends: abstract names, and a listener on 127.0.0.1 at tcp_port unless
// it is 0. Neither accepts.
class foreign_listeners {
public:
    // False when this process cannot take another user's id (it is not root).
    bool start(uid_t uid, const std::vector<std::string>& names, uint16_t tcp_port = 0) {
        int ready[2];
        int hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        if (pipe2(hold, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            char answer = '0';
            if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
                answer = '1';
                for (const std::string& name : names) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
                    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0) answer = 'x';
                }
                if (tcp_port != 0 && loopback_listener(tcp_port) < 0) answer = 'x';
            }
            (void)!write(ready[1], &answer, 1);
            char end;
            (void)!read(hold[0], &end, 1);  // until the test closes its end
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char answer = '0';
        const bool read_one = pid_ > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
        EXPECT_NE(answer, 'x') << "a listener of the child could not be made";
        return read_one && answer == '1';
    }
    ~foreign_listeners() {
        if (hold_ >= 0) close(hold_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// The exit status of body run in a forked child; 77 when the child cannot
// take the user id uid (this process is not root). uid -1 keeps the ids.
inline int in_child(uid_t uid, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
            _exit(77);
        }
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// How a user namespace of its own maps uids: none; this process's user as
// root ("0 <euid> 1"); as the overflow uid ("65534 <euid> 1", the number
// read from /proc/sys/kernel/overflowuid), as `unshare -U
// --map-user=65534` does; as itself ("<euid> <euid> 1", `unshare -U
// --map-current-user`); or every uid ("0 0 4294967295", which only a
// process privileged above the namespace may write).
enum class user_mapping_t { NONE, AS_ROOT, AS_OVERFLOW, AS_ITSELF, EVERY_UID };

// The uid the kernel shows for one that a user namespace does not map.
inline uint32_t kernel_overflow_uid() {
    unsigned long uid = 65534;
    if (FILE* f = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
        if (std::fscanf(f, "%lu", &uid) != 1) uid = 65534;
        std::fclose(f);
    }
    return static_cast<uint32_t>(uid);
}

// The exit status of body run in a forked child in a user namespace of its
// own, mapped as asked; 77 when the namespace cannot be made (the machine
// forbids them, or the process runs other threads, as ThreadSanitizer's
// does) or its map cannot be written. This process writes the map from
// outside, as newuidmap does: only that way can it map more than one uid.
// With as given, the child first becomes that user (this process must be
// root; 77 where it cannot), which the map then maps in place of this one.
inline int in_user_namespace(user_mapping_t mapping, const std::function<int()>& body,
                             uid_t as = static_cast<uid_t>(-1)) {
    std::string map;
    const bool other_user = as != static_cast<uid_t>(-1);
    const std::string euid = std::to_string(other_user ? as : geteuid());
    switch (mapping) {
    case user_mapping_t::NONE: break;
    case user_mapping_t::AS_ROOT: map = "0 " + euid + " 1"; break;
    case user_mapping_t::AS_OVERFLOW: map = std::to_string(kernel_overflow_uid()) + " " + euid + " 1"; break;
    case user_mapping_t::AS_ITSELF: map = euid + " " + euid + " 1"; break;
    case user_mapping_t::EVERY_UID: map = "0 0 4294967295"; break;
    }
    int made[2];
    int go[2];
    if (pipe2(made, O_CLOEXEC) != 0) return -1;
    if (pipe2(go, O_CLOEXEC) != 0) {
        close(made[0]);
        close(made[1]);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const bool became = !other_user || (setgroups(0, nullptr) == 0 && setresgid(as, as, as) == 0 &&
                                            setresuid(as, as, as) == 0);
        char answer = became && unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        (void)!write(made[1], &answer, 1);
        char order = 0;
        if (answer != 'y' || read(go[0], &order, 1) != 1 || order != 'g') _exit(77);
        _exit(body());
    }
    close(made[1]);
    close(go[0]);
    char answer = 'n';
    const bool unshared = child > 0 && read(made[0], &answer, 1) == 1 && answer == 'y';
    bool mapped = unshared;
    if (unshared && !map.empty()) {
        const int fd = open(("/proc/" + std::to_string(child) + "/uid_map").c_str(), O_WRONLY | O_CLOEXEC);
        mapped = fd >= 0 && write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
        if (fd >= 0) close(fd);
    }
    // Only a child that made its namespace waits for the word; one that
    // could not has ended, or is ending, and a write to its pipe would end
    // this process (SIGPIPE).
    if (unshared) (void)!write(go[1], mapped ? "g" : "x", 1);
    close(made[0]);
    close(go[1]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The exit status of body run in a pid namespace of its own: a forked child
// makes the namespace and the body runs in its child, the namespace's first
// process, which sees no process outside it (SO_PEERCRED gives their pid as
// 0). 77 when the namespace cannot be made (this process is not root, nor
// root of a user namespace of its own).
inline int in_pid_namespace(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        const pid_t first = fork();
        if (first == 0) _exit(body());
        int status = 0;
        _exit(first > 0 && waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What body, run as in_user_namespace runs it, puts into its text, with its
// exit status in *status (77: no user namespace). The text is read once the
// child has ended, so it must fit a pipe's buffer (64 KiB).
inline std::string said_in_user_namespace(user_mapping_t mapping, const std::function<int(std::string&)>& body,
                                          int* status) {
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        *status = -1;
        return {};
    }
    *status = in_user_namespace(mapping, [&] {
        close(said[0]);
        std::string text;
        const int result = body(text);
        return write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? result : 126;
    });
    close(said[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    close(said[0]);
    return text;
}

// The lines of text, each ended by a line break.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    return lines;
}

// From now on this process cannot open a netlink socket, so the kernel's
// socket diagnostics are refused; false when the filter cannot be set. Meant
// for a forked child: the filter stays for the process's life.
inline bool refuse_socket_diagnostics() {
    return install_seccomp_filter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
}
