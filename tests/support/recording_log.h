// A log sink for tests: it records every line it is given, with its level,
// source tag, message, tags and metadata, so a test can assert on them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging.h"

struct recorded_log_line {
    logging_level level;
    std::string source_tag;
    std::string message;
    std::vector<std::string> tags;
    std::vector<std::pair<std::string, std::string>> metadata;

    // The value of one metadata key, or "" when absent.
    std::string meta(const std::string& key) const;
};

struct recording_log {
    std::mutex lock;
    std::vector<recorded_log_line> lines;

    // A sink that records into this object, with the given source tag.
    logging_setup setup(const char* source_tag = "test");
    std::vector<recorded_log_line> snapshot();
    void clear();
};

// A sink with no log function: the objects under test log nothing.
inline logging_setup silent_log() { return logging_setup{nullptr, nullptr, "test", nullptr}; }
