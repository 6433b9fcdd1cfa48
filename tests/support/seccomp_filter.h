// A seccomp filter for a forked test child, standing in for a sandbox or a
// kernel that answers some system call otherwise: the filter stays for the
// process's life.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <utility>
#include <vector>

// Installs rules, which run with the system call's number loaded, on the
// x86-64 calls of this process; calls of any other architecture pass. With
// flags (SECCOMP_FILTER_FLAG_NEW_LISTENER) the result is the kernel's, else
// 0; -1 where the kernel refuses the filter.
inline int install_seccomp_program(std::vector<sock_filter> rules, unsigned flags) {
    std::vector<sock_filter> program_rules{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    program_rules.insert(program_rules.end(), rules.begin(), rules.end());
    sock_fprog program{static_cast<unsigned short>(program_rules.size()), program_rules.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// False where the kernel refuses the filter.
inline bool install_seccomp_filter(std::vector<sock_filter> rules) {
    return install_seccomp_program(std::move(rules), 0) == 0;
}

// For rules that hand some calls to a supervisor (SECCOMP_RET_USER_NOTIF):
// the descriptor through which the supervisor takes and answers them, -1
// where the kernel refuses the filter or has no supervisors.
inline int install_supervised_seccomp_filter(std::vector<sock_filter> rules) {
    return install_seccomp_program(std::move(rules), SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

// Stands for a kernel whose random pool is not ready yet (an older kernel
// early at boot): a getrandom that would wait for it ends the process with
// SIGSYS, one asked not to wait (GRND_NONBLOCK) is refused with EAGAIN.
inline bool install_unready_random_pool_filter() {
    return install_seccomp_filter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, GRND_NONBLOCK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    });
}
