// What the lower middleware layers use of the client library's API context:
// its allocator and its log sink, reached through an opaque pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"

struct qarel_api_t;

// The API context's allocate function with its user data; the result unchanged.
void* internal_api_alloc(const qarel_api_t* api, size_t size);
void internal_api_free(const qarel_api_t* api, void* block);

// printf-style line to the API context's log sink; nothing when api is NULL.
void internal_logf(const qarel_api_t* api, logging_level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A logging_function whose user data is a qarel_api_t*: the entry is
// formatted and handed to the API context's log sink. Levels 1 to 4 pass
// unchanged, any other as 0.
void internal_log(logging_level level, void* user_data, const char* source_tag, const char* message,
                  logging_tag_list tags, logging_metadata* metadata);

// The name of a client-library error for report lines ("QAREL_ERROR_..."); an
// undefined value's text lives in a buffer of the calling thread.
enum qarel_error_t : uint32_t;
const char* string_from_qarel_error(qarel_error_t error);
