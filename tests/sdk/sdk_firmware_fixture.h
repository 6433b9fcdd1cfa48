// What the firmware tests share: packages as text, copies of the stand-in
// firmware-upgrade library in temporary directories, and a connected tracker
// on the fake platform-runtime service.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sdk_fixture.h"

namespace fs = std::filesystem;

inline constexpr const char* LIBRARY = "libqarel_firmware_upgrade.so";

inline std::string make_temporary_directory() {
    char pattern[] = "/tmp/sdk-firmware-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

inline std::string package_text(const std::string& id_1, const std::string& id_2, const std::string& version, int code) {
    return id_1 + "\n" + id_2 + "\n" + version + "\n" + std::to_string(code) + "\n";
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A copy of one variant of the library in a directory of its own, under a
// name prefix (empty: the plain file name), with the tracker's metadata file
// beside it.
struct library_copy {
    fs::path directory;
    fs::path file;

    library_copy(const char* variant, const std::string& prefix = "") {
        directory = make_temporary_directory();
        file = directory / (prefix + LIBRARY);
        fs::copy_file(variant, file);
        set_tracker("FW-ID-1", "FW-ID-2", "1.2.3");
    }
    ~library_copy() {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    void set_tracker(const std::string& id_1, const std::string& id_2, const std::string& version,
                     int context_code = 0) {
        std::ofstream(directory / "tracker.txt") << package_text(id_1, id_2, version, context_code);
    }
    std::string tracker_text() { return read_file(directory / "tracker.txt"); }
    // The directory text with its final "/".
    std::string slash() const { return directory.string() + "/"; }
    bool loaded() const {
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) dlclose(handle);
        return handle != nullptr;
    }
};

struct connected_tracker {
    sdk_session session;
    fake_device device;
    QarelProEyeTracker* tracker = nullptr;

    explicit connected_tracker(const char* serial) : device("sdk-fw", serial) {
        if (device.start()) qarel_pro_get_eyetracker(device.url().c_str(), &tracker);
    }
};

