// Runs a command in a network namespace of its own with loopback up, where the
// machine allows it (else as it is). Abstract local socket names and loopback
// ports are per namespace, so a test in one sees only the peers it starts:
// local discovery finds no other process's devices, a listener counts only its
// own clients, fixed ports never clash between tests running at once, and
// nothing else on the machine reaches the test's fake devices.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: in-own-network-namespace COMMAND [ARGUMENT...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWNET) == 0) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            if (ioctl(s, SIOCSIFFLAGS, &request) != 0) std::perror("in-own-network-namespace: loopback up");
        }
        if (s >= 0) close(s);
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
