// Thread ids, the insertion lock, server identifiers and bounded copies.
#include "pr_ipc_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace pr_ipc_util {

namespace {

constexpr size_t UUID_TEXT_LENGTH = 36;
constexpr const char* KERNEL_UUID_PATH = "/proc/sys/kernel/random/uuid";

// Read on each get_uuid call; set_uuid_source replaces it atomically, and NULL restores the kernel
// path.
std::atomic<const char*> uuid_source{KERNEL_UUID_PATH};

bool read_kernel_uuid(char* buffer) {
    const int fd = open(uuid_source.load(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t got = 0;
    // Reads until all 36 bytes have arrived, retrying after EINTR; end of file or an error stops
    // the loop, and a short read returns false.
    while (got < UUID_TEXT_LENGTH) {
        const ssize_t n = read(fd, buffer + got, UUID_TEXT_LENGTH - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == UUID_TEXT_LENGTH;
}

}  // namespace

unsigned long get_current_thread_id() { return static_cast<unsigned long>(pthread_self()); }

scoped_multilock_t::scoped_multilock_t(sif_mutex* first_mutex, sif_mutex* second_mutex)
    : first(first_mutex), second(second_mutex) {
    // Locks first and then second, and the destructor releases them in reverse order; every pair
    // locked together must be locked in the same order, or two threads can deadlock.
    sif_mutex_lock(first);
    sif_mutex_lock(second);
}

scoped_multilock_t::~scoped_multilock_t() {
    sif_mutex_unlock(second);
    sif_mutex_unlock(first);
}

void set_uuid_source(const char* path) { uuid_source.store(path != nullptr ? path : KERNEL_UUID_PATH); }

bool get_uuid(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        // A NULL buffer or size 0 gets nothing written and still returns true.
        return true;
    }
    memset(buffer, 0, size);
    // The kernel text needs 37 bytes with its terminator, so smaller buffers go straight to the
    // fallback.
    if (size > UUID_TEXT_LENGTH) {
        if (read_kernel_uuid(buffer)) {
            buffer[UUID_TEXT_LENGTH] = '\0';
            return true;
        }
        memset(buffer, 0, size);
    }
    // The texts name sockets any process can see, so the fallback draws from
    // the kernel's generator; the host's rand() stays untouched.
    uint32_t r[4] = {};
    sif_get_random_data(nullptr, r, sizeof r);
    const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
    // The third group is forced into 4000 to 4fff and the fourth lies between 8000 and bffe; the
    // thread id and the process id are mixed in, and snprintf cuts the text to size.
    snprintf(buffer, size, "%08x-%04x-%04x-%04x-%08x%04x", r[3], tid & 0xffffu, (r[2] & 0xfffu) | 0x4000u,
             (r[1] % 16383u) + 0x8000u, static_cast<uint32_t>(getpid()), r[0] % 65535u);
    return true;
}

char* terminated_strncpy(char* destination, const char* source, size_t size) {
    if (destination == nullptr || size == 0) {
        return destination;
    }
    // A NULL source copies an empty string, and the last byte is always set to the terminator.
    strncpy(destination, source != nullptr ? source : "", size);
    destination[size - 1] = '\0';
    return destination;
}

}  // namespace pr_ipc_util
