// The stand-in API context's allocator and log sink.
#include "api_stand_in.h"

#include "qarel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

const char* level_word(logging_level level) {
    // Indexed by the level's value; any value outside 0 to 4 is shown as the first word rather
    // than read out of range.
    static const char* const words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    return level >= 0 && level <= 4 ? words[level] : words[0];
}

// The client library's names, indexed by value; 2 is not used.
const char* const QAREL_ERROR_NAMES[] = {
    "QAREL_ERROR_NO_ERROR",
    "QAREL_ERROR_INTERNAL",
    nullptr,
    "QAREL_ERROR_NOT_SUPPORTED",
    "QAREL_ERROR_NOT_AVAILABLE",
    "QAREL_ERROR_CONNECTION_FAILED",
    "QAREL_ERROR_TIMED_OUT",
    "QAREL_ERROR_ALLOCATION_FAILED",
    "QAREL_ERROR_INVALID_PARAMETER",
    "QAREL_ERROR_CALIBRATION_ALREADY_STARTED",
    "QAREL_ERROR_CALIBRATION_NOT_STARTED",
    "QAREL_ERROR_ALREADY_SUBSCRIBED",
    "QAREL_ERROR_NOT_SUBSCRIBED",
    "QAREL_ERROR_OPERATION_FAILED",
    "QAREL_ERROR_CONFLICTING_API_INSTANCES",
    "QAREL_ERROR_CALIBRATION_BUSY",
    "QAREL_ERROR_CALLBACK_IN_PROGRESS",
    "QAREL_ERROR_TOO_MANY_SUBSCRIBERS",
    "QAREL_ERROR_CONNECTION_FAILED_DRIVER",
    "QAREL_ERROR_UNAUTHORIZED",
    "QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS",
};

// Per thread, so the text returned for an undefined code stays valid on that thread until that
// same thread formats the next one.
thread_local char undefined_name[64];

}  // namespace

void* internal_api_alloc(const qarel_api_t* api, size_t size) {
    auto* self = const_cast<qarel_api_t*>(api);
    // Every call is numbered, including those that fail: with fail_from = 2, calls 0 and 1 get
    // memory, and call 2 and every later call get nullptr.
    const int call = self->calls++;
    if (self->fail_from >= 0 && call >= self->fail_from) return nullptr;
    // A zero-size request is given one byte, so it still returns a distinct block that a later
    // free can count.
    void* block = std::malloc(size ? size : 1);
    if (block != nullptr) ++self->allocations;
    return block;
}

void internal_api_free(const qarel_api_t* api, void* block) {
    if (block == nullptr) return;
    // Null frees are not counted, which keeps live() matched to the blocks that were really handed
    // out.
    ++const_cast<qarel_api_t*>(api)->frees;
    std::free(block);
}

void internal_log(logging_level level, void* user_data, const char* source_tag, const char* message,
                  logging_tag_list tags, logging_metadata* metadata) {
    auto* api = static_cast<qarel_api_t*>(user_data);
    if (api == nullptr) return;
    // Any level outside WARNING to TRACE is recorded as ERROR.
    if (level < LOGGING_LEVEL_WARNING || level > LOGGING_LEVEL_TRACE) level = LOGGING_LEVEL_ERROR;
    std::string text = std::string(level_word(level)) + " " + (source_tag ? source_tag : "") + " " +
                       (message ? message : "");
    // Metadata pairs and tags are cut at their count and at the library maximum, whichever is
    // smaller.
    if (metadata != nullptr)
        for (int i = 0; i < metadata->count && i < LOGGING_MAX_METADATA; ++i)
            text += std::string(" ") + metadata->pairs[i].key + "=" + metadata->pairs[i].value;
    for (int i = 0; i < tags.count && i < LOGGING_MAX_TAGS; ++i) text += std::string(" #") + tags.tags[i];
    // The text is built before the lock is taken, so the lock is held only for the push.
    std::lock_guard<std::mutex> hold(api->lock);
    api->entries.push_back({level, source_tag ? source_tag : "", text});
}

void internal_logf(const qarel_api_t* api, logging_level level, const char* format, ...) {
    if (api == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list measure;
    // The first vsnprintf uses up the va_list it is given, so the measuring pass works on a copy
    // and args stays intact for the real write.
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length, which means a formatting error, yields an empty entry instead of a huge
    // allocation.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // size + 1 lets vsnprintf write its terminator into the string's own terminator slot, so all
    // length characters land in the text.
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    auto* self = const_cast<qarel_api_t*>(api);
    std::lock_guard<std::mutex> hold(self->lock);
    self->entries.push_back({level, "", text});
}

const char* string_from_qarel_error(qarel_error_t error) {
    const uint32_t value = error;
    // Index 2 holds nullptr and values past the table's end fail the bounds check; both fall
    // through to the formatted text, so value 2 gives "Undefined qarel error (0x2).".
    if (value < sizeof(QAREL_ERROR_NAMES) / sizeof(QAREL_ERROR_NAMES[0]) && QAREL_ERROR_NAMES[value] != nullptr)
        return QAREL_ERROR_NAMES[value];
    std::snprintf(undefined_name, sizeof undefined_name, "Undefined qarel error (0x%x).", static_cast<unsigned>(value));
    return undefined_name;
}
