#pragma once

#include <cstdint>

// Id of an avatar or a world object; all ones means none.
using UID = uint64_t;
inline constexpr UID INVALID_UID = ~UID(0);

// Id of a user; 0xFFFFFFFF means none. User 0 is the server administrator.
using UserID = uint32_t;
inline constexpr UserID INVALID_USER_ID = 0xFFFFFFFFu;

// Id of a parcel; 0xFFFFFFFF means none.
using ParcelID = uint32_t;
inline constexpr ParcelID INVALID_PARCEL_ID = 0xFFFFFFFFu;
