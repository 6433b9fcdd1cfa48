// The service's logging: the line format every unit writes, the adapters for
// the platform module's and the middleware's lines, the hand-over of the
// host's log files, the text of loss notices, and the walk over the device
// list.
#include "pr_ipc_service.h"

#include <pthread.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// A line holds at most these many bytes: the message before its location is added, the located
// line, and an undefined-result text; snprintf cuts anything longer.
constexpr size_t MESSAGE_SIZE = 512;
constexpr size_t LINE_SIZE = 1024;
constexpr size_t UNDEFINED_SIZE = 64;

// Indexed by the numeric value of platmod_error_t, so the order must follow that enum from 0
// upward.
constexpr const char* PLATMOD_ERROR_NAMES[] = {
    "PLATMOD_ERROR_NO_ERROR",
    "PLATMOD_ERROR_INTERNAL",
    "PLATMOD_ERROR_INVALID_PARAMETER",
    "PLATMOD_ERROR_NOT_SUPPORTED",
    "PLATMOD_ERROR_NOT_AVAILABLE",
    "PLATMOD_ERROR_ALREADY_SUBSCRIBED",
    "PLATMOD_ERROR_NOT_SUBSCRIBED",
    "PLATMOD_ERROR_CONNECTION_FAILED",
    "PLATMOD_ERROR_CALIBRATION_IN_PROGRESS",
    "PLATMOD_ERROR_CALIBRATION_NOT_STARTED",
    "PLATMOD_ERROR_OPERATION_FAILED",
    "PLATMOD_ERROR_UNAUTHORIZED",
};

// Slot 0 is never read, because string_from_pris_error sends the value 0 to the undefined text.
constexpr const char* PRIS_ERROR_NAMES[] = {
    nullptr,
    "PRIS_ERROR_INVALID_PARAMETER",
    "PRIS_ERROR_ALLOCATION_FAILED",
    "PRIS_ERROR_INTERNAL",
};

// Both the formatter and the parser use these pieces, so a text made by pris_format_loss_notice is
// one that pris_loss_notice_count accepts.
constexpr const char* LOSS_NOTICE_HEAD = "dropped ";
constexpr const char* LOSS_NOTICE_MIDDLE = " packages of ";

// Per thread: the pumps of two devices may log at once.
const char* undefined_text(const char* format, uint32_t value) {
    thread_local char buffer[UNDEFINED_SIZE];
    snprintf(buffer, sizeof buffer, format, value);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

void middleware_to_sink(logging_level level, const pris_log_t* log, const char* message) {
    if (log == nullptr || log->log == nullptr || message == nullptr) {
        return;
    }
    // Every middleware line carries the tag "PRP", including those of the common logging adapter.
    format_meta_data_and_log(log, pris_log_level_from(level), "PRP", message);
}

void middleware_to_pris(logging_level level, void* user, const char* message) {
    auto* pris = static_cast<pris_t*>(user);
    if (pris != nullptr) {
        middleware_to_sink(level, &pris->log, message);
    }
}

// The context handed through the host's get_log_files: the module's receiver and context, and the
// allocator used for the copy.
struct log_file_request_t {
    pris_log_file_receiver_t receiver;
    void* context;
    pris_custom_alloc_t allocator;
};

// Hands the module its own copy: the host's list is valid only during the call.
void log_file_receiver(const pris_log_file_list_t* list, void* record) {
    auto* request = static_cast<log_file_request_t*>(record);
    if (list == nullptr || request == nullptr) {
        return;
    }
    const pris_custom_alloc_t& alloc = request->allocator;
    pris_log_file_list_t copy{0, nullptr};
    // With a count of 0, no entries, no malloc function or a failed allocation, the receiver is
    // still called once, with an empty list.
    if (list->count > 0 && list->entries != nullptr && alloc.malloc_func != nullptr) {
        copy.entries = static_cast<pris_log_file_t*>(
            alloc.malloc_func(alloc.user_data, sizeof(pris_log_file_t) * list->count));
    }
    if (copy.entries != nullptr) {
        copy.count = list->count;
        for (uint32_t i = 0; i < list->count; ++i) {
            const pris_log_file_t& from = list->entries[i];
            pris_log_file_t& to = copy.entries[i];
            // Names are cut to 255 bytes and the rest of the field is zeroed, so each copied name
            // is terminated.
            const size_t length = strnlen(from.name, sizeof to.name - 1);
            memcpy(to.name, from.name, length);
            memset(to.name + length, 0, sizeof to.name - length);
            to.value_1 = from.value_1;
            to.value_2 = from.value_2;
        }
    }
    // The copy is freed as soon as the receiver returns, so the receiver too must copy anything it
    // keeps.
    request->receiver(&copy, request->context);
    if (copy.entries != nullptr) {
        alloc.free_func(alloc.user_data, copy.entries);
    }
}

}  // namespace

pris_log_level_t pris_log_level_from(int32_t level) {
    switch (level) {
    case 1: return PRIS_LOG_LEVEL_WARNING;
    case 2: return PRIS_LOG_LEVEL_INFO;
    case 3:
    case 4: return PRIS_LOG_LEVEL_DEBUG;
    default: return PRIS_LOG_LEVEL_ERROR;
    }
}

void format_meta_data_and_log(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* text) {
    if (log == nullptr || log->log == nullptr) {
        return;
    }
    char line[LINE_SIZE];
    // Lines take the form "[TAG] [ThreadID=hex] text"; text beyond LINE_SIZE is cut.
    snprintf(line, sizeof line, "[%s] [ThreadID=%lx] %s", tag, static_cast<unsigned long>(pthread_self()), text);
    log->log(log->user_data, level, line);
}

