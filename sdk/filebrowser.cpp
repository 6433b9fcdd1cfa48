// The file browser: each poll hands on the lines added to a text file since
// the previous poll, one device URL a line; a file written anew is listed
// anew, and what it no longer lists is reported gone. However often the
// file is written anew, the browser holds a bounded number of addresses.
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
// local user left in the working folder), or one written anew with new lines
// every poll, must not cost thousands. The bound covers what the file lists
// now and what the version it replaced listed, until those are reported gone.
constexpr size_t FILE_ADDRESSES_MAX = 64;
constexpr size_t FILE_NEW_ADDRESSES_PER_POLL = 16;
// The last bytes read, which each poll compares with the file: a file
// written anew in place keeps its inode, and its times change as an
// append's do. A file of as many addresses as the browser lists, each of the
// longest form, is compared whole.
constexpr size_t FILE_COMPARED_BYTES = FILE_ADDRESSES_MAX * (FILE_LINE_MAX + 1);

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
    // replaced listed and it has not listed yet, until it has been read
    // through or the bound needs their room; never one address in both.
    std::set<std::string> listed;
    std::set<std::string> before;
    bool full;  // the bound was reached and said so, for this file
    std::string read;  // the last FILE_COMPARED_BYTES read, at most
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
    state->read.clear();
}

void remember_read(filebrowser_state* state, const char* bytes, size_t size) {
    state->read.append(bytes, size);
    if (state->read.size() > FILE_COMPARED_BYTES) state->read.erase(0, state->read.size() - FILE_COMPARED_BYTES);
}

// The same file, written anew in place: cut short, or the bytes read so far
// are no longer there (a file appended to keeps them).
bool rewritten(filebrowser_state* state, off_t size) {
    const off_t offset = lseek(state->fd, 0, SEEK_CUR);
    if (size < offset) return true;
    std::string now(state->read.size(), '\0');
    const off_t start = offset - static_cast<off_t>(now.size());
    return pread(state->fd, now.data(), now.size(), start) != static_cast<ssize_t>(now.size()) || now != state->read;
}

// The path may name another file by now (one written anew and renamed over
// it, or none), or the file may have been written anew in place: its content
// is then listed from the start.
void follow_file(filebrowser_state* state) {
    struct stat named {};
    struct stat held {};
    const bool names = stat(state->path.c_str(), &named) == 0;
    if (state->fd >= 0 && names && fstat(state->fd, &held) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
        if (!rewritten(state, named.st_size)) return;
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

// What the file it replaced listed and the file does not (yet).
void report_before_gone(eyetracker_browser_t* browser, filebrowser_state* state) {
    if (browser->gone != nullptr) {
        for (const std::string& address : state->before) browser->gone(address.c_str(), FILE_BROWSER_NAME);
    }
    state->before.clear();
}

// Hands on the waiting lines in order, a listed address again whenever it
// comes; true when a new address waits for a later poll.
bool hand_on(eyetracker_browser_t* browser, filebrowser_state* state, size_t* new_addresses) {
    while (!state->lines.empty()) {
        const std::string& line = state->lines.front();
        if (state->listed.count(line) == 0) {
            // The replaced file's addresses give up their room before the
            // file has been read through: it may be replaced again first.
            if (state->before.count(line) == 0 && state->listed.size() + state->before.size() >= FILE_ADDRESSES_MAX) {
                report_before_gone(browser, state);
            }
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
            state->before.erase(line);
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
        remember_read(state, piece, static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    // A file that stopped growing ends with a whole line, newline or not.
    if (through && total == 0 && (!state->pending.empty() || state->dropping)) {
        end_line(state);
        through = !hand_on(browser, state, &new_addresses);
    }
    if (through && state->lines.empty()) report_before_gone(browser, state);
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
    auto* state = new filebrowser_state{fd, path, {}, false, {}, {}, {}, false, {}};
    return new eyetracker_browser_t{found, gone, filebrowser_poll, filebrowser_destroy, state};
}
