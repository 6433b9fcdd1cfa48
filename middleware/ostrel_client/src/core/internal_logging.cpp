// Every way a log line reaches the user's sink: printf-style lines, the
// middleware's formatted entries, the embedded service's and the discovery's
// sinks. Nothing here takes a lock; each line is built on the caller's stack.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "discovery.h"
#include "internal.h"

namespace {

// Short lines from internal_logf and discovery_logf are built in a buffer of this size, so at most
// 255 characters plus the terminator; internal_logf switches to a heap block once a line needs 255
// or more.
constexpr size_t LINE_SIZE = 256;
// The whole entry, with its header, metadata and tags, is built on the stack, and index 4095 is
// always set to a terminator before the sink sees it.
constexpr size_t ENTRY_SIZE = 4096;
// Width of the bracketed source field: shorter sources are padded with '-' and longer ones are
// cut, so "OLC" shows as "OLC-------".
constexpr size_t SOURCE_FIELD = 10;
// The stamp and its blank, cut before the sink.
constexpr size_t STAMP_CUT = 29;
// It has the same width as a real stamp (19 date characters, ".mmm", then a 5-character zone, 28
// in all). It is used whenever the clock, the local time or the formatting fails, so the later cut
// still lands on the level word.
constexpr char FALLBACK_STAMP[] = "0000-00-00T00:00:00.000+0000";
static_assert(sizeof FALLBACK_STAMP == STAMP_CUT);

constexpr const char* LEVEL_WORDS[] = {"ERROR", "WARN-", "INFO-", "DEBUG", "TRACE"};

// Warning through trace keep their value, and anything else is reported as error; the result
// indexes LEVEL_WORDS.
logging_level sink_level(logging_level level) {
    return level >= LOGGING_LEVEL_WARNING && level <= LOGGING_LEVEL_TRACE ? level : LOGGING_LEVEL_ERROR;
}

// Always 28 characters, so that cutting the first 29 leaves the level word.
void write_stamp(char (&stamp)[STAMP_CUT]) {
    timespec now{};
    tm local{};
    char date[32];
    char zone[16];
    if (clock_gettime(CLOCK_REALTIME, &now) == 0 && localtime_r(&now.tv_sec, &local) != nullptr &&
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 19 &&
        strftime(zone, sizeof zone, "%z", &local) == 5) {
        char text[64];
        // Example: a 19-character date, ".042" from 42,500,000 ns and the zone "+0100" give 28
        // characters. Any other length falls back to FALLBACK_STAMP.
        const int n = std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(now.tv_nsec / 1'000'000), zone);
        if (n == static_cast<int>(STAMP_CUT - 1)) {
            std::memcpy(stamp, text, STAMP_CUT);
            return;
        }
    }
    std::memcpy(stamp, FALLBACK_STAMP, sizeof FALLBACK_STAMP);
}

// Appends at buffer[*at] while at most `limit` bytes stand before the
// terminator's place; false (nothing kept) when the text does not fit.
bool append(char* buffer, size_t* at, size_t limit, const char* format, ...) __attribute__((format(printf, 4, 5)));
// `limit` is the last index a character may occupy, so vsnprintf gets limit - *at + 1 bytes.
// Example: with at 4090 and limit 4095, "ab" fits and at becomes 4092. A 6-character text does not
// fit, and buffer[4090] is reset so the entry keeps its earlier end.
bool append(char* buffer, size_t* at, size_t limit, const char* format, ...) {
    if (*at >= limit) return false;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer + *at, limit - *at + 1, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) > limit - *at) {
        buffer[*at] = '\0';
        return false;
    }
    *at += static_cast<size_t>(n);
    return true;
}

}  // namespace

void internal_api_log(const qarel_api_t* api, qarel_log_level_t level, const char* text) {
    api->log.log_func(api->log.context, level, text);
}

