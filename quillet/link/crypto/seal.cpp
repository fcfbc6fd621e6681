/*
 * Encrypts and decrypts message bodies in place with AES-256-GCM and keeps each direction's
 * counter state in step with the cipher. Sealing takes a counter from the state, turns it into the
 * nonce, encrypts, and writes tag and counter behind the ciphertext. Opening reads that counter
 * back, asks the replay guard, decrypts, and records the counter only once the tag has matched.
 * The frame functions add length-prefix handling on top of these two steps.
 */
#include "quillet/link/crypto/seal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "quillet/base/bytes.hpp"

namespace quillet::link::crypto {
namespace {

using base::fail;
using base::Result;

// Sealing refuses this value, so the increment can't wrap to 0; the highest counter put to use is
// 2^64 - 2.
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();
// EVP updates take an int length; larger bodies go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

const EVP_CIPHER* aes_gcm() {
  static EVP_CIPHER* const c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (x == nullptr) {
      std::fprintf(stderr, "quillet: AES-256-GCM is missing from libcrypto\n");
      std::abort();
    }
    return x;
  }();
  return c;
}

// Counter 1 gives four zero bytes, then 01 and seven more zeros. Distinct counters give distinct
// nonces, which GCM requires under one key.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> iv{};
  base::store_le(iv.data() + 4, counter);
  return iv;
}

}  // namespace

struct AesGcmKey::Ctx {
  // Kept after the first setup because a change of direction expands it again.
  Key32 key;
  EVP_CIPHER_CTX* evp = nullptr;
  int mode = -1;  // -1 not set up yet, 1 encrypting, 0 decrypting
  ~Ctx() { EVP_CIPHER_CTX_free(evp); }  // also wipes the expanded key
};

AesGcmKey::AesGcmKey(const Key32& key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->key = key;
  ctx_->evp = EVP_CIPHER_CTX_new();
  if (ctx_->evp == nullptr) {
    std::fprintf(stderr, "quillet: out of memory for a cipher context\n");
    std::abort();
  }
}
// The special members are defined here, where Ctx is complete, because destroying the unique_ptr's
// target needs its full type.
AesGcmKey::AesGcmKey() = default;
AesGcmKey::AesGcmKey(AesGcmKey&&) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&&) noexcept = default;
AesGcmKey::~AesGcmKey() = default;

// Loads the nonce for one message, so it must run before each encryption or decryption. Returns
// false when there is no key, as after default construction or a move.
bool AesGcmKey::prepare(bool encrypt, std::uint64_t counter) {
  if (!ctx_) return false;
  const auto iv = nonce_of(counter);
  const int enc = encrypt ? 1 : 0;
  if (ctx_->mode != enc) {
    // First use in this direction: expand the key once.
    if (EVP_CipherInit_ex2(ctx_->evp, aes_gcm(), ctx_->key.data(), iv.data(), enc, nullptr) != 1) return false;
    ctx_->mode = enc;
    return true;
  }
  // Null cipher and key keep the expanded schedule; only the nonce changes, which starts a new
  // message.
  return EVP_CipherInit_ex2(ctx_->evp, nullptr, nullptr, iv.data(), enc, nullptr) == 1;
}

bool AesGcmKey::seal(std::uint64_t counter, std::span<std::uint8_t> data, std::span<std::uint8_t, kAeadTagSize> tag) {
  if (!prepare(true, counter)) return false;
  int len = 0;
  // A body of 2.5 GiB takes three updates of 1, 1 and 0.5 GiB. An empty one takes none and still
  // gets a tag.
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    if (EVP_EncryptUpdate(ctx_->evp, data.data() + at, &len, data.data() + at, static_cast<int>(n)) != 1)
      return false;
  }
  // The tag exists only after the final step. GCM adds no padding, so that step writes nothing at
  // the end pointer.
  return EVP_EncryptFinal_ex(ctx_->evp, data.data() + data.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_->evp, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) == 1;
}

bool AesGcmKey::open(std::uint64_t counter, std::span<std::uint8_t> data,
                     std::span<const std::uint8_t, kAeadTagSize> tag) {
  if (!prepare(false, counter)) return false;
  int len = 0;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    if (EVP_DecryptUpdate(ctx_->evp, data.data() + at, &len, data.data() + at, static_cast<int>(n)) != 1)
      return false;
  }
  // The control call takes a non-const pointer, so the tag goes through a local copy.
  std::array<std::uint8_t, kAeadTagSize> expected;
  std::memcpy(expected.data(), tag.data(), kAeadTagSize);
  // The final step compares the tags in constant time.
  return EVP_CIPHER_CTX_ctrl(ctx_->evp, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, expected.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx_->evp, data.data() + data.size(), &len) == 1;
}

