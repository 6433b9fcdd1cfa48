// Builds the namespaces, buses and daemons of the discovery tests from the
// system's own tools (iproute2, dbus-daemon, avahi-daemon, avahi-publish).
#include "mdns_harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The process's current environment, which environment_with copies when it builds each child's
// envp before fork.
extern char** environ;

namespace {

// Upper bound for every wait_until poll. A bus, daemon, publisher or device program that shows no
// sign of readiness within 20 seconds counts as refused.
constexpr auto START_LIMIT = std::chrono::seconds(20);

// How spawn sets up a child between fork and exec. Fields left at their defaults keep the child in
// the caller's network and mount namespaces, with the caller's environment.
struct spawn_options {
    std::string log;             // stdout and stderr
    // A descriptor such as the one opened on /proc/PID/ns/net. It is only read by setns in the
    // child and is never closed here.
    int netns = -1;              // joined before exec when set
    bool private_run = false;    // a mount namespace of its own with an empty /run
    // Each entry is matched to an inherited variable by its name and '=' only, so the value it
    // carries is what the child sees.
    std::vector<std::string> env;  // NAME=value, in place of the inherited ones
};

// Copies the inherited environment, drops each entry whose NAME= prefix matches one in extra, then
// appends extra in its own order. With extra {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/x"}, the
// inherited bus address is left out and the new one ends the list.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string& e : extra) {
            // The comparison includes the '=', so FOOBAR=1 is kept when extra holds FOO=2: the
            // first four characters "FOOB" differ from "FOO=".
            replaced |= text.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0;
        }
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// Reports a failed step from the forked child through raw write calls on fd, then ends the child.
// The parent learns of the failure only from the exit status and from the text in the log.
void child_fail(int fd, const char* step) {
    // errno is read before any write, since the writes may change it.
    const char* reason = std::strerror(errno);
    (void)!write(fd, step, std::strlen(step));
    (void)!write(fd, ": ", 2);
    (void)!write(fd, reason, std::strlen(reason));
    (void)!write(fd, "\n", 1);
    // _exit skips the atexit handlers and stdio buffers copied from the parent. Status 121 is what
    // wait_exit then returns, and any non-zero status makes start_network give up.
    _exit(121);
}

