// The console error stream. Standard output is never written by this program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Writes UTF-8 text to standard output in one piece, line feeds as they stand;
// false when it could not be written. For companion tools: the packager
// itself never writes standard output.
bool writeOutput(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time, for log lines.
std::string localTimestamp();

}  // namespace mappack::console
