/*
 * Turns byte counts, rates and times into one status text and redraws it from a thread of its own.
 * startIfTerminal() builds the object and starts that thread; run() sleeps on stopping_, calls
 * draw() each time the wait times out and leaves once a stop is requested. The text comes from the
 * counters, which the owner reaches through counters() while the thread reads them. stop() joins
 * the thread before erasing, since a late redraw would put the line back.
 */
#include "cli/progress_line.h"

#include <algorithm>
#include <cstdio>

#include "platform/process.h"
#include "platform/console.h"

namespace mappack {

namespace {

// Needs count of at least 1. Values past the last unit stay in it, and rounding comes after
// scaling, so 1048575 bytes print as "1024.0 KiB".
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

std::string size(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    return amount(static_cast<double>(bytes), units, std::size(units));
}

std::string rate(double bytesPerSecond) {
    static const char* const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s", "EiB/s"};
    return amount(bytesPerSecond, units, std::size(units));
}

// "0:04", "1:02:03"
std::string duration(double seconds) {
    // The cap of a year keeps a huge estimate within what the integer conversion can hold;
    // fractions of a second are dropped.
    const auto s = static_cast<std::uint64_t>(std::min(seconds, 3600.0 * 24 * 365));
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return buf;
}

std::string packagerText(const ArchiveProgress& counters, double seconds) {
    return "mappack: " + progressText(counters.bytes.load(std::memory_order_relaxed),
                                      counters.entries.load(std::memory_order_relaxed), seconds);
}

}  // namespace

std::string progressText(std::uint64_t bytes, std::uint64_t entries, double seconds) {
    std::string text = size(bytes);
    text += ", " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
    if (seconds > 0) text += ", " + rate(static_cast<double>(bytes) / seconds);
    return text;
}

std::string readingText(std::uint64_t read, std::uint64_t bytes, std::span<const char* const> phases, double seconds) {
    // Guards the division by bytes and the subtraction passes - 1, which would wrap at zero.
    if (phases.empty() || bytes == 0) return {};
    const std::uint64_t passes = phases.size();
    const double total = static_cast<double>(bytes) * static_cast<double>(passes);
    // With bytes 100 and two phases, read 150 gives pass 1, 50 in the pass and 75%. At read 200
    // the quotient is 2, so the clamp keeps the last phase shown as full.
    const std::uint64_t pass = std::min(read / bytes, passes - 1);
    const std::uint64_t inPass = std::min(read - pass * bytes, bytes);
    const double done = std::min(static_cast<double>(read), total);
    std::string text = std::string(phases[pass]) + " " + size(inPass) + " of " + size(bytes) + ", " +
                       std::to_string(static_cast<int>(done * 100 / total)) + "%";
    if (seconds > 0 && done > 0) {
        // Assumes the average speed so far holds: 150 of 200 done in 3 seconds leaves 50 * 3 / 150
        // = 1 second.
        text += ", " + rate(done / seconds) + ", " + duration((total - done) * seconds / done) + " left";
    }
    return text;
}

Result<std::unique_ptr<ProgressLine>> ProgressLine::startIfTerminal(Describe describe) {
    if (!console::errorIsTerminal()) return nullptr;
    watchTermination();
    std::unique_ptr<ProgressLine> line(new ProgressLine(describe ? std::move(describe) : Describe(packagerText)));
    ProgressLine* const p = line.get();
    auto thread = Worker::start(
        "progress", Worker::Need::Required, [p](StopToken stop) { return p->run(stop); },
        [p] {
            // Under the mutex, the notification cannot fall between run()'s check for a stop and
            // its sleep, where it would be lost.
            std::lock_guard lock(p->mutex_);
            p->stopping_.notify_all();
        });
    if (!thread) return passUp(thread);
    line->thread_ = std::move(*thread);
    return line;
}

ProgressLine::ProgressLine(Describe describe)
    : describe_(std::move(describe)), started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { stop(); }

// Drawing never fails the run: a line that cannot be drawn is only missing.
Result<> ProgressLine::run(StopToken stop) {
    std::unique_lock lock(mutex_);
    auto next = started_ + ShowAfter;
    // False means the deadline passed, so a run shorter than ShowAfter draws nothing.
    while (!stopping_.wait_until(lock, next, [&] { return stop.stop_requested(); })) {
        const auto now = std::chrono::steady_clock::now();
        try {
            draw(now);
        } catch (const std::bad_alloc&) {
            // Only this drawing is lost: nothing else depends on the line.
        }
        // Counted from this drawing, not the old deadline, so missed redraws are not made up in a
        // burst.
        next = now + RedrawEvery;
    }
    return {};
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
    std::string text = describe_(counters_, std::chrono::duration<double>(now - started_).count());
    // A line that wraps could no longer be erased with a carriage return.
    const std::size_t columns = console::errorColumns();
    if (columns > 1 && text.size() > columns - 1) text.resize(columns - 1);
    console::drawLine(text);
}

void ProgressLine::stop() {
    // The destructor calls this again after an explicit stop(); a second erase could hit output
    // printed since.
    if (stopped_) return;
    stopped_ = true;
    thread_.requestStop();
    (void)thread_.join();
    console::eraseLine();
}

}  // namespace mappack
