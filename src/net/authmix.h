#pragma once

#include <cstdint>

// The mixing step of the following tokens. Client and server must agree on it,
// so the simulated server includes this header too.
namespace AuthMix {

constexpr std::uint32_t kLowByteMask = 0x00ffu;
constexpr std::uint32_t kHighByteMask = 0xff00u;
constexpr std::uint32_t kKeepMask = 0xffffu;
constexpr std::uint32_t kMultiplier = 0x9e3bu;
constexpr int kShift = 16;

// Keeps the 15-bit random number r in the low half and derives the upper half
// from its two bytes.
constexpr std::uint32_t mix(std::uint32_t r)
{
    return (((r & kLowByteMask) * kMultiplier + (r & kHighByteMask)) << kShift) | (r & kKeepMask);
}

// True when m is the mix of some random number from 0 to 32767.
constexpr bool isMixed(std::uint32_t m)
{
    return (m & kKeepMask) <= 0x7fffu && mix(m & kKeepMask) == m;
}

} // namespace AuthMix
