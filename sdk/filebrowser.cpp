// The file browser: each poll hands on the lines added to a text file since
// the previous poll, one device URL a line; a file written anew is listed
// anew, and what it no longer lists is reported gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>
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
// Every address listed costs a tracker record with a thread of its own: a
// file of thousands of lines (a log that took the name, or a file another
// local user left in the working folder) must not cost thousands.
constexpr size_t FILE_ADDRESSES_MAX = 64;
constexpr size_t FILE_NEW_ADDRESSES_PER_POLL = 16;

struct filebrowser_state {
    int fd;  // -1 while the path names no regular file
    std::string path;
    // A last line without its newline yet: its writer may be mid-write.
    std::string pending;
    bool dropping;  // inside a line already found too long
    // Whole lines read and not yet handed on: new addresses beyond a poll's
    // share wait here for the next polls.
    std::deque<std::string> lines;
    // Addresses handed on from the file as it is now, and those the file it
    // replaced listed, until the new one has been read through.
    std::set<std::string> listed;
    std::set<std::string> before;
    bool full;  // the bound was reached and said so, for this file
};

// Anyone who can write the working folder chooses what the path names: a
// FIFO would block the open (and with it discovery and terminate), a device
// would never end. Only a regular file is read.
int open_regular(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void start_listing(filebrowser_state* state) {
    state->before.merge(state->listed);
    state->listed.clear();
    state->lines.clear();
    state->pending.clear();
    state->dropping = false;
    state->full = false;
}

// The path may name another file by now (one written anew and renamed over
// it, or none), or the file may have been cut short: its content is then
// listed from the start.
void follow_file(filebrowser_state* state) {
    struct stat named {};
    struct stat held {};
    const bool names = stat(state->path.c_str(), &named) == 0;
    if (state->fd >= 0 && names && fstat(state->fd, &held) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
        if (named.st_size >= lseek(state->fd, 0, SEEK_CUR)) return;
        lseek(state->fd, 0, SEEK_SET);
        start_listing(state);
        return;
    }
    const int fresh = names ? open_regular(state->path.c_str()) : -1;
    if (fresh < 0 && state->fd < 0) return;
    if (state->fd >= 0) close(state->fd);
    state->fd = fresh;
    start_listing(state);
}

void end_line(filebrowser_state* state) {
    if (state->dropping) {
        log_message(QAREL_PRO_LOG_LEVEL_WARNING, "File browser dropped a line longer than %zu characters in %s",
                    FILE_LINE_MAX, state->path.c_str());
    } else if (!state->pending.empty()) {
        // An empty address would match, and re-arm, every record that lost its own.
        state->lines.push_back(state->pending);
    }
    state->pending.clear();
    state->dropping = false;
}

void take(filebrowser_state* state, const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            end_line(state);
        } else if (!state->dropping) {
            state->pending += bytes[i];
            if (state->pending.size() > FILE_LINE_MAX) {
                state->pending.clear();
                state->dropping = true;
            }
        }
    }
}

// Hands on the waiting lines in order, a listed address again whenever it
// comes; true when a new address waits for a later poll.
bool hand_on(eyetracker_browser_t* browser, filebrowser_state* state, size_t* new_addresses) {
    while (!state->lines.empty()) {
        const std::string& line = state->lines.front();
        if (state->listed.count(line) == 0) {
            if (state->listed.size() >= FILE_ADDRESSES_MAX) {
                if (!state->full) {
                    log_message(QAREL_PRO_LOG_LEVEL_WARNING,
                                "File browser lists at most %zu eye trackers: further addresses in %s are ignored",
                                FILE_ADDRESSES_MAX, state->path.c_str());
                    state->full = true;
                }
                state->lines.pop_front();
                continue;
            }
            if (*new_addresses == FILE_NEW_ADDRESSES_PER_POLL) return true;
            ++*new_addresses;
            state->listed.insert(line);
        }
        browser->found(line.c_str(), FILE_BROWSER_NAME);
        state->lines.pop_front();
    }
    return false;
}

QarelProStatus filebrowser_poll(eyetracker_browser_t* browser, int) {
    auto* state = static_cast<filebrowser_state*>(browser->state);
    follow_file(state);
    char piece[4096];
    size_t total = 0;
    size_t new_addresses = 0;
    bool through = false;  // read to the file's end
    while (!hand_on(browser, state, &new_addresses) && total < FILE_POLL_BYTES) {
        ssize_t got = state->fd >= 0 ? read(state->fd, piece, sizeof piece) : 0;
        if (got <= 0) {
            through = true;
            break;
        }
        take(state, piece, static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    // A file that stopped growing ends with a whole line, newline or not.
    if (through && total == 0 && (!state->pending.empty() || state->dropping)) {
        end_line(state);
        through = !hand_on(browser, state, &new_addresses);
    }
    if (through && state->lines.empty() && !state->before.empty()) {
        for (const std::string& address : state->before) {
            if (state->listed.count(address) == 0 && browser->gone != nullptr) {
                browser->gone(address.c_str(), FILE_BROWSER_NAME);
            }
        }
        state->before.clear();
    }
    return QAREL_PRO_STATUS_OK;
}

void filebrowser_destroy(eyetracker_browser_t* browser) {
    auto* state = static_cast<filebrowser_state*>(browser->state);
    if (state->fd >= 0) close(state->fd);
    delete state;
    delete browser;
}

}  // namespace

eyetracker_browser_t* filebrowser_create(browser_found_t found, browser_gone_t gone, const char* path) {
    int fd = open_regular(path);
    if (fd < 0) return nullptr;
    auto* state = new filebrowser_state{fd, path, {}, false, {}, {}, {}, false};
    return new eyetracker_browser_t{found, gone, filebrowser_poll, filebrowser_destroy, state};
}
