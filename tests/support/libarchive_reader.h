// A zip reader that shares no code with the program: libarchive, kept in a
// library of its own, since its <archive.h> and the program's share a name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mappack::test {

struct ReadEntry {
    std::string name;
    bool isDir = false;
    std::int64_t size = -1;  // -1: not given
    unsigned perm = 0;
    std::int64_t mtime = 0;
    std::string data;
};

// Every entry as libarchive's zip reader sees it through the central directory.
// problem is left empty unless the reader stopped with an error; the reader
// checks each entry's CRC-32 as its data ends.
std::vector<ReadEntry> readZipWithLibarchive(const std::vector<std::uint8_t>& zip, std::string& problem);

}  // namespace mappack::test
