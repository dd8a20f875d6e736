// The ICC colour profile that the JPEG and PNG writers embed: an sRGB display profile, version
// 4.3, with the sRGB primaries adapted to D50.
#pragma once

#include <cstddef>

inline constexpr size_t srgb_profile_size = 592;
extern const unsigned char srgb_profile[srgb_profile_size];
