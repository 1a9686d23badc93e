// SPDX-License-Identifier: MIT
// Line errors as the paths that talk to the line latch them in g_commErrors, and the report
// behind the error indicator: every kind of error seen, and every byte that could not be sent,
// since the indicator was last put away.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ttyline.h"

// Set while the view believes its line is open; cleared before the view closes it on purpose,
// so a failed poll then means nothing.
extern std::atomic<bool> g_lineExpected;

// The mask latched for a byte that was handed to the line and did not go out (the bit the
// line's own error mask keeps for a transmit buffer that was full).
inline constexpr uint32_t CE_TXFULL = 0x0100u;

// IO_ClearCommError into *stat. A non-zero mask is exchanged into g_commErrors; a failed call
// while the line is expected open means the device has gone: it latches CE_IOE and tells the
// view (WM_SERIAL_LOST), which then waits for the device to come back. Returns the
// call's success (on failure *stat is zero).
bool PollLineErrors(COMSTAT* stat);

// Every non-zero mask since a capture last took them out, bits gathered (a capture logs them).
extern std::atomic<uint32_t> g_lineErrorsSeen;

// Why bytes handed to the line did not go out.
enum class NotSent : uint8_t {
    TimedOut,  // the device took nothing within the write's time-out (output held back)
    Gone,      // the device failed or has gone
    Closed,    // the line was closed, or did not open again, before their turn came
};

// Counts the bytes and latches CE_TXFULL, so that the indicator shows them (any thread).
void RecordNotSent(NotSent why, uint64_t count = 1);

struct LineReport {
    uint32_t errors = 0;  // every error bit seen, CE_TXFULL included
    uint64_t timedOut = 0;
    uint64_t gone = 0;
    uint64_t closed = 0;
    bool operator==(const LineReport&) const = default;
    LineReport& operator+=(const LineReport& more);
};

// The bytes not sent since the program started, by reason (errors left 0); taking the report
// leaves these counts as they are, so a send compares them at its start and its end.
LineReport NotSentSoFar();
// What has been seen since it was last taken (any thread); taking it starts a new report.
LineReport PeekLineReport();
LineReport TakeLineReport();
// Takes these error bits out of the report (a lost line's own error, once it is back).
void ForgetSeenErrors(uint32_t mask);

// The report in words, one finding a line, for the indicator's tooltip; empty when nothing was
// seen.
std::string DescribeLineReport(const LineReport& report);
// Only the report's bytes not sent, one reason a line; empty when there are none.
std::string DescribeNotSent(const LineReport& report);
