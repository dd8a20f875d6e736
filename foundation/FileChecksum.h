// Content checksum of a file.
#pragma once

#include <cstdint>
#include <string>

// XXH64 with seed 1 over the whole file. Throws quelm::Exception for an empty file or one that
// cannot be opened or read.
uint64_t computeFileChecksum(const std::string& path);
