// SHA-256 and a secure random source from the operating system (BCrypt on
// Windows, libcrypto elsewhere), behind one small portable interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillon {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest sha256(std::string_view data);

// Lowercase hexadecimal of the bytes.
std::string toHex(const std::uint8_t* data, std::size_t n);
inline std::string toHex(const Digest& d) { return toHex(d.data(), d.size()); }

// Fills the buffer from the system's cryptographically secure source.
Error secureRandom(void* buf, std::size_t n);

// n random bytes as 2n lowercase hexadecimal characters.
Result<std::string> randomHex(std::size_t n);

}  // namespace quillon
