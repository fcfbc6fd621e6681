/*
 * Wiping goes through clear, which the destructor and both assignments call before the old bytes
 * are let go.
 */
#include "quillet/base/secret.hpp"

#include <openssl/crypto.h>

namespace quillet::base {

void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Vector assignment may free the old buffer unwiped, so it is cleared first; the self check
    // keeps that from erasing the source.
    clear();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  // The wipe must come first, since clearing the vector sets its size to zero.
  wipe(bytes_.data(), bytes_.capacity() ? bytes_.size() : 0);
  bytes_.clear();
}

}  // namespace quillet::base
