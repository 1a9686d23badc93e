// SPDX-License-Identifier: MIT
#include "line_errors.h"

#include "reconnect.h"
#include "terminal_view.h"

// Gathers line errors and counts of unsent bytes in process-wide atomics, so any thread can note
// them without a lock. PollLineErrors and RecordNotSent feed them; a report is then copied out,
// either leaving the totals or emptying them, and turned into text. A second set of counts is
// never emptied, so emptying a report does not disturb it.
std::atomic<bool> g_lineExpected{false};
std::atomic<uint32_t> g_lineErrorsSeen{0};

namespace {

std::atomic<uint32_t> g_seenErrors{0};
std::atomic<uint64_t> g_notSent[3]{};
std::atomic<uint64_t> g_notSentEver[3]{};

// The first two masks gather bits while g_commErrors holds only the latest: CE_FRAME and then
// CE_BREAK leave both bits in the former, CE_BREAK alone in the latter.
void Seen(uint32_t mask) {
    g_seenErrors.fetch_or(mask, std::memory_order_relaxed);
    g_lineErrorsSeen.fetch_or(mask, std::memory_order_relaxed);
    g_commErrors.exchange(mask);
}

std::string Bytes(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

// Returns false when the port cannot be queried, with *stat zeroed, so a caller reading cbInQue
// sees nothing waiting.
bool PollLineErrors(COMSTAT* stat) {
    uint32_t errors = 0;
    *stat = COMSTAT{};
    if (IO_ClearCommError(&errors, stat) == 0) {
        *stat = COMSTAT{};
        // A failed query means a lost device only while the line is meant to be open. CloseLine
        // clears the flag before it closes the port, so a deliberate close is not taken for a
        // loss.
        if (g_lineExpected.load(std::memory_order_relaxed)) {
            Seen(CE_IOE);
            ReportLineLoss();
        }
        return false;
    }
    // Without this test a clean poll would overwrite g_commErrors with 0.
    if (errors != 0)
        Seen(errors);
    return true;
}

// `why` indexes both count arrays, so NotSent values must stay within 0 to 2. A zero count returns
// early and raises no CE_TXFULL.
void RecordNotSent(NotSent why, uint64_t count) {
    if (count == 0)
        return;
    g_notSent[static_cast<size_t>(why)].fetch_add(count, std::memory_order_relaxed);
    g_notSentEver[static_cast<size_t>(why)].fetch_add(count, std::memory_order_relaxed);
    Seen(CE_TXFULL);
}

// Fills in the counts only, from the set that is never reset.
LineReport NotSentSoFar() {
    LineReport report;
    report.timedOut =
        g_notSentEver[static_cast<size_t>(NotSent::TimedOut)].load(std::memory_order_relaxed);
    report.gone = g_notSentEver[static_cast<size_t>(NotSent::Gone)].load(std::memory_order_relaxed);
    report.closed =
        g_notSentEver[static_cast<size_t>(NotSent::Closed)].load(std::memory_order_relaxed);
    return report;
}

LineReport PeekLineReport() {
    LineReport report;
    report.errors = g_seenErrors.load(std::memory_order_relaxed);
    report.timedOut =
        g_notSent[static_cast<size_t>(NotSent::TimedOut)].load(std::memory_order_relaxed);
    report.gone = g_notSent[static_cast<size_t>(NotSent::Gone)].load(std::memory_order_relaxed);
    report.closed = g_notSent[static_cast<size_t>(NotSent::Closed)].load(std::memory_order_relaxed);
    return report;
}

// Each exchange reads and clears in one step, so bytes recorded meanwhile land in this report or
// the next, never in both. The fields are taken one by one, so a count and its CE_TXFULL bit may
// fall into different reports.
LineReport TakeLineReport() {
    LineReport report;
    report.errors = g_seenErrors.exchange(0, std::memory_order_relaxed);
    report.timedOut =
        g_notSent[static_cast<size_t>(NotSent::TimedOut)].exchange(0, std::memory_order_relaxed);
    report.gone =
        g_notSent[static_cast<size_t>(NotSent::Gone)].exchange(0, std::memory_order_relaxed);
    report.closed =
        g_notSent[static_cast<size_t>(NotSent::Closed)].exchange(0, std::memory_order_relaxed);
    return report;
}

// The counts and the other two masks keep what they hold.
void ForgetSeenErrors(uint32_t mask) {
    g_seenErrors.fetch_and(~mask, std::memory_order_relaxed);
}

LineReport& LineReport::operator+=(const LineReport& more) {
    errors |= more.errors;
    timedOut += more.timedOut;
    gone += more.gone;
    closed += more.closed;
    return *this;
}

// CE_TXFULL has no row here, as the unsent counts tell it in more detail; a report with that bit
// alone gives an empty string.
std::string DescribeLineReport(const LineReport& report) {
    static const struct {
        uint32_t bit;
        const char* words;
    } kErrors[] = {
        {CE_FRAME, "Framing error: a character arrived with a bad stop bit"},
        {CE_RXPARITY, "Parity error: a character arrived with the wrong parity"},
        {CE_OVERRUN, "Overrun: the port lost characters before they could be read"},
        {CE_RXOVER, "Input buffer overrun: characters arrived with no room left for them"},
        {CE_BREAK, "Break received"},
        {CE_IOE, "The device has gone (unplugged or closed)"},
    };
    std::string text;
    for (const auto& error : kErrors)
        if (report.errors & error.bit)
            text += std::string(text.empty() ? "" : "\n") + error.words;
    const std::string notSent = DescribeNotSent(report);
    if (!notSent.empty())
        text += (text.empty() ? "" : "\n") + notSent;
    // The heading goes on last, so that an empty result still means nothing to tell.
    if (!text.empty())
        text = "Seen since this appeared:\n" + text;
    return text;
}

std::string DescribeNotSent(const LineReport& report) {
    std::string text;
    auto line = [&text](const std::string& words) {
        if (!text.empty())
            text += '\n';
        text += words;
    };
    if (report.timedOut != 0)
        line(Bytes(report.timedOut) +
             " not sent: the device did not take them in time (output held back)");
    if (report.gone != 0)
        line(Bytes(report.gone) + " not sent: the device had gone");
    if (report.closed != 0)
        line(Bytes(report.closed) + " not sent: the line was closed first");
    return text;
}
