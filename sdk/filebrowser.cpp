// The file browser: each poll hands on the lines added to a text file since
// the previous poll, one device URL a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "eyetrackerbrowser.h"
#include "qarel_pro_internal.h"

namespace {

constexpr char FILE_BROWSER_NAME[] = "File browser";
// No address is longer: a longer line is dropped whole.
constexpr size_t FILE_LINE_MAX = QAREL_PRO_PROPERTY_SIZE - 1;
// What one poll reads at most, so that a file that never ends (or one huge
// line) costs the browser thread a bounded time per cycle.
constexpr size_t FILE_POLL_BYTES = 64 * 1024;

struct filebrowser_state {
    int fd;
    std::string path;
    // A last line without its newline yet: its writer may be mid-write.
    std::string pending;
    bool dropping;  // inside a line already found too long
};

void hand_on(eyetracker_browser_t* browser, filebrowser_state* state) {
    if (state->dropping) {
        log_message(QAREL_PRO_LOG_LEVEL_WARNING, "File browser dropped a line longer than %zu characters in %s",
                    FILE_LINE_MAX, state->path.c_str());
    } else if (!state->pending.empty()) {
        // An empty address would match, and re-arm, every record that lost its own.
        browser->found(state->pending.c_str(), FILE_BROWSER_NAME);
    }
    state->pending.clear();
    state->dropping = false;
}

void take(eyetracker_browser_t* browser, filebrowser_state* state, const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            hand_on(browser, state);
        } else if (!state->dropping) {
            state->pending += bytes[i];
            if (state->pending.size() > FILE_LINE_MAX) {
                state->pending.clear();
                state->dropping = true;
            }
        }
    }
}

QarelProStatus filebrowser_poll(eyetracker_browser_t* browser, int) {
    auto* state = static_cast<filebrowser_state*>(browser->state);
    char piece[4096];
    size_t total = 0;
    while (total < FILE_POLL_BYTES) {
        ssize_t got = read(state->fd, piece, sizeof piece);
        if (got <= 0) break;
        take(browser, state, piece, static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    // A file that stopped growing ends with a whole line, newline or not.
    if (total == 0 && (!state->pending.empty() || state->dropping)) hand_on(browser, state);
    return QAREL_PRO_STATUS_OK;
}

void filebrowser_destroy(eyetracker_browser_t* browser) {
    auto* state = static_cast<filebrowser_state*>(browser->state);
    close(state->fd);
    delete state;
    delete browser;
}

}  // namespace

// Anyone who can write the working folder chooses what the path names: a
// FIFO would block the open (and with it discovery and terminate), a device
// would never end. Only a regular file is read.
eyetracker_browser_t* filebrowser_create(browser_found_t found, const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    return new eyetracker_browser_t{found, filebrowser_poll, filebrowser_destroy,
                                    new filebrowser_state{fd, path, {}, false}};
}
