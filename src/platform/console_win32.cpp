// Windows console backend.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/console.h"
#include "platform/text_win32.h"

namespace mappack::console {

namespace {

std::mutex printLock;

// On failure the reason is the thread's last error.
bool writeBytes(HANDLE h, std::string_view text) {
    while (!text.empty()) {
        DWORD put = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30)), &put,
                         nullptr)) {
            return false;
        }
        if (put == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        text.remove_prefix(put);
    }
    return true;
}

// A console shows UTF-16 whatever its code page; it must not get UTF-8 bytes.
// On failure the reason is the thread's last error.
bool writeConsole(HANDLE h, std::string_view text) {
    const std::wstring w = win32::widen(text);
    constexpr std::size_t Piece = 8192;
    std::size_t at = 0;
    while (at < w.size()) {
        std::size_t n = std::min(Piece, w.size() - at);
        // Keep a surrogate pair in one piece.
        if (at + n < w.size() && w[at + n - 1] >= 0xD800 && w[at + n - 1] < 0xDC00) --n;
        DWORD put = 0;
        if (!::WriteConsoleW(h, w.data() + at, static_cast<DWORD>(n), &put, nullptr)) return false;
        if (put == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        at += put;
    }
    return true;
}

// Under printLock.
void writeErrorLocked(std::string_view text) {
    // Output goes past the C runtime, but anything that does use its stderr
    // must not turn a line feed into CR LF either.
    static const int binary = _setmode(_fileno(stderr), _O_BINARY);
    (void)binary;
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        writeConsole(h, text);
    } else {
        writeBytes(h, text);  // on failure: nowhere left to report to
    }
}

constexpr std::size_t MaxLine = 255;
// Under printLock, which the console control handler's thread takes too.
std::size_t lineShown = 0;  // columns on screen
bool lineEnded = false;

void eraseLocked() {
    if (lineShown > 0) {
        std::string blank(lineShown + 2, ' ');
        blank.front() = blank.back() = '\r';
        writeErrorLocked(blank);
    }
    lineShown = 0;
}

}  // namespace

void writeError(std::string_view text) {
    std::lock_guard lock(printLock);
    writeErrorLocked(text);
}

void drawLine(std::string_view line) {
    std::lock_guard lock(printLock);
    if (lineEnded) return;
    line = line.substr(0, MaxLine);
    std::string text(1, '\r');
    text += line;
    if (line.size() < lineShown) text.append(lineShown - line.size(), ' ');
    writeErrorLocked(text);
    lineShown = line.size();
}

void eraseLine() {
    std::lock_guard lock(printLock);
    eraseLocked();
}

// The control handler runs on a thread of its own: it may wait for the lock.
void eraseLineOnSignal() {
    std::lock_guard lock(printLock);
    lineEnded = true;
    eraseLocked();
}

bool errorIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t errorColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

namespace {

std::mutex outputLock;

HANDLE outputHandle() {
    static const int binary = _setmode(_fileno(stdout), _O_BINARY);
    (void)binary;
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// A failed write to standard output: a pipe being closed (ERROR_NO_DATA),
// closed (ERROR_BROKEN_PIPE) or, as Wine reports a closed POSIX pipe, no
// longer connected (ERROR_PIPE_NOT_CONNECTED) at its reading end lost its reader.
std::unexpected<Failure> outputFailure(const std::source_location& where = std::source_location::current()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        return fail(std::string(ReaderGone), where);
    }
    return fail("write standard output: " + win32::systemMessage(err), where);
}

}  // namespace

Result<> writeOutput(std::string_view text) {
    std::lock_guard lock(outputLock);
    HANDLE h = outputHandle();
    if (!h) return fail("write standard output: there is none");
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(h, &mode);
    if (!(console ? writeConsole(h, text) : writeBytes(h, text))) return outputFailure();
    return {};
}

Result<> writeOutputBytes(ByteView bytes) {
    std::lock_guard lock(outputLock);
    HANDLE h = outputHandle();
    if (!h) return fail("write standard output: there is none");
    if (!writeBytes(h, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        return outputFailure();
    }
    return {};
}

int endForGoneReader() { return 141; }  // what a POSIX shell shows for a run that SIGPIPE ended

std::string localTimestamp() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour,
                          t.wMinute, t.wSecond);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace mappack::console
