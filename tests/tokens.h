// The simulator variable tokens the instruments read and the key events they send, named once for the tests.
// Each instrument declares its own in its variables.txt; these names say which is which.
#pragma once

#include <cstdint>

namespace tokens {

// Gear position lights (wheelstatus): one gear each.
constexpr std::uint32_t GEAR_UPPER = 0x14C;
constexpr std::uint32_t GEAR_LOWER_LEFT = 0x14D;
constexpr std::uint32_t GEAR_LOWER_RIGHT = 0x14E;

// HSI (compasscard): its module variables, in the order it refreshes them, then its element variables.
constexpr std::uint32_t HSI_COURSE = 0x356;
constexpr std::uint32_t HSI_HEADING = 0x51;
constexpr std::uint32_t HSI_GS_GATE = 0x2C;
constexpr std::uint32_t HSI_NAV_GATE = 0x31;
constexpr std::uint32_t HSI_HDG_GATE = 0x6A;
constexpr std::uint32_t HSI_BUG = 0x6B;
constexpr std::uint32_t HSI_POWER = 0x305;
constexpr std::uint32_t HSI_TO_FROM = 0x355;
constexpr std::uint32_t HSI_DEVIATION = 0x28;
constexpr std::uint32_t HSI_GLIDESLOPE = 0x29;

// DME (rangereadout): its module variables (the first three refreshed and never read), then its readouts'.
constexpr std::uint32_t DME_REFRESHED_1 = 0x31;
constexpr std::uint32_t DME_REFRESHED_2 = 0x0;
constexpr std::uint32_t DME_REFRESHED_3 = 0xA;
constexpr std::uint32_t DME_POWER = 0x305;
constexpr std::uint32_t DME1_DISTANCE = 0x1F;
constexpr std::uint32_t DME1_SPEED = 0x20;
constexpr std::uint32_t DME_TIME = 0x176;
constexpr std::uint32_t DME2_DISTANCE = 0x23;
constexpr std::uint32_t DME2_SPEED = 0x24;

}  // namespace tokens

namespace events {

// HSI knobs.
constexpr std::uint32_t HSI_COURSE_LEFT = 0x1007E;
constexpr std::uint32_t HSI_COURSE_RIGHT = 0x1007F;
constexpr std::uint32_t HSI_HEADING_LEFT = 0x10158;
constexpr std::uint32_t HSI_HEADING_RIGHT = 0x10157;

// DME selector: the move to each position.
constexpr std::uint32_t DME_TO_DME_1 = 0x100FB;
constexpr std::uint32_t DME_TO_DME_2 = 0x100FC;

// Fuel selector: the move to each position.
constexpr std::uint32_t FUEL_TO_POSITION_0 = 0x101A5;
constexpr std::uint32_t FUEL_TO_POSITION_1 = 0x101A6;

}  // namespace events
