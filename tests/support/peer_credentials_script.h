// A scripted stand-in for the kernel's answer to SO_PEERCRED, for what a
// test cannot make the kernel say of a connected local socket: no
// credentials at all (uid and gid -1, pid 0, as the kernel shows a socket
// it holds none for), or a peer outside this pid namespace as any user. A
// forked child's reads of it are handed to this process (a supervised
// seccomp filter), which writes the scripted credentials into the child as
// the kernel would; every other call of the child runs as it is.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "descriptor_passing.h"
#include "seccomp_filter.h"

// Hands the child's getsockopt(SOL_SOCKET, SO_PEERCRED) to the supervisor.
inline int install_peer_credentials_supervision() {
    return install_supervised_seccomp_filter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_PEERCRED, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    });
}

// Answers one supervised read as the kernel does: as many bytes of shown as
// the caller's length allows, that number written back as the length. False
// where the child's memory cannot be written (no ptrace access to it); the
// read then fails with EPERM.
inline bool answer_peer_credentials(int listener, pid_t child, const ucred& shown) {
    seccomp_notif call{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return errno == EINTR || errno == ENOENT;
    const auto at = [](uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); };
    socklen_t length = 0;
    const iovec local_length{&length, sizeof length};
    const iovec remote_length{at(call.data.args[4]), sizeof length};
    bool written = process_vm_readv(child, &local_length, 1, &remote_length, 1, 0) == sizeof length;
    length = std::min<socklen_t>(length, sizeof shown);
    const iovec local_value{const_cast<ucred*>(&shown), length};
    const iovec remote_value{at(call.data.args[3]), length};
    written = written && process_vm_writev(child, &local_value, 1, &remote_value, 1, 0) == length &&
              process_vm_writev(child, &local_length, 1, &remote_length, 1, 0) == sizeof length;
    seccomp_notif_resp response{};
    response.id = call.id;
    response.error = written ? 0 : -EPERM;
    // A child that ended meanwhile takes no answer.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) == 0)
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    return written;
}

// Runs body in a forked child whose every SO_PEERCRED read shows shown; the
// child exits with body's result. The child's wait status; -1 where the
// child could not be started or supervised (no supervised filters here, or
// no access to the child's memory): the caller skips then. The child
// allocates (the filter's rules, then body's own work), which is sound only
// where the caller has no other thread: each test runs in a process of its
// own.
inline int in_child_with_peer_credentials(const ucred& shown, const std::function<int()>& body) {
    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(link[0]);
        const int listener = install_peer_credentials_supervision();
        if (listener < 0 || !send_descriptor(link[1], listener)) _exit(77);
        close(listener);
        close(link[1]);
        _exit(body());
    }
    close(link[1]);
    const int listener = child > 0 ? receive_descriptor(link[0]) : -1;
    close(link[0]);
    if (child < 0) return -1;
    bool answered = listener >= 0;
    // Until the child ends: the listener then hangs up (or, on kernels
    // before 5.8, the child shows as ended, left unreaped).
    for (bool ended = listener < 0; !ended;) {
        pollfd wait{listener, POLLIN, 0};
        const int ready = poll(&wait, 1, 100);
        if (ready > 0 && (wait.revents & POLLIN) != 0) {
            answered = answer_peer_credentials(listener, child, shown) && answered;
            continue;
        }
        siginfo_t info{};
        ended = (ready > 0 && (wait.revents & (POLLHUP | POLLERR)) != 0) ||
                (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child);
    }
    if (listener >= 0) close(listener);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return answered ? status : -1;
}
