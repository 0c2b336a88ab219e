#include "platform/thread.h"

#include <windows.h>

#include <bit>

namespace mappack::platform {

// Console events arrive on a thread the system starts for them: no thread of
// the process's own is interrupted, so there is nothing to block.
TerminatingSignalsBlocked::TerminatingSignalsBlocked() : saved_{} {}
TerminatingSignalsBlocked::~TerminatingSignalsBlocked() = default;

unsigned usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace mappack::platform