// Fork and exec: the child does only system calls until exec, since the
// test process may already run threads.
pid_t spawn(std::vector<std::string> arguments, const spawn_options& options) {
    // The environment, argv and envp are all built before fork, so that after fork the child only
    // duplicates descriptors, joins namespaces and execs.
    std::vector<std::string> env = environment_with(options.env);
    // The pointers point into arguments and env. Both stay alive in this frame until exec replaces
    // the child.
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<char*> envp = pointers_to(env);
    // O_APPEND lets several children share one log without overwriting each other, such as the six
    // ip steps writing to ip.log. O_CLOEXEC keeps this descriptor out of the new program, while
    // the dup2 copies on 1 and 2 stay open.
    int log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return -1;
    pid_t pid = fork();
    // This is the parent side, and also the fork-failure case. On failure pid is -1 and is
    // returned as is, and wait_exit, running and end_process all treat that as no process.
    if (pid != 0) {
        close(log);
        return pid;
    }
    // The child gets SIGKILL when its parent goes away, so no daemon or tool outlives a test
    // process that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(log, 1);
    dup2(log, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // The device namespace is joined before the mount setup, so a private /run is made inside it.
    // Failures are written to fd 2, which is the log by this point.
    if (options.netns >= 0 && setns(options.netns, CLONE_NEWNET) != 0) child_fail(2, "setns");
    if (options.private_run) {
        // A mount namespace of its own with propagation made private, so the tmpfs below stays out
        // of the host. It gives each avahi-daemon an empty /run, and the directory made next
        // because tmpfs starts empty.
        if (unshare(CLONE_NEWNS) != 0) child_fail(2, "unshare mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(2, "private mounts");
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) child_fail(2, "tmpfs on /run");
        if (mkdir("/run/avahi-daemon", 0755) != 0) child_fail(2, "mkdir /run/avahi-daemon");
        // The machine's static services stay out of the test.
        mount("tmpfs", "/etc/avahi/services", "tmpfs", 0, "mode=0755");
    }
    // execvpe searches PATH and passes the prepared envp. It returns only on failure, which
    // child_fail reports under the program's name.
    execvpe(argv[0], argv.data(), envp.data());
    child_fail(2, argv[0]);
    return -1;
}

// Blocks until pid ends and maps its status the way a shell does: the exit code, or 128 plus the
// signal number. SIGKILL, for example, gives 137. The result is -1 for a non-positive pid or a
// failed wait.
int wait_exit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends SIGTERM, then polls up to 200 times at 10 ms, about two seconds, before SIGKILL and a
// blocking reap. pid is reset to -1, so a second call does nothing; the destructor relies on this
// after stop_sdk_daemon.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Polls the condition every 20 ms until it holds or START_LIMIT passes. Callers put !running(pid)
// in the condition so that a process that dies ends the wait early, then call running again to
// tell that case from success.
bool wait_until(const auto& condition) {
    auto until = std::chrono::steady_clock::now() + START_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// False once the process has ended; it is then reaped and forgotten.
bool running(pid_t& pid) {
    // Any waitpid result other than pid counts as still running, including 0 for a live child
    // under WNOHANG.
    if (pid <= 0) return false;
    if (waitpid(pid, nullptr, WNOHANG) != pid) return true;
    pid = -1;
    return false;
}

// Readiness probe for a bus: connecting to the socket path succeeds only once dbus-daemon listens
// there. The path is cut to fit sun_path with its terminating zero.
bool bus_answers(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Looks only in these four system directories, not PATH, for an executable of that name.
bool tool_present(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Truncates the file and writes the text. A path that cannot be opened reports nothing here.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A bus of the system type that listens only on socket_path, with a default policy allowing every
// user, name ownership, send and receive. It needs none of the machine's own bus policy files.
std::string bus_configuration(const std::string& socket_path) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" + socket_path + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// IPv4 on the veth end only; the SDK's daemon publishes nothing at all.
std::string daemon_configuration(const char* host, const char* interface, bool publishing) {
    // host sets the mDNS host name and interface limits avahi to one veth end. With publishing
    // set, only hinfo, workstation and domain records are turned off, so addresses still go out
    // beside the services avahi-publish registers.
    std::string text = std::string("[server]\nhost-name=") + host +
                       "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
                       "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n";
    text += publishing ? "publish-hinfo=no\npublish-workstation=no\npublish-domain=no\n"
                       : "disable-publishing=yes\npublish-addresses=no\npublish-hinfo=no\n"
                         "publish-workstation=no\npublish-domain=no\n";
    return text;
}

}  // namespace

// Each pointer is text.data() of one element and stays valid only while texts is unchanged. The
// trailing nullptr is the terminator exec expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// A new network namespace starts with its loopback down. The datagram socket is made after unshare
// so the ioctls act on the new namespace's lo: the current flags are read, IFF_UP is added, and
// they are written back.
bool enter_own_network_namespace(std::string& why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("no network namespace of its own: unshare: ") + std::strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
    // errno here is the one left by whichever of the socket or the two ioctls failed.
    if (!up) why = std::string("loopback interface not brought up: ") + std::strerror(errno);
    return up;
}

// mkdtemp rewrites the XXXXXX in name in place. On failure folder stays empty, and start_network
// reports that as its reason.
mdns_namespaces::mdns_namespaces() {
    char name[] = "/tmp/qarel-mdns-XXXXXX";
    if (mkdtemp(name) != nullptr) folder = name;
}

// Programs that use the device bus go first, then each daemon before its bus. The holder goes
// last, since its exit, together with closing device_netns, releases the device namespace. The
// folder with its sockets, configurations and logs goes after that.
mdns_namespaces::~mdns_namespaces() {
    for (pid_t& pid : publishers) end_process(pid);
    for (pid_t& pid : device_processes) end_process(pid);
    end_process(device_daemon);
    end_process(device_bus);
    end_process(sdk_daemon);
    end_process(sdk_bus);
    end_process(device_holder);
    if (device_netns >= 0) close(device_netns);
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// Returns the whole of folder/name.log. A file not yet written gives an empty string, so the
// readiness checks built on it keep polling.
std::string mdns_namespaces::log(const std::string& name) const {
    std::ifstream in(folder + "/" + name + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The order is required. The tools are checked first, then the test process moves into its own
// namespace, then a forked holder creates the device namespace. The veth pair is made from here,
// and its peer is sent into the holder's namespace by the holder's pid.
bool mdns_namespaces::start_network() {
    if (folder.empty()) {
        why = "no temporary folder";
        return false;
    }
    for (const char* tool : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish"}) {
        if (!tool_present(tool)) {
            why = std::string(tool) + " is not installed";
            return false;
        }
    }
    if (!enter_own_network_namespace(why)) return false;
    // The device namespace lives as long as this holder, which only waits.
    int ready[2];
    // The pipe makes the parent wait until the holder's unshare is done, so /proc/PID/ns/net
    // already names the new namespace and not this one.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        why = "pipe";
        return false;
    }
    device_holder = fork();
    if (device_holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The holder only reports and pauses. It keeps the device namespace alive until
        // end_process kills it.
        char result = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &result, 1);
        for (;;) pause();
    }
    // With this write end closed, a holder that dies before writing makes read return 0, which
    // leaves result at 'n'.
    close(ready[1]);
    char result = 'n';
    (void)!read(ready[0], &result, 1);
    close(ready[0]);
    if (result != 'y') {
        why = "no device network namespace";
        return false;
    }
    device_netns = open(("/proc/" + std::to_string(device_holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    // Both option sets log to ip.log. The second one runs ip inside the device namespace through
    // setns.
    spawn_options here{folder + "/ip.log"};
    spawn_options there{folder + "/ip.log", device_netns};
    // The steps run in order. qarel-b must already be in the device namespace before the later
    // steps address it there, and lo is raised there because a new namespace starts with it down.
    const std::vector<std::pair<std::vector<std::string>, const spawn_options*>> steps = {
        {{"ip", "link", "add", "qarel-a", "type", "veth", "peer", "name", "qarel-b", "netns",
          std::to_string(device_holder)}, &here},
        {{"ip", "addr", "add", std::string(MDNS_SDK_ADDRESS) + "/24", "dev", "qarel-a"}, &here},
        {{"ip", "link", "set", "qarel-a", "up"}, &here},
        {{"ip", "link", "set", "lo", "up"}, &there},
        {{"ip", "addr", "add", std::string(MDNS_DEVICE_ADDRESS) + "/24", "dev", "qarel-b"}, &there},
        {{"ip", "link", "set", "qarel-b", "up"}, &there},
    };
    for (const auto& [arguments, options] : steps) {
        // A negative device_netns means the /proc open failed. The first ip step that exits
        // non-zero stops the sequence, with the whole of ip.log as the reason.
        if (device_netns < 0 || wait_exit(spawn(arguments, *options)) != 0) {
            why = "veth pair refused: " + log("ip");
            return false;
        }
    }
    return true;
}

bool mdns_namespaces::start_sdk_bus() {
    // The bus library reads the system bus address once per process.
    static bool used = false;
    // The flag is static, so it is shared by every harness in the process. Only the first
    // start_sdk_bus call in a process can go past this point.
    if (used) {
        why = "one private bus per process; run each case alone, as ctest does";
        return false;
    }
    used = true;
    std::string socket_path = folder + "/sdk-bus";
    write_file(folder + "/sdk-bus.conf", bus_configuration(socket_path));
    sdk_bus = spawn({"dbus-daemon", "--config-file=" + folder + "/sdk-bus.conf", "--nofork", "--nosyslog"},
                    {folder + "/sdk-bus.log"});
    // Success needs the socket to answer and the daemon to still run after the wait, since a
    // daemon that exits also ends the wait.
    if (!wait_until([&] { return bus_answers(socket_path) || !running(sdk_bus); }) || !running(sdk_bus)) {
        why = "private system bus refused: " + log("sdk-bus");
        return false;
    }
    // Before the avahi client first reads it: the bus library keeps it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
    return true;
}

namespace {

// netns >= 0 marks the device side: host qarel-device on qarel-b, publishing. Otherwise the host
// is qarel-sdk on qarel-a and publishes nothing. Each daemon gets a private /run and its own bus
// address in the environment, so the two daemons share neither.
bool start_daemon(mdns_namespaces& h, pid_t& pid, const std::string& name, const std::string& bus, int netns) {
    std::string configuration = h.folder + "/" + name + ".conf";
    bool device = netns >= 0;
    write_file(configuration, daemon_configuration(device ? "qarel-device" : "qarel-sdk",
                                                   device ? "qarel-b" : "qarel-a", device));
    spawn_options options{h.folder + "/" + name + ".log", netns, true, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus}};
    pid = spawn({"avahi-daemon", "-f", configuration, "--no-drop-root", "--no-chroot", "--no-rlimits"}, options);
    bool started = wait_until([&] {
        // Readiness is read from the daemon's own output, which spawn sent to this log.
        return h.log(name).find("Server startup complete") != std::string::npos || !running(pid);
    });
    if (!started || !running(pid)) {
        h.why = "avahi-daemon refused: " + h.log(name);
        return false;
    }
    return true;
}

}  // namespace

bool mdns_namespaces::start_sdk_daemon() {
    // Uses the socket made by start_sdk_bus, so that call must come first. -1 keeps this daemon in
    // the test's own namespace.
    return start_daemon(*this, sdk_daemon, "sdk-avahi", folder + "/sdk-bus", -1);
}

bool mdns_namespaces::start_device_daemon() {
    // The device bus runs in this namespace. Its socket is a path in folder, which the device-side
    // processes still reach, since joining a network namespace does not change the filesystem they
    // see.
    std::string socket_path = folder + "/device-bus";
    write_file(folder + "/device-bus.conf", bus_configuration(socket_path));
    device_bus = spawn({"dbus-daemon", "--config-file=" + folder + "/device-bus.conf", "--nofork", "--nosyslog"},
                       {folder + "/device-bus.log"});
    if (!wait_until([&] { return bus_answers(socket_path) || !running(device_bus); }) || !running(device_bus)) {
        why = "device system bus refused: " + log("device-bus");
        return false;
    }
    return start_daemon(*this, device_daemon, "device-avahi", socket_path, device_netns);
}

bool mdns_namespaces::publish(const std::vector<std::string>& arguments) {
    // Log names follow the publisher count, so the first call writes publish-0.log and the second
    // publish-1.log.
    std::string name = "publish-" + std::to_string(publishers.size());
    std::vector<std::string> command = {"avahi-publish"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    spawn_options options{folder + "/" + name + ".log", device_netns, false,
                          {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + folder + "/device-bus"}};
    // The pid is stored before the wait, so the destructor ends the publisher even when this call
    // reports a refusal.
    publishers.push_back(spawn(command, options));
    pid_t& pid = publishers.back();
    bool established = wait_until([&] {
        return log(name).find("Established under name") != std::string::npos || !running(pid);
    });
    if (!established || !running(pid)) {
        why = "avahi-publish refused: " + log(name);
        return false;
    }
    return true;
}

bool mdns_namespaces::start_in_device(const std::vector<std::string>& arguments, const std::string& name) {
    spawn_options options{folder + "/" + name + ".log", device_netns, false,
                          {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + folder + "/device-bus"}};
    device_processes.push_back(spawn(arguments, options));
    pid_t& pid = device_processes.back();
    // Any newline in the program's log counts as started.
    bool started = wait_until([&] { return log(name).find('\n') != std::string::npos || !running(pid); });
    if (!started || !running(pid)) {
        why = name + " did not start: " + log(name);
        return false;
    }
    return true;
}

// Ends the SDK side's daemon early. The destructor's later call then finds -1 and does nothing.
void mdns_namespaces::stop_sdk_daemon() { end_process(sdk_daemon); }