std::string_view open_error_text(OpenError e) {
  switch (e) {
    case OpenError::Short: return "a session frame is too short";
    case OpenError::Reordered: return "a session frame was dropped, reordered or replayed";
    case OpenError::Authentication: return "a session frame failed authentication";
  }
  return "a session frame failed authentication";
}

Result<void> seal(SealState& state, std::vector<std::uint8_t>& buffer, std::size_t offset) {
  if (offset > buffer.size()) return fail("the seal offset is past the end of the buffer");
  if (state.counter == kLastCounter) return fail("nonce counter exhausted");
  // The counter is spent even if the cipher fails: a nonce is never reused.
  const std::uint64_t c = state.counter++;
  const std::size_t end = buffer.size();
  // Growing may move the storage, so the spans are taken afterwards. With offset 4 and 5 bytes,
  // the body is byte 4, the tag fills bytes 5 to 20 and the counter 21 to 28.
  buffer.resize(end + kSealOverhead);
  const auto body = std::span<std::uint8_t>(buffer).subspan(offset, end - offset);
  const auto tag = std::span<std::uint8_t>(buffer).subspan(end).first<kAeadTagSize>();
  if (!state.key.seal(c, body, tag)) {
    // Leave neither ciphertext without its tag nor half-encrypted bytes behind.
    base::wipe(buffer.data() + offset, end - offset);
    buffer.resize(end);
    return fail("encryption failed");
  }
  base::store_le(buffer.data() + end + kAeadTagSize, c);
  return {};
}

Result<void> seal_frame(SealState& state, std::vector<std::uint8_t>& frame) {
  if (frame.size() < kFramePrefixSize) return fail("not a frame");
  // Added up in 64 bits, so a length near 2^32 can't wrap past the range check below. A declared
  // length of 1 gives 25, and exactly one byte must follow the prefix.
  const std::uint64_t sealed_length = std::uint64_t{base::load_le<std::uint32_t>(frame.data())} + kSealOverhead;
  if (sealed_length > std::numeric_limits<std::uint32_t>::max() ||
      frame.size() - kFramePrefixSize != sealed_length - kSealOverhead)
    return fail("not a frame");
  QUILLET_TRY(seal(state, frame, kFramePrefixSize));
  // Done last, so a frame that failed to seal keeps its old prefix.
  base::store_le(frame.data(), static_cast<std::uint32_t>(sealed_length));
  return {};
}

Result<SharedBytes> seal_frame_to_bytes(SealState& state, std::vector<std::uint8_t> frame) {
  QUILLET_TRY(seal_frame(state, frame));
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(frame));
}

Result<std::vector<std::uint8_t>> seal_bytes(SealState& state, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  // With room for the trailer reserved here, the resize in seal doesn't reallocate.
  out.reserve(plaintext.size() + kSealOverhead);
  out.assign(plaintext.begin(), plaintext.end());
  QUILLET_TRY(seal(state, out, 0));
  return out;
}

std::expected<std::span<std::uint8_t>, OpenError> open(OpenState& state, std::span<std::uint8_t> body) {
  if (body.size() < kSealOverhead) return std::unexpected(OpenError::Short);
  const std::size_t n = body.size() - kSealOverhead;
  const std::uint64_t c = base::load_le<std::uint64_t>(body.data() + n + kAeadTagSize);
  // Comes before decryption, so a replayed body is turned away cheaply and left unchanged.
  if (!state.guard.check(c)) return std::unexpected(OpenError::Reordered);
  const auto plaintext = body.first(n);
  const auto tag = std::span<const std::uint8_t>(body).subspan(n).first<kAeadTagSize>();
  if (!state.key.open(c, plaintext, tag)) {
    base::wipe(plaintext.data(), plaintext.size());
    return std::unexpected(OpenError::Authentication);
  }
  // Recording c before the tag matched would let a forged high counter push genuine messages out
  // of the window.
  state.guard.accept(c);
  return plaintext;
}

Result<void> open_frame(OpenState& state, std::vector<std::uint8_t>& body) {
  auto r = open(state, body);
  if (!r) return fail(base::Error::typed(r.error(), std::string(open_error_text(r.error()))));
  body.resize(r->size());
  return {};
}

}  // namespace quillet::link::crypto
