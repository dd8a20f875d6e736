// Cryptographically secure random bytes from the kernel.
#pragma once

#include <cstddef>

// Fills buffer with length random bytes. Throws quelm::Exception "getrandom failed: " + the
// system error text when the source fails. length 0 does nothing.
void fillWithSecureRandomBytes(void* buffer, size_t length);