void internal_logf(const qarel_api_t* api, logging_level level, const char* format, ...) {
    if (api == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    // The length is measured on a copy because a va_list that vsnprintf has consumed cannot be
    // read again; a negative length drops the line.
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    const auto sink = static_cast<qarel_log_level_t>(level);
    // Example: a 300-character message gets a block of 301 bytes, which is freed right after the
    // sink returns. If no block can be had, the stack line below is used instead.
    if (static_cast<size_t>(length) >= LINE_SIZE - 1) {
        auto* text = static_cast<char*>(internal_api_alloc(api, static_cast<size_t>(length) + 1));
        if (text != nullptr) {
            std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
            va_end(args);
            internal_api_log(api, sink, text);
            internal_api_free(api, text);
            return;
        }
    }
    // Without a long block the line is cut to 255 characters.
    char line[LINE_SIZE];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    internal_api_log(api, sink, line);
}

void internal_log(logging_level level, void* user_data, const char* source_tag, const char* message,
                  logging_tag_list tags, logging_metadata* metadata) {
    // user_data is the API that client_logging_setup put there; an entry that arrives without one
    // is dropped.
    if (user_data == nullptr) return;
    format_and_print_log_entry(static_cast<const qarel_api_t*>(user_data), level, source_tag, message, tags,
                               metadata);
}

void format_and_print_log_entry(const qarel_api_t* api, logging_level level, const char* source,
                                const char* message, logging_tag_list tags, const logging_metadata* metadata) {
    if (level > LOGGING_LEVEL_TRACE) return;
    const logging_level mapped = sink_level(level);
    char stamp[STAMP_CUT];
    write_stamp(stamp);
    char field[SOURCE_FIELD + 1];
    std::memset(field, '-', SOURCE_FIELD);
    field[SOURCE_FIELD] = '\0';
    // strnlen caps the copy at 10 bytes and copies no terminator, so the terminator at index 10
    // stays.
    if (source != nullptr) std::memcpy(field, source, strnlen(source, SOURCE_FIELD));

    char entry[ENTRY_SIZE];
    const size_t last = ENTRY_SIZE - 1;
    const int head = std::snprintf(entry, sizeof entry, "%s %s [%s] \"%s\" ", stamp, LEVEL_WORDS[mapped], field,
                                   message != nullptr ? message : "");
    if (head <= 0) return;
    // When the header alone overflows, snprintf has already cut it and the position clamps to
    // 4095, which leaves no room for the braces.
    size_t at = head > static_cast<int>(last) ? last : static_cast<size_t>(head);
    const size_t brace = at;
    if (last - at > 2) {
        entry[at++] = '{';
        const int32_t pairs = metadata == nullptr ? 0
                              : metadata->count < 0 ? 0
                              : metadata->count > LOGGING_MAX_METADATA ? LOGGING_MAX_METADATA
                                                                       : metadata->count;
        for (int32_t i = 0; i < pairs; ++i) {
            const char* key = metadata->pairs[i].key;
            const char* value = metadata->pairs[i].value;
            // A pair needs room for its key, its value, a colon and two quotes: key "id" with
            // value "7" needs 6 bytes.
            if (key != nullptr && value != nullptr && last - at >= std::strlen(key) + std::strlen(value) + 3) {
                append(entry, &at, last, "%s:\"%s\"", key, value);
            }
            // A skipped pair still leaves its comma.
            append(entry, &at, last, ",");
        }
        if (tags.count >= 1 && tags.count <= LOGGING_MAX_TAGS) {
            size_t needed = 0;
            for (int32_t i = 0; i < tags.count; ++i) {
                const size_t n = tags.tags[i] != nullptr ? std::strlen(tags.tags[i]) : 0;
                // The first tag costs its text plus 9 (`Tags:["`, its closing quote and `]`), and
                // each further tag its text plus 3. Tags are written only when all of them fit.
                needed += i == 0 ? n + 9 : n + 3;
            }
            if (last - at > needed) {
                append(entry, &at, last, "Tags:[\"%s\"", tags.tags[0] != nullptr ? tags.tags[0] : "");
                for (int32_t i = 1; i < tags.count; ++i) {
                    append(entry, &at, last, ",\"%s\"", tags.tags[i] != nullptr ? tags.tags[i] : "");
                }
                append(entry, &at, last, "]");
            }
        }
        if (at - brace > 1 && at + 1 < last) entry[at++] = '}';
    }
    entry[at] = '\0';
    entry[last] = '\0';
    // Past 29 characters the stamp and its blank are skipped, so the sink receives a line that
    // starts with the level word.
    internal_api_log(api, static_cast<qarel_log_level_t>(mapped), at > STAMP_CUT ? entry + STAMP_CUT : entry);
}

logging_setup client_logging_setup(const qarel_api_t* api) {
    return logging_setup{internal_log, nullptr, "OLC", const_cast<qarel_api_t*>(api)};
}

void pris_log(const void* context, int32_t level, const char* text) {
    const auto* sink = static_cast<const qarel_custom_log_t*>(context);
    if (sink == nullptr || sink->log_func == nullptr) return;
    // The service's warnings, information and debug lines are not the user's concern.
    if (level >= 1 && level <= 3) return;
    // Level 0, and any level outside 1 to 3, reaches the user's sink as an error.
    sink->log_func(sink->context, QAREL_LOG_LEVEL_ERROR, text);
}

void discovery_log(void* context, discovery_log_level_t level, const char* text) {
    if (context == nullptr) return;
    // Discovery's error through debug all arrive as debug, trace arrives as trace, and any other
    // value arrives as error.
    const qarel_log_level_t sink = level >= DISCOVERY_LOG_LEVEL_ERROR && level <= DISCOVERY_LOG_LEVEL_DEBUG
                                       ? QAREL_LOG_LEVEL_DEBUG
                                   : level == DISCOVERY_LOG_LEVEL_TRACE ? QAREL_LOG_LEVEL_TRACE
                                                                        : QAREL_LOG_LEVEL_ERROR;
    internal_api_log(static_cast<const qarel_api_t*>(context), sink, text);
}

void discovery_logf(const discovery_custom_log_t* log, discovery_log_level_t level, const char* format, ...) {
    if (log == nullptr || log->log_func == nullptr) return;
    // Lines longer than 255 characters are cut.
    char line[LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    line[sizeof line - 1] = '\0';
    log->log_func(log->context, level, line);
}
