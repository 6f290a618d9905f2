// SHA-256 from the system's cryptography: libcrypto on POSIX, the Windows cryptography API
// (BCrypt) on Windows.
#pragma once

#include <cstddef>

namespace station::os {

constexpr size_t kSha256Size = 32;

// The digest of `size` bytes at `data` into `digest`; false when the system's library fails.
bool sha256(const void *data, size_t size, unsigned char (&digest)[kSha256Size]);

}  // namespace station::os
