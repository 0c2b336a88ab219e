#include "platform/thread.h"

namespace mappack::platform {

// Console events arrive on a thread the system starts for them: no thread of
// the process's own is interrupted, so there is nothing to block.
TerminatingSignalsBlocked::TerminatingSignalsBlocked() : saved_{} {}
TerminatingSignalsBlocked::~TerminatingSignalsBlocked() = default;

}  // namespace mappack::platform
