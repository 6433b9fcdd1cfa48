// Middleware error entries: every buffer lives on the reporting thread's
// stack, so a report never allocates and never fails.
#include "log_builder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void log_builder(logging_setup sink, logging_level level, logging_tag_list tags,
                 logging_metadata* /*metadata*/, const char* file, const char* function, int line,
                 const char* format, ...) {
    if (sink.log == nullptr) return;

    char message[1025];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    logging_metadata metadata;
    std::memset(&metadata, 0, sizeof metadata);
    char file_value[1024];
    std::snprintf(file_value, sizeof file_value, "%s(%i)", file != nullptr ? file : "", line);
    metadata.pairs[metadata.count++] = {"FileName", file_value};
    if (function != nullptr) metadata.pairs[metadata.count++] = {"Function", function};

    sink.log(level, sink.user_data, sink.source_tag, message, tags, &metadata);
}

logging_tag_list create_tags(int ignored, ...) {
    logging_tag_list list{};
    va_list args;
    // Named only for va_start: clang refuses a variadic list after an unnamed parameter.
    va_start(args, ignored);
    while (list.count < LOGGING_MAX_TAGS) {
        const char* tag = va_arg(args, const char*);
        if (tag == nullptr) break;
        list.tags[list.count++] = tag;
    }
    va_end(args);
    return list;
}
