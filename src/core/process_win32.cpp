// A run's say over when a console's Ctrl+C or close ends the process on Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "core/process.h"

namespace mappack {

namespace {

std::atomic<bool> deferring{false};
std::atomic<int> noted{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (!deferring.load() || noted.load() != 0) return FALSE;  // the default: the process ends
    noted.store(static_cast<int>(event) + 1);
    return TRUE;
}

}  // namespace

void deferTermination(bool on) {
    static const bool installed = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    (void)installed;
    deferring.store(on);
}

int terminationRequested() { return noted.load(); }

void endIfTerminationRequested() {
    // The status a console's interrupt gives a process that does not handle it.
    if (noted.load() != 0) ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace mappack