void pris_logf(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* file,
               const char* function, int line, const char* format, ...) {
    if (log == nullptr || log->log == nullptr || file == nullptr || function == nullptr) {
        return;
    }
    char message[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char located[LINE_SIZE];
    snprintf(located, sizeof located, "%s(%i): \"%s\" in function \"%s\"", file, line, message, function);
    format_meta_data_and_log(log, level, tag, located);
}

void platmod_log_to_pris_log(void* user, int32_t level, const char* text) {
    auto* pris = static_cast<pris_t*>(user);
    if (pris == nullptr || pris->log.log == nullptr || text == nullptr) {
        return;
    }
    format_meta_data_and_log(&pris->log, pris_log_level_from(level), "PLATMOD", text);
}

// The source tag, tags and metadata are dropped; only the level and the message reach the sink.
void common_log_to_pris_log(logging_level level, void* user, const char*, const char* message, logging_tag_list,
                            logging_metadata*) {
    middleware_to_pris(level, user, message);
}

void prp_log_to_pris_log(logging_level level, void* user, const char*, const char* message, logging_tag_list,
                         logging_metadata*) {
    middleware_to_pris(level, user, message);
}

void prp_log_to_log_sink(logging_level level, void* user, const char*, const char* message, logging_tag_list,
                         logging_metadata*) {
    // Here the user data is a pris_log_t, not the instance.
    middleware_to_sink(level, static_cast<const pris_log_t*>(user), message);
}

void pm_get_pris_log(const platmod_logging_t* logging, pris_log_file_receiver_t receiver, void* context) {
    if (logging == nullptr || logging->user_data == nullptr || receiver == nullptr) {
        return;
    }
    const auto* pris = static_cast<const pris_t*>(logging->user_data);
    if (pris->log.get_log_files == nullptr) {
        const pris_log_file_list_t empty{0, nullptr};
        receiver(&empty, context);
        return;
    }
    // The request lives in this frame, which holds only because get_log_files must call the
    // receiver during the call.
    log_file_request_t request{receiver, context, pris->allocator};
    pris->log.get_log_files(&pris->log, log_file_receiver, &request);
}

const char* string_from_platmod_error(platmod_error_t error) {
    const auto index = static_cast<uint32_t>(error);
    if (index < std::size(PLATMOD_ERROR_NAMES)) {
        return PLATMOD_ERROR_NAMES[index];
    }
    // For example, 12 gives "Undefined platmod error (0xc)."
    return undefined_text("Undefined platmod error (0x%x).", index);
}

const char* string_from_pris_error(pris_error_t error) {
    const auto index = static_cast<uint32_t>(error);
    // 0, that is no error, is not in the table and is also formatted as undefined.
    if (index > 0 && index < std::size(PRIS_ERROR_NAMES)) {
        return PRIS_ERROR_NAMES[index];
    }
    return undefined_text("Undefined pris error (0x%x).", index);
}

void pris_format_loss_notice(char* text, size_t capacity, uint64_t count, const char* kind, const char* name) {
    if (text != nullptr && capacity > 0) {
        // Count 3, kind "frames" and name "cam" give "dropped 3 packages of frames cam"; a NULL
        // kind or name is written as empty.
        snprintf(text, capacity, "%s%llu%s%s %s", LOSS_NOTICE_HEAD, static_cast<unsigned long long>(count),
                 LOSS_NOTICE_MIDDLE, kind != nullptr ? kind : "", name != nullptr ? name : "");
    }
}

uint64_t pris_loss_notice_count(const char* text, size_t capacity) {
    const size_t head = strlen(LOSS_NOTICE_HEAD);
    // Returns 0 when no terminator lies within capacity bytes, when the head is missing, or when
    // no digit follows it, so "dropped -1" and "dropped x" both give 0.
    if (text == nullptr || strnlen(text, capacity) == capacity || strncmp(text, LOSS_NOTICE_HEAD, head) != 0 ||
        !isdigit(static_cast<unsigned char>(text[head]))) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long long count = strtoull(text + head, &end, 10);
    // The number must be followed by the middle text: "dropped 3 packages of" gives 3, "dropped 3
    // items" gives 0. A number too large for strtoull comes back as ULLONG_MAX.
    return strncmp(end, LOSS_NOTICE_MIDDLE, strlen(LOSS_NOTICE_MIDDLE)) == 0 ? count : 0;
}

void pris_walk_devices(pris_t* pris, pris_device_link_t* (*link_of)(device_t* device),
                       bool (*visit)(device_t* device, void* user), void* user) {
    if (pris == nullptr || link_of == nullptr || visit == nullptr) {
        return;
    }
    // Only the head is read under the list mutex, and the mutex is released before any visit.
    sif_mutex_lock(pris->list_mutex);
    device_t* device = pris->devices;
    sif_mutex_unlock(pris->list_mutex);
    while (device != nullptr) {
        // No mutex is held here, so visit may take the list or link mutexes itself.
        if (!visit(device, user)) {
            return;
        }
        // The next pointer is read only after visit returns, under the current device's own link
        // mutex.
        pris_device_link_t* link = link_of(device);
        sif_mutex_lock(link->mutex);
        device = link->next;
        sif_mutex_unlock(link->mutex);
    }
}
