// Session cryptography speed: sealing against a bare AES-256-GCM loop over
// the same buffers, and a whole IK handshake with both sides in one process.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/seal.hpp"

namespace crypto = quillet::link::crypto;

namespace {

constexpr std::size_t kFrame = 1 << 20;

crypto::Key32 key_of(std::uint8_t seed) {
  crypto::Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Seal a 1 MiB frame, then open it: what one lane costs per frame both ways.
void BM_SealOpenFrame(benchmark::State& state) {
  crypto::SealState sealer{crypto::AesGcmKey(key_of(1))};
  crypto::OpenState opener{crypto::AesGcmKey(key_of(1)), crypto::ReplayGuard::window()};
  std::vector<std::uint8_t> buf;
  buf.reserve(kFrame + crypto::kSealOverhead);
  for (auto _ : state) {
    buf.assign(kFrame, 0x5a);
    if (!crypto::seal(sealer, buf, 0)) state.SkipWithError("seal failed");
    if (!crypto::open(opener, buf)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_SealOpenFrame);

// The same work with bare EVP calls: one context per direction, the key set
// once, a new nonce per message.
void BM_BareEvpGcm(benchmark::State& state) {
  const auto key = key_of(1);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::array<std::uint8_t, 12> iv{};
  EVP_EncryptInit_ex2(enc, gcm, key.data(), iv.data(), nullptr);
  EVP_DecryptInit_ex2(dec, gcm, key.data(), iv.data(), nullptr);
  std::vector<std::uint8_t> buf;
  buf.reserve(kFrame + 24);
  std::uint64_t counter = 0;
  std::array<std::uint8_t, 16> tag{};
  int len = 0;
  for (auto _ : state) {
    buf.assign(kFrame, 0x5a);
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    ++counter;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), static_cast<int>(kFrame));
    EVP_EncryptFinal_ex(enc, buf.data() + kFrame, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv.data(), nullptr);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), static_cast<int>(kFrame));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(dec, buf.data() + kFrame, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
  EVP_CIPHER_free(gcm);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_BareEvpGcm);

// A complete Noise IK handshake, both sides, up to the split keys. With
// `known_publics` each side has its static public key at hand, as a peer that
// keeps its identity does; otherwise it is computed from the private key.
void BM_IkHandshake(benchmark::State& state) {
  const bool known_publics = state.range(0) != 0;
  const auto controller_key = key_of(1);
  const auto host_key = key_of(100);
  const auto controller_public = *crypto::x25519_public_key(controller_key);
  const auto host_public = *crypto::x25519_public_key(host_key);
  const auto params = *crypto::noise_params(0);
  auto buf = crypto::alloc_handshake_buffer();
  auto payload = crypto::alloc_handshake_buffer();
  const std::vector<std::uint8_t> prologue(17, 1);
  for (auto _ : state) {
    crypto::NoiseConfig ic{params, true, prologue, controller_key};
    ic.remote_static = host_public;
    crypto::NoiseConfig rc{params, false, prologue, host_key};
    if (known_publics) {
      ic.local_static_public = controller_public;
      rc.local_static_public = host_public;
    }
    auto i = crypto::NoiseHandshake::create(std::move(ic));
    auto r = crypto::NoiseHandshake::create(std::move(rc));
    auto n1 = i->write_message({}, buf);
    auto p1 = r->read_message(std::span(buf).first(*n1), payload);
    auto n2 = r->write_message({}, buf);
    auto p2 = i->read_message(std::span(buf).first(*n2), payload);
    if (!p1 || !p2) state.SkipWithError("handshake failed");
    auto ki = crypto::finish_handshake(*i, crypto::HandshakeSide::Controller);
    auto kr = crypto::finish_handshake(*r, crypto::HandshakeSide::Host);
    benchmark::DoNotOptimize(ki);
    benchmark::DoNotOptimize(kr);
  }
}
BENCHMARK(BM_IkHandshake)->ArgName("known_publics")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
