// The SD test's data pattern: byte j of a block holds the low 8 bits of seed + j, a ramp that
// wraps at 256. Shared by the test and its benchmark.
#pragma once

#include <cstddef>

// Fills len bytes with the ramp that starts at the low byte of seed.
void sd_fill_pattern(unsigned char *buf, size_t len, long seed);
// The number of bytes of buf that differ from the ramp. Runs at memory speed: whole windows
// are compared against a precomputed ramp, and bytes are counted only in windows that differ.
size_t sd_verify_block(const unsigned char *buf, size_t len, long seed);
