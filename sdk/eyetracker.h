// Tracker records and the tracker cache: one record per address, each with
// its own task thread for every device operation and a periodic connection
// check, and the process-wide set of records.
#pragma once

#include <memory>
#include <string>

#include "qarel.h"
#include "qarel_pro.h"
#include "qarel_threads.h"

constexpr int EYETRACKER_CHECK_PERIOD_MS = 2000;
constexpr int EYETRACKER_RETRY_DELAY_MS = 200;
// How long a connect is waited for before the attempt counts as failed; it
// goes on meanwhile, and the record's next attempt waits for it again.
constexpr int EYETRACKER_CONNECT_DEADLINE_MS = 5000;
// How long the connection check waits for the device information of a
// connected device: a device that stops answering holds its requests for the
// client library's response deadline, and the record gives up its device
// sooner.
constexpr int EYETRACKER_REFRESH_DEADLINE_MS = 5000;
constexpr int EYETRACKER_INITIALIZED_POLL_MS = 100;
// Discovery lists a record again at every poll; after a failed attempt it
// asks for the next one only once a pause has passed, which doubles with
// each failure in a row from a poll's length up to the cap, so a listing
// that never connects (another program on the device port, a device that
// refuses) costs a few attempts a minute, and a device that comes back
// after a long outage is connected within the cap.
constexpr int EYETRACKER_REARM_FIRST_PAUSE_MS = 500;
constexpr int EYETRACKER_REARM_PAUSE_CAP_MS = 10000;
constexpr size_t EYETRACKER_DEVICE_NAME_SIZE = 64;

enum eyetracker_protocol_t : int {
    EYETRACKER_PROTOCOL_TCP = 0,
    EYETRACKER_PROTOCOL_QTP = 1,
    EYETRACKER_PROTOCOL_PRP = 2,
    EYETRACKER_PROTOCOL_OTHER = 3,
};

struct eyetracker_job_t;

struct QarelProEyeTracker {
    std::string address;  // trailing "/" removed; "" once another device holds it
    std::string device_name;
    std::string serial_number;
    std::string model;
    std::string firmware_version;
    std::string runtime_version;
    std::string browser_name;
    int name_flag;
    QarelProCapabilities capabilities;
    int status;
    // Times a caller asked for a fresh connection attempt (status set to 12
    // from another status), under the data mutex.
    uint64_t attempts_asked;
    // Under the data mutex: a caller asked for a fresh attempt after a
    // failure, so the device the record still holds is not used again.
    bool device_stale;
    // Under the data mutex: when discovery may ask for the next attempt
    // after a failure (monotonic ms), and the pause the next failure sets:
    // the first pause for a new record and after a user's lookup, 0 while
    // connected, so that a connection found lost is tried at the next poll.
    uint64_t rearm_due_ms;
    int rearm_pause_ms;
    // Under the data mutex: the failure to connect, or the loss, was told
    // since the record last connected; the attempts after it fail without a
    // line, the client library's included.
    bool failure_told;
    qarel_threads_cond_t* initialized;  // set whenever the status becomes anything but 12
    qarel_tasks_context_t* context;
    // Used on the task thread only; set and taken out under the jobs' mutex
    // as well, which a record going away takes to interrupt it.
    qarel_device_t* device;
    qarel_threads_mutex_t* data_mutex;
    qarel_tasks_task_t* connection_check;
    qarel_threads_mutex_t* connection_check_mutex;
    bool destroying;  // under the connection check mutex: no new check
    int lost;         // task thread only
    // Task thread only: the first of the connection check's reads that this
    // connection has not answered "not supported" (the number of reads when
    // it offers none); 0 at a new connection, where the device may offer
    // more.
    size_t check_read;
    // Task thread only: the device refused the check's read on this
    // connection, and it was told; cleared by a read it answers and by a new
    // connection.
    bool check_read_refused;
    // Task thread only: a refresh on this connection has taken what the
    // device said of its name. A new connection asks again whatever the name
    // flag says: a device that once offered no name (its module's probe at
    // that connection's set-up refused) may offer one now.
    bool name_taken_on_connection;
    qarel_linked_list_t* periodic_calls;
    int user_position_guide_supported;
    int calibration_id;
    int calibration_state;
    float display_area[9];
    int running_protocol;
    int waiters;    // explicit lookups waiting on the record, under the cache mutex
    bool retired;   // under the cache mutex: out of the cache for good, freed once unwatched
    // Under the jobs' own mutex: the connect under way, and whether the
    // record takes no more (it is going away).
    std::shared_ptr<eyetracker_job_t> connect;
    bool connect_closed;
};

// What one refresh of a device's information read. On a refresh's own
// thread it is written by that thread alone; the record reads it once the
// refresh has finished.
struct eyetracker_refresh_t {
    qarel_error_t error;  // the first failure; nothing after it was asked
    qarel_device_info_t info;
    QarelProCapabilities capabilities;
    bool user_position_guide;
    // The read that judged the device (the number of reads when the
    // connection offers none) and its result.
    size_t check_read;
    qarel_error_t check_error;
    // A failed read that the device answered, by its error status, while its
    // link stood: its refusal, not a device that stopped answering.
    bool check_refused;
    // QAREL_ERROR_NOT_SUPPORTED where the connection offers no name.
    qarel_error_t name_error;
    char name[EYETRACKER_DEVICE_NAME_SIZE];
};

