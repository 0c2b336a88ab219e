// The console error stream, and standard output for the companion tools (the
// packager itself never writes standard output).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/failure.h"

namespace mappack::console {

// Writes UTF-8 text to standard error in one piece under the print lock, with
// line feeds as they stand. A console shows the characters whatever its code page.
void writeError(std::string_view text);

// Whether standard error is a terminal (a console on Windows), where a
// progress line may be drawn.
bool errorIsTerminal();
// Width of that terminal in columns; 0 when unknown.
std::size_t errorColumns();

// A line on that terminal that the next one overwrites, and that a
// terminating signal erases before the process ends (see eraseLineOnSignal).
// Draws line over the one shown before; longer lines are cut.
void drawLine(std::string_view line);
// Erases the line drawn, if one is showing.
void eraseLine();
// Erases the line, if one is showing, and draws none after it: for the end
// by a signal. On POSIX it is async-signal-safe (one write of bytes made
// beforehand); on Windows it is for a console control handler's thread.
void eraseLineOnSignal();

// Writes UTF-8 text to standard output in one piece, line feeds as they stand.
// A pipe (or socket) closed at its reading end, by a reader that had enough,
// fails with ReaderGone as the text, any other failure with the system's reason.
Result<> writeOutput(std::string_view text);
// Writes bytes to standard output as they are, to a console too; fails as writeOutput.
Result<> writeOutputBytes(ByteView bytes);
inline constexpr std::string_view ReaderGone = "standard output: its reader has gone";
inline bool isReaderGone(const Failure& f) { return f.text == ReaderGone; }

// The end of a run whose standard output's reader has gone, as other tools
// end then: on POSIX by SIGPIPE, which the process otherwise ignores (a shell
// shows status 141); Windows has no such signal, and there the status 141 is
// returned for the run to end with. Only once the run has let go of
// everything it held.
int endForGoneReader();

// "YYYY/MM/DD HH:MM:SS " in local time, for log lines.
std::string localTimestamp();

}  // namespace mappack::console
