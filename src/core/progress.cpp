/*
 * Shows a running total on the error stream's terminal line, drawn by a thread of its own. That
 * thread wakes on a schedule, reads the relaxed atomic counters and overwrites the text it drew
 * before. The mutex guards the stop flag and is held while drawing. The width last shown belongs
 * to the thread until stop() has joined it, and only then does stop() use it to blank the line.
 */
#include "core/progress.h"

#include <cstdio>

#include "platform/console.h"
#include "base/threads.h"

namespace mappack {

namespace {

// Divides by 1024 until the value is below it or the units run out: 1536 becomes 1.5 with the
// second unit, while 1000 keeps the first and gets no decimals.
std::string amount(double value, const char* const* units, std::size_t count) {
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < count) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%.0f %s", value, units[0]);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    }
    return buf;
}

}  // namespace

std::string progressText(std::uint64_t bytes, std::uint64_t entries, double seconds) {
    static const char* const sizes[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    static const char* const rates[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s", "EiB/s"};
    std::string text = amount(static_cast<double>(bytes), sizes, std::size(sizes));
    text += ", " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
    // The rate is the average since the start; without elapsed time it is left out rather than
    // divided by zero.
    if (seconds > 0) text += ", " + amount(static_cast<double>(bytes) / seconds, rates, std::size(rates));
    return text;
}

Result<std::unique_ptr<ProgressLine>> ProgressLine::startIfTerminal() {
    // Success with a null pointer: callers must tell this from a failure.
    if (!console::errorIsTerminal()) return nullptr;
    std::unique_ptr<ProgressLine> line(new ProgressLine());
    // The thread keeps a raw pointer, which stays good when the unique_ptr is moved because the
    // object itself does not move.
    auto thread = startThread("progress", [p = line.get()] { p->run(); });
    if (!thread) return passUp(thread);
    line->thread_ = std::move(*thread);
    return line;
}

ProgressLine::ProgressLine() : started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { stop(); }

void ProgressLine::run() {
    std::unique_lock lock(mutex_);
    auto next = started_ + ShowAfter;
    // Returns false at the deadline, which means draw, and true once stop_ is set, so a run that
    // ends before ShowAfter draws nothing.
    while (!stopping_.wait_until(lock, next, [this] { return stop_; })) {
        const auto now = std::chrono::steady_clock::now();
        try {
            draw(now);
        } catch (const std::bad_alloc&) {
            // Only this drawing is lost: nothing else depends on the line.
        }
        next = now + RedrawEvery;
    }
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::string text = "mappack: " + progressText(counters_.bytes.load(std::memory_order_relaxed),
                                                   counters_.entries.load(std::memory_order_relaxed), seconds);
    // A line that wraps could no longer be erased with a carriage return.
    const std::size_t columns = console::errorColumns();
    if (columns > 1 && text.size() > columns - 1) text.resize(columns - 1);
    const std::size_t width = text.size();
    // Spaces cover the tail of a longer predecessor: 37 columns after 40 get three.
    if (width < shown_) text.append(shown_ - width, ' ');
    text.insert(text.begin(), '\r');
    console::writeError(text);
    shown_ = width;
}

void ProgressLine::stop() {
    {
        // Released before the join: run() needs this mutex to wake and see stop_, so joining under
        // it would deadlock.
        std::lock_guard lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    stopping_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (shown_ > 0) {
        std::string blank(shown_ + 2, ' ');
        blank.front() = blank.back() = '\r';
        console::writeError(blank);
    }
    shown_ = 0;
}

}  // namespace mappack
