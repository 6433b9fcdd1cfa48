// The one builder of middleware error entries: a formatted message with the
// reporting site's "FileName" and "Function" as metadata, handed to a sink.
#pragma once

#include "logging.h"

// Formats the message and hands it, with the metadata pairs "FileName"
// ("file(line)") and "Function" (when not NULL), to the sink's log function.
// A sink without a log function gets nothing and nothing is formatted. The
// metadata argument is not read: every site passes NULL.
void log_builder(logging_setup sink, logging_level level, logging_tag_list tags,
                 logging_metadata* metadata, const char* file, const char* function, int line,
                 const char* format, ...) __attribute__((format(printf, 8, 9)));

// Up to five tag texts after the leading int (which is ignored), stopping at
// the first NULL. Callers end the list with NULL.
logging_tag_list create_tags(int, ...);

// The base name of a source path, for the "FileName" of an entry.
constexpr const char* log_file_base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}
