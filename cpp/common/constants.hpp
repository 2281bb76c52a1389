#pragma once
// Mathematical constants, each the double (or float) nearest to its value,
// written out so that every unit multiplies by the same bits.

namespace radiredide {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;  // bits 0x402921FB54442D18
inline constexpr float kPiF = 3.14159274f;

// The smallest post-Newtonian parameter x = v^2 the kernels evaluate at: a
// smaller (or negative) x from a fitted track is raised to it.
inline constexpr double kXFloor = 1e-8;

}  // namespace radiredide
