// Line errors as the three paths that talk to the line latch them in g_commErrors.
#pragma once

#include <atomic>

#include "ttyline.h"

// Set while the view believes its line is open; cleared before the view closes it on purpose,
// so a failed poll then means nothing.
extern std::atomic<bool> g_lineExpected;

// IO_ClearCommError into *stat. A non-zero mask is exchanged into g_commErrors; a failed call
// while the line is expected open means the device has gone: it latches CE_IOE and tells the
// view (WM_SERIAL_LOST), which then waits for the device to come back. Returns the
// call's success (on failure *stat is zero).
bool PollLineErrors(COMSTAT* stat);
