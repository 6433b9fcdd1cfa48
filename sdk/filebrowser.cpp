// The file browser: each poll hands on the lines added to a text file since
// the previous poll, one device URL a line.
#include <cstdio>
#include <string>

#include "eyetrackerbrowser.h"

namespace {

constexpr char FILE_BROWSER_NAME[] = "File browser";
// Longer lines are handed on in pieces of this many characters.
constexpr size_t FILE_LINE_SIZE = 1000;

struct filebrowser_state {
    FILE* file;
    // A last line without its newline yet: its writer may be mid-write.
    std::string pending;
};

void hand_on(eyetracker_browser_t* browser, std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // An empty address would match, and re-arm, every record that lost its own.
    if (!line.empty()) browser->found(line.c_str(), FILE_BROWSER_NAME);
    line.clear();
}

QarelProStatus filebrowser_poll(eyetracker_browser_t* browser, int) {
    auto* state = static_cast<filebrowser_state*>(browser->state);
    // The end of the file seen last time is not the end any more.
    std::clearerr(state->file);
    char piece[FILE_LINE_SIZE];
    bool grew = false;
    while (std::fgets(piece, sizeof piece, state->file) != nullptr) {
        grew = true;
        state->pending += piece;
        if (state->pending.back() == '\n' || state->pending.size() >= FILE_LINE_SIZE - 1) {
            hand_on(browser, state->pending);
        }
    }
    // A file that stopped growing ends with a whole line, newline or not.
    if (!grew && !state->pending.empty()) hand_on(browser, state->pending);
    return QAREL_PRO_STATUS_OK;
}

void filebrowser_destroy(eyetracker_browser_t* browser) {
    auto* state = static_cast<filebrowser_state*>(browser->state);
    std::fclose(state->file);
    delete state;
    delete browser;
}

}  // namespace

eyetracker_browser_t* filebrowser_create(browser_found_t found, const char* path) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return nullptr;
    return new eyetracker_browser_t{found, filebrowser_poll, filebrowser_destroy, new filebrowser_state{file, {}}};
}
