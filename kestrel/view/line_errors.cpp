#include "line_errors.h"

#include "reconnect.h"
#include "terminal_view.h"

std::atomic<bool> g_lineExpected{false};

bool PollLineErrors(COMSTAT* stat) {
    uint32_t errors = 0;
    *stat = COMSTAT{};
    if (IO_ClearCommError(&errors, stat) == 0) {
        *stat = COMSTAT{};
        if (g_lineExpected.load(std::memory_order_relaxed)) {
            g_commErrors.exchange(CE_IOE);
            ReportLineLoss();
        }
        return false;
    }
    if (errors != 0) g_commErrors.exchange(errors);
    return true;
}
