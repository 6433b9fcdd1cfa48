// The log sink record that every middleware object is given at creation and
// the by-value tag and metadata lists that travel with each log line.
#pragma once

#include <cstdint>

enum logging_level : int32_t {
    LOGGING_LEVEL_ERROR = 0,
    LOGGING_LEVEL_WARNING = 1,
    LOGGING_LEVEL_INFORMATION = 2,
    LOGGING_LEVEL_DEBUG = 3,
    LOGGING_LEVEL_TRACE = 4,
};

constexpr int LOGGING_MAX_TAGS = 5;
constexpr int LOGGING_MAX_METADATA = 32;

// Slots beyond count are NULL.
struct logging_tag_list {
    int32_t count;
    const char* tags[LOGGING_MAX_TAGS];
};

struct logging_metadata_pair {
    const char* key;
    const char* value;
};

// Filled from the first pair on.
struct logging_metadata {
    int32_t count;
    logging_metadata_pair pairs[LOGGING_MAX_METADATA];
};

// Called synchronously on the logging thread; message, tags and metadata are
// valid only during the call.
using logging_function = void (*)(logging_level level, void* user_data, const char* source_tag,
                                  const char* message, logging_tag_list tags,
                                  logging_metadata* metadata);

// Passed by value and copied by every middleware object. A NULL log function
// means nothing is logged. `reserved` is passed on unchanged and never read.
struct logging_setup {
    logging_function log;
    void* reserved;
    const char* source_tag;
    void* user_data;
};

static_assert(sizeof(logging_setup) == 4 * sizeof(void*));
static_assert(sizeof(logging_tag_list) == 8 + 5 * sizeof(void*));
