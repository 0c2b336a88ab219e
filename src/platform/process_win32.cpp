// A run's say over when a console's Ctrl+C or close ends the process on Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "platform/process.h"
#include "platform/console.h"

namespace mappack {

namespace {

std::atomic<bool> deferring{false};
std::atomic<int> noted{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (deferring.load() && noted.load() == 0) {
        noted.store(static_cast<int>(event) + 1);
        return TRUE;
    }
    console::eraseLineOnSignal();
    return FALSE;  // the default: the process ends
}

}  // namespace

void watchTermination() {
    static const bool installed = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    (void)installed;
}

void deferTermination(bool on) {
    watchTermination();
    deferring.store(on);
}

int terminationRequested() { return noted.load(); }

void endIfTerminationRequested() {
    if (noted.load() == 0) return;
    console::eraseLineOnSignal();
    // The status a console's interrupt gives a process that does not handle it.
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace mappack
