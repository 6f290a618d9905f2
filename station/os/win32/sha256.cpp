/*
 * Computes a SHA-256 digest in one call through Windows CNG, with an algorithm provider opened and
 * closed each time.
 */
#include "station/os/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

namespace station::os {

namespace {

bool ok(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

bool sha256(const void *data, size_t size, unsigned char (&digest)[kSha256Size]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // From here a failure only clears done, so both handles are still released below.
    bool done = ok(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes at most 4 GiB at a time.
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (done && size > 0) {
        // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB goes as 1, 1 and 0.5.
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 0x40000000));
        done = ok(BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0));
        bytes += chunk;
        size -= chunk;
    }
    done = done && ok(BCryptFinishHash(hash, digest, kSha256Size, 0));
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}

}  // namespace station::os
