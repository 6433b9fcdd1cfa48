// The embedded platform-runtime service: its instance record, the types that
// every unit of the service shares (result, log sink, allocator, device
// report) and the logging adapters that turn other layers' lines into its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"
#include "platmod.h"
#include "prp.h"
#include "sif_posix.h"

enum pris_error_t : int32_t {
    PRIS_ERROR_NO_ERROR = 0,
    PRIS_ERROR_INVALID_PARAMETER = 1,
    PRIS_ERROR_ALLOCATION_FAILED = 2,
    PRIS_ERROR_INTERNAL = 3,
};

enum pris_log_level_t : int32_t {
    PRIS_LOG_LEVEL_ERROR = 0,
    PRIS_LOG_LEVEL_WARNING = 1,
    PRIS_LOG_LEVEL_INFO = 2,
    PRIS_LOG_LEVEL_DEBUG = 3,
};

constexpr size_t PRIS_LOG_FILE_NAME_SIZE = 256;

struct pris_log_file_t {
    char name[PRIS_LOG_FILE_NAME_SIZE];
    uint64_t value_1;  // passed through unchanged
    uint64_t value_2;
};
static_assert(sizeof(pris_log_file_t) == 272);

struct pris_log_file_list_t {
    uint32_t count;
    pris_log_file_t* entries;
};

struct pris_log_t;
using pris_log_function_t = void (*)(void* user_data, pris_log_level_t level, const char* text);
using pris_log_file_receiver_t = void (*)(const pris_log_file_list_t* list, void* context);
// Must call receiver once with the list and context.
using pris_get_log_files_function_t = void (*)(const pris_log_t* log, pris_log_file_receiver_t receiver,
                                               void* context);

// Given by value and copied into every object of the service.
struct pris_log_t {
    pris_log_function_t log;
    pris_get_log_files_function_t get_log_files;  // may be NULL
    void* user_data;
};

struct pris_custom_alloc_t {
    void* user_data;
    void* (*malloc_func)(void* user_data, size_t size);
    void (*free_func)(void* user_data, void* block);
};

// One device-list report as the service keeps it.
struct device_list_change_data_t {
    platmod_device_handle_t handle;
    platmod_device_list_changed_data_t data;
};

struct pris_statistics_logger_t;
struct module_t;
struct device_t;

constexpr size_t PRIS_URL_BASE_SIZE = 64;
// One mutex, seven events and four threads.
constexpr size_t PRIS_SIF_MEMORY_SIZE = sif_context_size(1, 7, 4);

struct pris_sender_t {
    sif_event* send_event;
    sif_event* stop_event;
    sif_thread* thread;
};

// The service instance, zeroed from the allocator. Its operations come with
// the service's creation and pumps.
struct pris_t {
    pris_log_t log;
    logging_setup logging;  // common_log_to_pris_log, "pris", this instance
    pris_custom_alloc_t allocator;
    sif_ctx* sif;
    alignas(sif_ctx) uint8_t sif_memory[PRIS_SIF_MEMORY_SIZE];
    pris_sender_t command_sender;
    pris_sender_t timesync_sender;
    pris_sender_t subscription_sender;
    sif_event* client_thread_stop_event;
    sif_thread* client_thread;
    platmod_t* platmod;
    bool threaded;
    char url_base[PRIS_URL_BASE_SIZE];
    prp_accumulator_t accumulator;  // checks the allocator at creation only
    logging_setup prp_logging;  // prp_log_to_pris_log, "prp", this instance
    pris_statistics_logger_t* statistics;
    module_t* module;
    sif_mutex* list_mutex;
    device_t* devices;  // newest first; taken apart only at destruction
};

// ---- Logging -------------------------------------------------------------

// Nothing when the sink, its function, the file or the function name is NULL.
void pris_logf(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* file,
               const char* function, int line, const char* format, ...) __attribute__((format(printf, 7, 8)));
void format_meta_data_and_log(const pris_log_t* log, pris_log_level_t level, const char* tag, const char* text);

// The caller's levels 1 to 4 become 1, 2, 3, 3; every other value 0.
pris_log_level_t pris_log_level_from(int32_t level);

