/*
 * Computes MD5 through OpenSSL's EVP interface, whose context lives in a heap-allocated State that
 * Md5 owns. Update feeds that context, Final reads it out and restarts it, and the one-shot
 * functions run the same path on a temporary Md5. A moved-from Md5 has no State and may only be
 * assigned to or destroyed.
 */
#include "sorvel/base/md5.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace sorvel::base {

struct Md5::State {
  State() : ctx(EVP_MD_CTX_new()) {
    // Allocation or a provider without MD5 is a broken installation, not an
    // input error.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw std::runtime_error("no MD5");
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  EVP_MD_CTX* ctx;
};

Md5::Md5() : state_(std::make_unique<State>()) {}
// Defaulted here because unique_ptr can delete State only where the type is complete.
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

void Md5::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Md5Value Md5::Final() {
  Md5Value out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  // A finished context takes no more data until it is initialised again.
  EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr);
  return out;
}

Md5Value Md5Digest(std::span<const std::uint8_t> data) {
  Md5 md5;
  md5.Update(data);
  return md5.Final();
}

Md5Value Md5Digest(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.Final();
}

std::string Md5Hex(const Md5Value& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : digest) {
    // High half first: 0xD4 becomes "d4".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace sorvel::base
