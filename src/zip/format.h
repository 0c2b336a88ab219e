// The zip records' fixed values, as the packager writes them and the opener
// expects them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mappack::zip {

inline constexpr std::uint32_t Max32 = 0xFFFFFFFF;
inline constexpr std::uint16_t Max16 = 0xFFFF;
inline constexpr std::uint16_t FlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t FlagUtf8 = 0x0800;
inline constexpr std::size_t MaxNameLength = 0xFFFF;

// Record signatures and extra-field ids, as the writer writes them and the reader expects them.
inline constexpr std::uint32_t LocalSig = 0x04034B50;
inline constexpr std::uint32_t CentralSig = 0x02014B50;
inline constexpr std::uint32_t DescriptorSig = 0x08074B50;
inline constexpr std::uint32_t EndSig = 0x06054B50;
inline constexpr std::uint32_t Zip64EndSig = 0x06064B50;
inline constexpr std::uint32_t Zip64LocatorSig = 0x07064B50;
inline constexpr std::uint16_t ExtTimeId = 0x5455;
inline constexpr std::uint16_t Zip64Id = 0x0001;

// MS-DOS time and date of a Unix time in UTC, each kept to its low 16 bits,
// as the writer writes them and the reader, placing a time, expects them.
struct DosTime {
    std::uint16_t time;
    std::uint16_t date;
};
inline DosTime dosTimeOf(std::int64_t unixSeconds) {
    using namespace std::chrono;
    sys_seconds t{seconds{unixSeconds}};
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    int year = static_cast<int>(ymd.year());
    auto month = static_cast<unsigned>(ymd.month());
    auto dayOfMonth = static_cast<unsigned>(ymd.day());
    // No clamping: years outside 1980..2107 wrap within 16 bits as they fall.
    auto date = static_cast<std::uint32_t>(static_cast<std::int64_t>(dayOfMonth) + (month << 5) +
                                           (static_cast<std::int64_t>(year - 1980) * 512));
    auto time = static_cast<std::uint32_t>(hms.seconds().count() / 2 + (hms.minutes().count() << 5) +
                                           (hms.hours().count() << 11));
    return {static_cast<std::uint16_t>(time & 0xFFFF), static_cast<std::uint16_t>(date & 0xFFFF)};
}

}  // namespace mappack::zip
