// The zip records' fixed values, as the packager writes them and the opener
// expects them.
#pragma once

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

}  // namespace mappack::zip
