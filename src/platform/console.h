// The console error stream. Standard output is never written by this program.
#pragma once

#include <string>
#include <string_view>

namespace mappack::console {

// Writes UTF-8 text to standard error in one piece under the print lock, with
// line feeds as they stand. A console shows the characters whatever its code page.
void writeError(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time, for log lines.
std::string localTimestamp();

}  // namespace mappack::console
