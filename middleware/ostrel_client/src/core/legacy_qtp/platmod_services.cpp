// What the module tells the local services process about its streams.
#include "platmod_internal.h"

void platmod_report_stream_status(platmod_t* platmod, oxsp_stream_t stream, bool started) {
    // The report only informs the service; a stream works without it.
    if (!platmod->services_connected) return;
    const oxsp_stream_t one[] = {stream};
    if (started) {
        services_notify_stream_status(&platmod->services, one, 1, nullptr, 0);
    } else {
        services_notify_stream_status(&platmod->services, nullptr, 0, one, 1);
    }
}