// What a successful connection check stores in the record, all at once.
struct eyetracker_identity_t {
    std::string device_name;
    std::string serial_number;
    std::string model;
    std::string firmware_version;
    std::string runtime_version;
    int name_flag;
    QarelProCapabilities capabilities;
};

using eyetracker_function_t = QarelProStatus (*)(QarelProEyeTracker* tracker, qarel_device_t** device,
                                                 void* user_data);
using eyetracker_no_context_function_t = QarelProStatus (*)(void* user_data);
struct eyetracker_periodic_call_t;

QarelProEyeTracker* eyetracker_create_from_browser(const char* address, const char* browser_name, int name_flag);
QarelProEyeTracker* eyetracker_create(const char* address);
// From a thread other than the record's task thread. Stop ends the
// connection checks and destroys the device; destroy also frees the record.
void eyetracker_stop(QarelProEyeTracker* tracker);
void eyetracker_destroy(QarelProEyeTracker* tracker);
// A copy of one of the record's texts, taken under its data mutex.
std::string eyetracker_read_text(QarelProEyeTracker* tracker, const std::string& field);
// Stores the identity with status 0, under the data mutex.
void eyetracker_store_identity(QarelProEyeTracker* tracker, const eyetracker_identity_t& identity);
int eyetracker_get_status(QarelProEyeTracker* tracker);
void eyetracker_set_status(QarelProEyeTracker* tracker, int status);
uint64_t eyetracker_attempts_asked(QarelProEyeTracker* tracker);
// Asks for a fresh attempt of a record whose last attempt failed, or whose
// connection was found lost: at once for a user's lookup (lookup true),
// which starts the pauses afresh, and for discovery once the pause after
// the failure has passed. A record connected or already asked for is left
// as it is.
void eyetracker_rearm(QarelProEyeTracker* tracker, bool lookup);
// Whether the record's failure was told since it last connected.
bool eyetracker_failure_told(QarelProEyeTracker* tracker);
// Marks the failure told: true when it was not yet, and the caller tells it.
bool eyetracker_tell_failure(QarelProEyeTracker* tracker);
// A failure found by work that began when eyetracker_attempts_asked gave
// asked. While a fresh attempt asked for since is pending (status 12) the
// failure is not the caller's answer: it is dropped, false, and the fresh
// attempt answers.
bool eyetracker_set_failure(QarelProEyeTracker* tracker, int status, uint64_t asked);
void eyetracker_ensure_initialized(QarelProEyeTracker* tracker);
// buffer: QAREL_PRO_PROPERTY_SIZE characters; another index gives "".
void eyetracker_get_property(QarelProEyeTracker* tracker, int property, char* buffer);
void eyetracker_get_capabilities(QarelProEyeTracker* tracker, QarelProCapabilities* capabilities);
void eyetracker_set_device_name(QarelProEyeTracker* tracker, const char* name);
int eyetracker_set_address(QarelProEyeTracker* tracker, const char* address);
int eyetracker_get_user_position_guide_stream_support(QarelProEyeTracker* tracker);
int eyetracker_get_calibration_id(QarelProEyeTracker* tracker);
void eyetracker_set_calibration_id(QarelProEyeTracker* tracker, int id);
int eyetracker_get_calibration_state(QarelProEyeTracker* tracker);
void eyetracker_set_calibration_state(QarelProEyeTracker* tracker, int state);
void eyetracker_get_display_area(QarelProEyeTracker* tracker, float corners[9]);
void eyetracker_set_display_area(QarelProEyeTracker* tracker, const float corners[9]);
int eyetracker_running_protocol(QarelProEyeTracker* tracker);
// With wait 1 the status of the call; with wait 0, 0 once queued. 1 when the
// task cannot be queued. Never wait from the record's own task thread.
QarelProStatus eyetracker_call(QarelProEyeTracker* tracker, eyetracker_function_t function, void* user_data,
                               int wait);
QarelProStatus eyetracker_call_no_context(QarelProEyeTracker* tracker, eyetracker_no_context_function_t function,
                                          void* user_data, int wait);
QarelProStatus eyetracker_periodic_call_add(QarelProEyeTracker* tracker, eyetracker_function_t function,
                                            void* user_data, int period_ms, eyetracker_periodic_call_t** handle);
// Not from inside the call itself: it waits for a running call to end.
void eyetracker_periodic_call_remove(QarelProEyeTracker* tracker, eyetracker_periodic_call_t* handle);

// On a refresh's own thread: asks the device everything a refresh reads,
// touching nothing else, from the check's read first_read on. quiet: the
// client library's lines of the name read are held back too (a refusal it
// repeats was told already).
void eyetracker_read_device(qarel_device_t* device, size_t first_read, bool quiet, eyetracker_refresh_t* refresh);

