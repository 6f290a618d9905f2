/*
 * Hashes in one libcrypto call, and checks the written length too before reporting success.
 */
#include "station/os/sha256.h"

#include <openssl/evp.h>

namespace station::os {

bool sha256(const void *data, size_t size, unsigned char (&digest)[kSha256Size]) {
    unsigned int written = 0;
    return EVP_Digest(data, size, digest, &written, EVP_sha256(), nullptr) == 1 &&
           written == kSha256Size;
}

}  // namespace station::os
