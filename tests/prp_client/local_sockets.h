// Local sockets as other local processes make them, for the tests of what
// local discovery lists: abstract names bound here, listening or not; the
// same held by a child that runs as another user; and children whose
// kernel socket diagnostics are refused, as a sandbox refuses them.
#pragma once

#include <fcntl.h>
#include <grp.h>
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
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "seccomp_filter.h"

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
// test ends.
class foreign_listeners {
public:
    // False when this process cannot take another user's id (it is not root).
    bool start(uid_t uid, const std::vector<std::string>& names) {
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