// Shaped as the module's log function (user data, level, text); the user
// data is the instance.
void platmod_log_to_pris_log(void* user, int32_t level, const char* text);
void common_log_to_pris_log(logging_level level, void* user, const char* source_tag, const char* message,
                            logging_tag_list tags, logging_metadata* metadata);
void prp_log_to_pris_log(logging_level level, void* user, const char* source_tag, const char* message,
                         logging_tag_list tags, logging_metadata* metadata);
// The same with a pris_log_t as user data, for a unit that holds a copy of
// the instance's sink rather than the instance.
void prp_log_to_log_sink(logging_level level, void* user, const char* source_tag, const char* message,
                         logging_tag_list tags, logging_metadata* metadata);

// The platform module's request for the host's log files. The receiver is
// called once, with an empty list when the host has no log-file function.
void pm_get_pris_log(const platmod_logging_t* logging, pris_log_file_receiver_t receiver, void* context);

// Names of results, for log lines. Values outside the tables are formatted
// into a buffer of the calling thread, valid until its next call.
const char* string_from_platmod_error(platmod_error_t error);
const char* string_from_pris_error(pris_error_t error);

// The service's lines name one of these as their file.
#define PRIS_LOG(log, level, tag, file, ...) pris_logf((log), (level), (tag), (file), __func__, __LINE__, __VA_ARGS__)

// ---- Loss notices -----------------------------------------------------------

// Packages that a device drops for want of a pool message are reported to
// the subscribers of what was dropped as a warnings notification (property
// 22) whose text reads "dropped N packages of KIND NAME", at the end of the
// subscription sender's turn that finds them. A client library takes it for
// a loss on its data path, not for a warning of the device. The warnings
// notification is a message every client can decode: no peer needs a new
// kind of message to hear of a loss.
void pris_format_loss_notice(char* text, size_t capacity, uint64_t count, const char* kind, const char* name);
// N of such a text; 0 for any other text. Reads at most capacity bytes.
uint64_t pris_loss_notice_count(const char* text, size_t capacity);

// ---- Device list ----------------------------------------------------------

// Every device record carries one; next is read only under mutex.
struct pris_device_link_t {
    sif_mutex* mutex;
    device_t* next;
};

// The one way to walk the device list: the head is read under the list
// mutex, each step under the current device's link mutex, and no mutex is
// held while visit runs. visit returns false to stop.
void pris_walk_devices(pris_t* pris, pris_device_link_t* (*link_of)(device_t* device),
                       bool (*visit)(device_t* device, void* user), void* user);

// ---- Creation, modes and pumps ----------------------------------------------

constexpr int PRIS_PLATMOD_API_VERSION = 58;
constexpr uint64_t PRIS_INCOMING_WAIT_US = 200000;
// The transport's wait list holds 128 objects: the wake signal and three
// servers per device, and room for what each server waits on.
constexpr int PRIS_MAX_LISTENING_DEVICES = 14;

pris_error_t pris_internal_create(pris_t** out, platmod_t* platmod, pris_log_t log, pris_custom_alloc_t alloc,
                                  pris_statistics_logger_t* statistics, bool threaded, const char* url_base);
pris_error_t pris_embedded_create(pris_t** out, platmod_t* platmod, pris_log_t log, pris_custom_alloc_t alloc);
pris_error_t pris_create(pris_t** out, platmod_t* platmod, pris_statistics_logger_t* statistics, pris_log_t log);
pris_error_t pris_destroy(pris_t* pris);
void pris_process_incoming_data(pris_t* pris);
void pris_embedded_manually_receive_and_process_commands(pris_t* pris);
void pris_embedded_manually_process_subscriptions(pris_t* pris);
pris_error_t pris_start(pris_t* pris);
pris_error_t pris_stop(pris_t* pris);
pris_error_t pris_get_fd(pris_t* pris, const char* name, int* fd, bool restart);
pris_error_t pris_release_fd(pris_t* pris, int fd);
pris_error_t pris_enumerate_device_urls(pris_t* pris, void (*receiver)(const char* url, void* user), void* user);
void pris_retrieve_tracker_url(pris_t* pris, char* destination, size_t capacity);
