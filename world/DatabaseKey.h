#pragma once

#include <cstdint>

// Key of a record in the world-state database. Every stored record carries one;
// it is all ones until the record is first saved.
using DatabaseKey = uint64_t;

inline constexpr DatabaseKey NOT_SAVED_DATABASE_KEY = ~DatabaseKey(0);
