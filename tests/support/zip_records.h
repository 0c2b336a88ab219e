// Each zip record on its own, for tests of its bytes.
#pragma once

#include "base/bytes.h"
#include "zip/writer.h"

namespace mappack::zip {

inline Bytes localHeader(const EntryHeader& h) {
    Bytes b;
    appendLocalHeader(b, h);
    return b;
}

inline Bytes dataDescriptor(std::uint32_t crc, std::uint64_t size) {
    Bytes b;
    appendDataDescriptor(b, crc, size);
    return b;
}

inline Bytes centralHeader(const EntryHeader& h) {
    Bytes b;
    appendCentralHeader(b, h);
    return b;
}

inline Bytes endRecords(std::uint64_t entries, std::uint64_t cdSize, std::uint64_t cdOffset) {
    Bytes b;
    appendEndRecords(b, entries, cdSize, cdOffset);
    return b;
}

}  // namespace mappack::zip