// The connection check's pieces, on the task thread.
QarelProStatus eyetracker_ensure_connected(QarelProEyeTracker* tracker);
// The status it set, or 12 when a fresh attempt asked for meanwhile answers
// instead.
int eyetracker_update_device_info(QarelProEyeTracker* tracker);

// Jobs of tracker records, each on a thread of its own: connects and
// refreshes, waited for at most their deadlines, and the destruction of
// devices given up, waited for by nobody. The API context they use lives
// from open until close and the end of the last job that began before it.
void eyetracker_jobs_open(qarel_api_t* api);
// The API context's destruction status, or 0 when a job still runs in it.
qarel_error_t eyetracker_jobs_close();
int eyetracker_jobs_running();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void eyetracker_jobs_forget();
// Destroys a device nobody uses any more on a job thread: a device whose
// peer stopped answering may take its time to go. Here when no thread
// starts; NULL does nothing.
void eyetracker_destroy_device(qarel_device_t* device);
// On the record's task thread: 0 once a connect to address made the
// record's device, or the reason there is none (6 when the deadline passed
// first, 5 when the record is going away).
qarel_error_t eyetracker_connect(QarelProEyeTracker* tracker, const std::string& address);
// On the record's task thread: its device taken out (NULL when it has none),
// after which nothing interrupts it any more.
qarel_device_t* eyetracker_take_device(QarelProEyeTracker* tracker);
// On the record's task thread, for its device: what a refresh read and its
// first failure, when it ended within EYETRACKER_REFRESH_DEADLINE_MS. Else
// the device is no longer the record's (it is NULL now, its subscriptions
// stopped without a request to it): 6 (timed out) when the deadline passed,
// 5 (connection failed) when the record is going away.
qarel_error_t eyetracker_refresh(QarelProEyeTracker* tracker, eyetracker_refresh_t* refresh);
// The record is going away: a connect or refresh it waits for ends for it
// now, it begins no other, and the request its device waits in, if any,
// fails now, as every later one does.
void eyetracker_abandon_connect(QarelProEyeTracker* tracker);
bool eyetracker_connect_closed(QarelProEyeTracker* tracker);

// From initialise on, the cache takes records.
void eyetrackercache_open();
// Addresses are at most QAREL_PRO_PROPERTY_SIZE - 1 characters once trailing
// "/" are removed; longer ones get no record (NULL), and none is made once
// terminate has begun to clear the cache.
QarelProEyeTracker* eyetrackercache_create_or_get_by_address_from_browser(const char* address,
                                                                          const char* browser_name, int name_flag);
QarelProEyeTracker* eyetrackercache_create_or_get_by_address(const char* address);
// An explicit lookup: 0 and the record as above, held until
// eyetrackercache_let_go so that neither a claim nor terminate frees it
// under the waiting caller; 16 once terminate has begun; 1 when no record
// can be made.
QarelProStatus eyetrackercache_hold(const char* address, QarelProEyeTracker** tracker);
enum eyetrackercache_held_t {
    EYETRACKERCACHE_KEPT,     // the record still answers for its address
    EYETRACKERCACHE_RETIRED,  // it left the cache: its device's record elsewhere answers, or none
    EYETRACKERCACHE_CLOSED,   // terminate began meanwhile
};
eyetrackercache_held_t eyetrackercache_let_go(QarelProEyeTracker* tracker);
bool eyetrackercache_is_retired(QarelProEyeTracker* tracker);
// A record that browser_name made for address and that has never connected
// leaves the cache and is freed (once no lookup waits on it): that browser
// no longer lists the address. Not from a record's task thread.
void eyetrackercache_drop_unconnected(const char* address, const char* browser_name);
// Another record of this serial number (it may be tracker itself): copies
// its device name and name flag; false when there is none.
bool eyetrackercache_known_serial(const char* serial_number, std::string* device_name, int* name_flag);
enum eyetrackercache_claim_t {
    EYETRACKERCACHE_NO_CLASH,  // no other record has the serial number
    EYETRACKERCACHE_MOVED,     // the other record moved to tracker's address; tracker is retired
    EYETRACKERCACHE_ALIASED,   // the other record stays where it is connected; tracker is retired
};
// For a record that has never connected and now reads its device's identity
// at address: when no other record has the serial number, the identity is
// stored with status 0 in the same step, so that a record of the same device
// at another address that claims next finds it. Else one device on two
// addresses stays one record. A record
// connected at its own address does not move (its handle would follow
// whoever serves that serial number next, or swing between two routes each
// poll), save from a legacy route to a platform-runtime one, and the address
// becomes an alias that lookups answer with it. Either way tracker leaves
// the cache and is freed once nobody waits on it.
eyetrackercache_claim_t eyetrackercache_claim_serial(QarelProEyeTracker* tracker,
                                                    const eyetracker_identity_t& identity,
                                                    const std::string& address);
void eyetrackercache_get_eyetrackers(QarelProEyeTracker** eyetrackers, size_t capacity, uint64_t* count);
// Terminate: from now on no record is made and lookups answer 16; every
// record's connect and refresh is given up, and each record is freed once
// no lookup waits on it, outside the cache mutex.
void eyetrackercache_clear();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void eyetrackercache_forget();
