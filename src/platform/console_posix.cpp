// POSIX console backend.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>

#include "platform/console.h"
#include "platform/fs_shared.h"

namespace mappack::console {

namespace {

std::mutex printLock;

// Only write(2): also called from a signal handler.
// 0, or the error that stopped the writing.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The line's state, shared with the signal handler: lock-free atomics only.
constexpr std::size_t MaxLine = 255;
// A carriage return and spaces: a line of n columns is erased by the first
// n + 1 bytes and one more carriage return.
constexpr auto Blank = [] {
    std::array<char, MaxLine + 1> b{};
    b.fill(' ');
    b[0] = '\r';
    return b;
}();
std::atomic<unsigned> lineShown{0};  // columns on screen, or about to be
std::atomic<bool> lineDrawing{false};
std::atomic<bool> lineEnded{false};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void eraseShown() {
    if (const unsigned shown = lineShown.load()) {
        writeAll(STDERR_FILENO, std::string_view(Blank.data(), shown + 1));
        writeAll(STDERR_FILENO, "\r");
    }
}

}  // namespace

void writeError(std::string_view text) {
    std::lock_guard lock(printLock);
    writeAll(STDERR_FILENO, text);  // on failure: nowhere left to report to
}

bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t errorColumns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void drawLine(std::string_view line) {
    std::lock_guard lock(printLock);
    line = line.substr(0, MaxLine);
    const unsigned shown = lineShown.load();
    std::string text(1, '\r');
    text += line;
    if (line.size() < shown) text.append(shown - line.size(), ' ');
    // The signals that end the run are held off this thread while it draws:
    // their handler, on another thread, waits for the draw and erases after it.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_BLOCK, &ending, &before);
    lineDrawing.store(true);
    if (!lineEnded.load()) {
        lineShown.store(std::max<unsigned>(shown, static_cast<unsigned>(line.size())));
        writeAll(STDERR_FILENO, text);
        lineShown.store(static_cast<unsigned>(line.size()));
    }
    lineDrawing.store(false);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void eraseLine() {
    std::lock_guard lock(printLock);
    // Erased before it is marked gone: a signal in between erases it twice, which shows nothing.
    eraseShown();
    lineShown.store(0);
}

void eraseLineOnSignal() {
    lineEnded.store(true);
    // The drawing thread holds this signal off, so it is not the one waiting here.
    while (lineDrawing.load()) {
    }
    eraseShown();
    lineShown.store(0);
}

Result<> writeOutput(std::string_view text) {
    const int err = writeAll(STDOUT_FILENO, text);
    if (err == 0) return {};
    // SIGPIPE is ignored: the write fails with EPIPE instead.
    if (err == EPIPE) return fail(std::string(ReaderGone));
    return fail("write standard output: " + fs::reason(err));
}

Result<> writeOutputBytes(ByteView bytes) {
    return writeOutput(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int endForGoneReader() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    return 128 + SIGPIPE;  // not reached: the signal's action ends the process
}

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

}  // namespace mappack::console
