#pragma once

#include <cstdint>

// The device memory's sizes, which the controller's side of the line knows as well as the device.
namespace kpx {

inline constexpr std::uint32_t KPX_HEADER_SIZE = 96;
inline constexpr std::uint32_t KPX_JOURNAL_SIZE = 262'400;
inline constexpr std::int16_t KPX_JOURNAL_COUNT = 15;
inline constexpr std::uint32_t KPX_UBLOCK_SIZE = 2'112;
inline constexpr std::uint32_t KPX_DEFAULT_BLOCK = 64;

inline constexpr std::uint32_t KPX_AREA_F_SIZE = 262'208;
inline constexpr std::uint32_t KPX_AREA_J_SIZE = KPX_JOURNAL_SIZE * KPX_JOURNAL_COUNT;
inline constexpr std::uint32_t KPX_AREA_U_SIZE = KPX_UBLOCK_SIZE * 4;

}  // namespace kpx
