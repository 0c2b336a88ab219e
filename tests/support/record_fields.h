// Records checked as tables of {name, offset, width, value}, so that a wrong
// byte is reported by the name of its field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <source_location>
#include <vector>

#include "base/bytes.h"

namespace mappack::test {

struct Field {
    const char* name;
    std::size_t offset;  // from the start of the record
    std::size_t width;   // bytes, little-endian: 1, 2, 4 or 8
    std::uint64_t value;
};

// Every field of the record that starts at `at` in b; failures point at the caller.
inline void expectFields(const Bytes& b, std::size_t at, const std::vector<Field>& fields,
                         std::source_location where = std::source_location::current()) {
    for (const Field& f : fields) {
        const std::size_t from = at + f.offset;
        if (from + f.width > b.size()) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << f.name << ": " << f.width << " bytes at " << from << " lie past the end of " << b.size();
            continue;
        }
        std::uint64_t got = 0;
        for (std::size_t i = f.width; i-- > 0;) got = got << 8 | b[from + i];
        if (got != f.value) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << f.name << " (" << f.width << " bytes at " << from << ") is 0x" << std::hex << got << ", not 0x"
                << f.value;
        }
    }
}

}  // namespace mappack::test
