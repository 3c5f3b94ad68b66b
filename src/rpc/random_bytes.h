// Cryptographically strong random bytes and numbers (OpenSSL's generator).
//
// Thread-safe. Throws std::runtime_error when the system generator fails; callers
// treat that as fatal for the operation at hand (no weaker fallback).
#pragma once

#include <cstdint>
#include <string>

namespace px {

std::string RandomBytes(std::size_t count);

// Uniform in [0, bound); bound must be > 0.
std::uint32_t RandomBelow(std::uint32_t bound);

}  // namespace px
