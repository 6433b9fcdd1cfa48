// What a reader that waits for one answer may do with the receive buffer of
// its context: see whether it holds part of a frame, and let that part go.
#pragma once

#include <cstddef>

#include "service_protocol.h"

// The bytes the receive buffer holds of a frame not yet complete, and their
// removal. A reader that waits for an answer uses them to let go of a frame
// whose rest never came, which would otherwise swallow every later frame.
size_t oxsp_receive_held(const oxsp_context_t* context);
void oxsp_drop_received(oxsp_context_t* context);
