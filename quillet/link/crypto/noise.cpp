/*
 * Runs Noise handshakes from tables of tokens, one row per message. Writing and reading walk the
 * same row, so both sides feed the same bytes into a running hash h and the same secrets into a
 * chaining key ck, from which each new cipher key k comes. Static keys and payloads are copied in
 * the clear until a first key is mixed in, and after that are encrypted with h as associated data,
 * so a difference in anything hashed earlier breaks the next tag. The public class makes any error
 * from a message permanent and derives two transport keys from the final ck.
 */
#include "quillet/link/crypto/noise.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "quillet/base/bytes.hpp"

namespace quillet::link::crypto {
namespace {

using base::fail;

// Also the length of ck, k and every HMAC key here, so HKDF outputs are used whole, without
// truncation.
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kBlockSize = 64;  // BLAKE2s block, for HMAC
constexpr std::size_t kMaxNoiseMessage = 65535;
using Hash = std::array<std::uint8_t, kHashSize>;

// For failures that point to libcrypto itself, such as a missing algorithm or a failed allocation.
// Errors that depend on keys or messages go back as a Result instead.
[[noreturn]] void internal_failure(const char* what) {
  std::fprintf(stderr, "quillet: %s failed inside libcrypto\n", what);
  std::abort();
}

// Fetched once and kept for the life of the process, which saves a provider lookup per hash.
// Initialization of a function-local static is thread-safe, so concurrent handshakes can share it.
const EVP_MD* blake2s_md() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) internal_failure("fetching BLAKE2s");
    return m;
  }();
  return md;
}

const EVP_CIPHER* chachapoly_cipher() {
  static EVP_CIPHER* const c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (x == nullptr) internal_failure("fetching ChaCha20-Poly1305");
    return x;
  }();
  return c;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// An X25519 key pair; the private half stays inside libcrypto's key object,
// which wipes it when freed.
struct Keypair {
  Pkey pkey;
  // Kept in wire form, so sending or hashing it needs no call into libcrypto.
  PublicKey pub{};
  // Set up on the first exchange and kept for the next ones with other peers.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> derive;
};

// With the public half known the key pair is assembled as given, which saves
// a scalar multiplication.
Result<Keypair> keypair_from_private(const Key32& priv, const std::optional<PublicKey>& known_public = {}) {
  Keypair kp;
  if (known_public) {
    // One import context per thread: handshakes run on several at once.
    thread_local const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> builder_ctx = [] {
      std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
      if (!c || EVP_PKEY_fromdata_init(c.get()) != 1) internal_failure("X25519 key import");
      return c;
    }();
    EVP_PKEY_CTX* const builder = builder_ctx.get();
    PublicKey pub = *known_public;
    // The parameter array takes non-const pointers although an import only reads through them,
    // hence the const_cast and the local copy of the public half.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(priv.data()), priv.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(builder, &raw, EVP_PKEY_KEYPAIR, params) != 1) return fail("bad private key");
    kp.pkey.reset(raw);
    kp.pub = pub;
    return kp;
  }
  // From the private bytes alone libcrypto computes the public half, which is then read back into
  // `pub`.
  kp.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!kp.pkey) return fail("bad private key");
  std::size_t len = kp.pub.size();
  if (EVP_PKEY_get_raw_public_key(kp.pkey.get(), kp.pub.data(), &len) != 1 || len != kp.pub.size())
    return fail("bad private key");
  return kp;
}

// `local` is not const because its derive context is created on first use; later calls only swap
// the peer. The IK initiator's static key, for example, serves SS in message 1 and SE in message 2
// with one context.
Result<Key32> dh(Keypair& local, const PublicKey& remote) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  if (!peer) return fail("bad public key from the peer");
  if (!local.derive) {
    local.derive.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, local.pkey.get(), nullptr));
    if (!local.derive || EVP_PKEY_derive_init(local.derive.get()) != 1) internal_failure("X25519");
  }
  EVP_PKEY_CTX* ctx = local.derive.get();
  if (EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 0) != 1) return fail("bad public key from the peer");
  Key32 out;
  std::size_t len = out.size();
  // An all-zero shared secret (a low-order point from the peer) fails here.
  if (EVP_PKEY_derive(ctx, out.data(), &len) != 1 || len != out.size()) return fail("bad public key from the peer");
  return out;
}

// In a two-letter exchange token the first letter is the initiator's key and the second the
// responder's: ES is the initiator's ephemeral with the responder's static, whichever side
// computes it.
enum class Token : std::uint8_t { E, S, EE, ES, SE, SS, PSK };

// Unused token slots are value-initialized and so read as E. Loops must be bounded by `lengths`,
// not by the size of the array.
struct PatternDef {
  std::array<std::array<Token, 4>, 3> messages;
  std::array<std::uint8_t, 3> lengths;
  std::uint8_t count;
  bool responder_static_known;  // pre-message "<- s"
  // In this mode each ephemeral public key is also mixed into the cipher key, so fields are
  // encrypted from the first message on.
  bool psk_mode;
};

const PatternDef& pattern_def(NoisePattern p) {
  using enum Token;
  // The initiator knows the responder's static key beforehand, so ES can supply a key before S and
  // the initiator's own static key already travels encrypted in message 1.
  static const PatternDef ik{{{{E, ES, S, SS}, {E, EE, SE}, {}}}, {4, 3, 0}, 2, true, false};
  static const PatternDef xx{{{{E}, {E, EE, S, ES}, {S, SE}}}, {1, 4, 2}, 3, false, false};
  // PSK is the last token, so of all the encrypted fields only the payload of message 3 depends on
  // it, as do the keys from split().
  static const PatternDef xxpsk3{{{{E}, {E, EE, S, ES}, {S, SE, PSK}}}, {1, 4, 3}, 3, false, true};
  switch (p) {
    case NoisePattern::IK: return ik;
    case NoisePattern::XX: return xx;
    case NoisePattern::XXpsk3: return xxpsk3;
  }
  return xx;
}

}  // namespace

// One digest and one cipher context serve every operation, so a handshake must not be used from
// two threads at once. That includes split(), which is const but still hashes through `md`.
struct NoiseHandshake::State {
  NoiseParams params{};
  const PatternDef* def = nullptr;
  bool initiator = false;
  // Covers the protocol name, the prologue and every key and payload as they appear on the wire.
  Hash h{};
  Key32 ck;
  Key32 k;
  // While false, fields go out in the clear and carry no tag.
  bool has_k = false;
  // Counts the fields encrypted under the current k and restarts at 0 whenever k is replaced.
  std::uint64_t n = 0;
  std::optional<Keypair> s;
  std::optional<Keypair> e;
  std::optional<PublicKey> rs;
  std::optional<PublicKey> re;
  std::optional<Key32> psk;
  std::optional<Key32> fixed_e;
  std::size_t next = 0;  // index of the next message
  bool failed = false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> aead{EVP_CIPHER_CTX_new()};

  // `out` may overlap an input, as it does in mix_hash, because it is written only after all parts
  // are absorbed.
  void hash(std::initializer_list<ByteView> parts, std::uint8_t* out) {
    if (EVP_DigestInit_ex2(md.get(), blake2s_md(), nullptr) != 1) internal_failure("BLAKE2s");
    for (ByteView p : parts)
      if (!p.empty() && EVP_DigestUpdate(md.get(), p.data(), p.size()) != 1) internal_failure("BLAKE2s");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &len) != 1 || len != kHashSize) internal_failure("BLAKE2s");
  }

  // HMAC-BLAKE2s with a 32-byte key (RFC 2104).
  void hmac(const std::uint8_t* key, std::initializer_list<ByteView> data, std::uint8_t* out) {
    base::SecretArray<kBlockSize> pad;
    // The key is zero-extended to the block size, so bytes 32 to 63 of the pad are plain 0x36.
    for (std::size_t i = 0; i < kBlockSize; ++i) pad.data()[i] = (i < kHashSize ? key[i] : 0) ^ 0x36;
    base::SecretArray<kHashSize> inner;
    if (EVP_DigestInit_ex2(md.get(), blake2s_md(), nullptr) != 1) internal_failure("BLAKE2s");
    EVP_DigestUpdate(md.get(), pad.data(), kBlockSize);
    for (ByteView p : data)
      if (!p.empty()) EVP_DigestUpdate(md.get(), p.data(), p.size());
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), inner.data(), &len) != 1) internal_failure("BLAKE2s");
    // Turns the inner pad into the outer one in place: b ^ 0x36 ^ 0x36 ^ 0x5c is b ^ 0x5c, so the
    // key isn't needed again.
    for (std::size_t i = 0; i < kBlockSize; ++i) pad.data()[i] ^= 0x36 ^ 0x5c;
    hash({ByteView(pad.data(), kBlockSize), ByteView(inner.data(), kHashSize)}, out);
  }

  // Noise HKDF: two or three outputs chained from the chaining key.
  void hkdf(ByteView ikm, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3 = nullptr) {
    Key32 temp;
    hmac(ck.data(), {ikm}, temp.data());
    const std::uint8_t one = 1, two = 2, three = 3;
    Key32 o1, o2;
    // Each output is an HMAC under `temp` of the previous output followed by a counter byte: o1
    // covers 1, o2 covers o1 and 2, and the optional third covers o2 and 3.
    hmac(temp.data(), {ByteView(&one, 1)}, o1.data());
    hmac(temp.data(), {o1.span(), ByteView(&two, 1)}, o2.data());
    if (out3 != nullptr) hmac(temp.data(), {o2.span(), ByteView(&three, 1)}, out3);
    std::memcpy(out1, o1.data(), kHashSize);
    std::memcpy(out2, o2.data(), kHashSize);
  }

  void mix_hash(ByteView data) { hash({ByteView(h), data}, h.data()); }

  // Replaces both ck and k. In IK message 1, ES sets k and the static key is encrypted with n = 0;
  // SS then sets another k, and the payload uses n = 0 again.
  void mix_key(ByteView ikm) {
    Key32 new_ck;
    hkdf(ikm, new_ck.data(), k.data());
    ck = new_ck;
    has_k = true;
    n = 0;
  }

  // The extra output goes into h, so the transcript hash depends on the pre-shared key as well as
  // the cipher key does.
  void mix_key_and_hash(ByteView ikm) {
    Key32 new_ck, temp_h;
    hkdf(ikm, new_ck.data(), temp_h.data(), k.data());
    ck = new_ck;
    mix_hash(temp_h.span());
    has_k = true;
    n = 0;
  }

  // Four zero bytes followed by n in little-endian order: n = 1 gives 00 00 00 00 01 00 00 00 00
  // 00 00 00.
  std::array<std::uint8_t, 12> nonce() const {
    std::array<std::uint8_t, 12> iv{};
    base::store_le(iv.data() + 4, n);
    return iv;
  }

  // EncryptAndHash into out; returns the bytes written (plaintext + tag when keyed).
  Result<std::size_t> encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out) {
    const std::size_t need = plaintext.size() + (has_k ? kAeadTagSize : 0);
    if (out.size() < need) return fail("the handshake message is too large");
    if (!has_k) {
      if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    } else {
      // Noise reserves the largest counter value. Stopping here also keeps n from wrapping to 0
      // and repeating a nonce under the same key.
      if (n == UINT64_MAX) return fail("nonce counter exhausted");
      const auto iv = nonce();
      int len = 0;
      EVP_CIPHER_CTX* c = aead.get();
      // The order matters: key and nonce, then h as associated data (null output), then the text,
      // and the tag only after the final call. The tag lands right behind the ciphertext.
      if (EVP_EncryptInit_ex2(c, chachapoly_cipher(), k.data(), iv.data(), nullptr) != 1 ||
          EVP_EncryptUpdate(c, nullptr, &len, h.data(), static_cast<int>(h.size())) != 1 ||
          (!plaintext.empty() && EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(),
                                                   static_cast<int>(plaintext.size())) != 1) ||
          EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1)
        return fail("encryption failed");
      ++n;
    }
    // What goes on the wire is hashed, tag included, because the reader hashes the bytes it
    // received.
    mix_hash(out.first(need));
    return need;
  }

  // DecryptAndHash of a whole ciphertext into out; returns the plaintext length.
  Result<std::size_t> decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out) {
    std::size_t plain = ciphertext.size();
    if (!has_k) {
      if (out.size() < plain) return fail("the handshake payload is too large");
      if (plain != 0) std::memmove(out.data(), ciphertext.data(), plain);
    } else {
      // Must come before the subtraction, which would wrap around for a shorter input since the
      // sizes are unsigned.
      if (ciphertext.size() < kAeadTagSize) return fail("the handshake message is too short");
      plain -= kAeadTagSize;
      if (out.size() < plain) return fail("the handshake payload is too large");
      if (n == UINT64_MAX) return fail("nonce counter exhausted");
      const auto iv = nonce();
      int len = 0;
      EVP_CIPHER_CTX* c = aead.get();
      std::array<std::uint8_t, kAeadTagSize> tag;
      std::memcpy(tag.data(), ciphertext.data() + plain, kAeadTagSize);
      // The tag is compared in the final call, so nothing in `out` counts as plaintext until the
      // whole chain has succeeded.
      const bool ok =
          EVP_DecryptInit_ex2(c, chachapoly_cipher(), k.data(), iv.data(), nullptr) == 1 &&
          EVP_DecryptUpdate(c, nullptr, &len, h.data(), static_cast<int>(h.size())) == 1 &&
          (plain == 0 ||
           EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(plain)) == 1) &&
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1 &&
          EVP_DecryptFinal_ex(c, out.data() + plain, &len) == 1;
      if (!ok) {
        // Decryption has already put unverified bytes into the caller's buffer.
        base::wipe(out.data(), plain);
        return fail("the handshake message failed authentication");
      }
      ++n;
    }
    // Mixed in only after decryption, which needs h as it stood when the sender encrypted this
    // field.
    mix_hash(ciphertext);
    return plain;
  }

  // The DH of a token, from this side's point of view.
  Result<void> mix_dh(Token t) {
    Keypair* local = nullptr;
    const std::optional<PublicKey>* remote = nullptr;
    // EE and SS look the same from both sides, while ES and SE swap. For ES the initiator combines
    // its e with rs and the responder its s with re, and both arrive at the same secret.
    switch (t) {
      case Token::EE: local = e ? &*e : nullptr, remote = &re; break;
      case Token::SS: local = s ? &*s : nullptr, remote = &rs; break;
      case Token::ES:
        if (initiator) local = e ? &*e : nullptr, remote = &rs;
        else local = s ? &*s : nullptr, remote = &re;
        break;
      case Token::SE:
        if (initiator) local = s ? &*s : nullptr, remote = &re;
        else local = e ? &*e : nullptr, remote = &rs;
        break;
      default: return fail("not a key exchange token");
    }
    if (local == nullptr || !remote->has_value()) return fail("a key needed by the handshake is missing");
    auto shared = dh(*local, **remote);
    if (!shared) return fail(std::move(shared).error());
    mix_key(shared->span());
    return {};
  }

  // Any 32 bytes will do as an X25519 private key, since the scalar is clamped when used, so raw
  // random bytes are enough.
  Result<void> make_ephemeral() {
    Key32 priv;
    if (fixed_e) priv = *fixed_e;
    else secure_random(priv.span());
    auto kp = keypair_from_private(priv);
    if (!kp) return fail(std::move(kp).error());
    e = std::move(*kp);
    return {};
  }

  // Messages count from 0 and the even ones are the initiator's: with `next` at 1 this is true for
  // the responder only.
  bool my_turn() const { return (next % 2 == 0) == initiator; }
  bool done() const { return next >= def->count; }

  // An error partway leaves h, ck and k already advanced, so the message can't be retried and the
  // caller has to mark the handshake failed.
  Result<std::size_t> write(ByteView payload, std::span<std::uint8_t> out) {
    if (failed) return fail("the handshake failed earlier");
    if (done()) return fail("the handshake is already finished");
    if (!my_turn()) return fail("it is the peer's turn in the handshake");
    std::size_t pos = 0;
    auto room = [&] { return out.subspan(pos); };
    for (std::size_t i = 0; i < def->lengths[next]; ++i) {
      const Token t = def->messages[next][i];
      switch (t) {
        case Token::E: {
          QUILLET_TRY(make_ephemeral());
          if (room().size() < kKeySize) return fail("the handshake message is too large");
          std::memcpy(room().data(), e->pub.data(), kKeySize);
          pos += kKeySize;
          mix_hash(e->pub);
          if (def->psk_mode) mix_key(e->pub);
          break;
        }
        // In each of the patterns an exchange token precedes S, so the static key goes out
        // encrypted and takes 48 bytes instead of 32.
        case Token::S: pos += QUILLET_TRY(encrypt_and_hash(s->pub, room())); break;
        case Token::PSK:
          if (!psk) return fail("the pre-shared key is missing");
          mix_key_and_hash(psk->span());
          break;
        default: QUILLET_TRY(mix_dh(t)); break;
      }
    }
    // The payload closes the message even when empty, since its tag confirms the keys mixed so
    // far. XX message 2 with no payload is 32 + 48 + 16 = 96 bytes.
    pos += QUILLET_TRY(encrypt_and_hash(payload, room()));
    if (pos > kMaxNoiseMessage) return fail("the handshake message is too large");
    ++next;
    return pos;
  }

  // Mirrors write(): `message` shrinks from the front as fields are consumed, and what is left
  // after the last token is the payload.
  Result<std::size_t> read(ByteView message, std::span<std::uint8_t> payload_out) {
    if (failed) return fail("the handshake failed earlier");
    if (done()) return fail("the handshake is already finished");
    if (my_turn()) return fail("it is this side's turn to write in the handshake");
    if (message.size() > kMaxNoiseMessage) return fail("the handshake message is too large");
    for (std::size_t i = 0; i < def->lengths[next]; ++i) {
      const Token t = def->messages[next][i];
      switch (t) {
        case Token::E: {
          if (message.size() < kKeySize) return fail("the handshake message is too short");
          PublicKey key;
          std::memcpy(key.data(), message.data(), kKeySize);
          re = key;
          message = message.subspan(kKeySize);
          mix_hash(key);
          if (def->psk_mode) mix_key(key);
          break;
        }
        case Token::S: {
          const std::size_t len = kKeySize + (has_k ? kAeadTagSize : 0);
          if (message.size() < len) return fail("the handshake message is too short");
          PublicKey key;
          // Decrypted into a local, so `rs` is set only once the tag has been verified.
          QUILLET_TRY(decrypt_and_hash(message.first(len), key), "the peer's static key");
          rs = key;
          message = message.subspan(len);
          break;
        }
        case Token::PSK:
          if (!psk) return fail("the pre-shared key is missing");
          mix_key_and_hash(psk->span());
          break;
        default: QUILLET_TRY(mix_dh(t)); break;
      }
    }
    const std::size_t plain = QUILLET_TRY(decrypt_and_hash(message, payload_out));
    ++next;
    return plain;
  }
};

// create() feeds the protocol name into h and ck, so a single changed letter makes the two sides
// incompatible.
Result<NoiseParams> noise_params(std::uint32_t handshake_pattern) {
  switch (handshake_pattern) {
    case 0: return NoiseParams{NoisePattern::IK, "Noise_IK_25519_ChaChaPoly_BLAKE2s"};
    case 1: return NoiseParams{NoisePattern::XX, "Noise_XX_25519_ChaChaPoly_BLAKE2s"};
    case 2: return NoiseParams{NoisePattern::XXpsk3, "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"};
    default: return fail("unsupported handshake pattern Unknown({})", handshake_pattern);
  }
}

std::vector<std::uint8_t> alloc_handshake_buffer() { return std::vector<std::uint8_t>(kHandshakeBufferSize, 0); }

Result<PublicKey> x25519_public_key(const Key32& private_key) {
  auto kp = keypair_from_private(private_key);
  if (!kp) return fail(std::move(kp).error());
  return kp->pub;
}

Result<NoiseHandshake> NoiseHandshake::create(NoiseConfig config) {
  auto st = std::make_unique<State>();
  if (!st->md || !st->aead) internal_failure("allocating a context");
  st->params = config.params;
  st->def = &pattern_def(config.params.pattern);
  st->initiator = config.initiator;
  st->psk = std::move(config.psk);
  st->fixed_e = std::move(config.fixed_ephemeral);
  st->s = QUILLET_TRY(keypair_from_private(config.local_static, config.local_static_public), "the local static key");

  const std::string_view name = config.params.protocol_name;
  // A short name is used as it is, padded by the zeros already in h. The names from noise_params
  // are longer (the IK one has 33 characters), so they are hashed.
  if (name.size() <= kHashSize) {
    std::memcpy(st->h.data(), name.data(), name.size());
  } else {
    st->hash({label_bytes(name)}, st->h.data());
  }
  // Taken before the prologue goes in: the prologue changes h, and thus the tags, but not the
  // chaining key.
  st->ck = Key32(std::span<const std::uint8_t, kHashSize>(st->h));
  // The prologue is never sent, so both sides must supply the same bytes. An empty one is mixed
  // too, because hashing h alone still changes it.
  st->mix_hash(config.prologue);

  // Both sides hash the responder's static key before message 1, the initiator from its
  // configuration and the responder from its own pair.
  if (st->def->responder_static_known) {
    if (config.initiator) {
      if (!config.remote_static) return fail("the responder's static key is missing");
      st->rs = *config.remote_static;
      st->mix_hash(*st->rs);
    } else {
      st->mix_hash(st->s->pub);
    }
  }
  return NoiseHandshake(std::move(st));
}

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defaulted here because State is complete only in this file. A moved-from
// handshake holds no state and may only be assigned to or destroyed.
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

void NoiseHandshake::set_psk(const Key32& psk) { state_->psk = psk; }

Result<std::size_t> NoiseHandshake::write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out) {
  auto r = state_->write(payload, out);
  // Every error is final, even a call out of turn or one after the last message, which makes
  // finished() false again.
  if (!r) state_->failed = true;
  return r;
}

Result<std::size_t> NoiseHandshake::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
  auto r = state_->read(message, payload_out);
  if (!r) state_->failed = true;
  return r;
}

bool NoiseHandshake::is_initiator() const { return state_->initiator; }
// After the last message the parity of `next` still points to one side, so done() has to be
// checked as well.
bool NoiseHandshake::is_my_turn() const { return !state_->done() && state_->my_turn(); }
bool NoiseHandshake::finished() const { return !state_->failed && state_->done(); }
bool NoiseHandshake::failed() const { return state_->failed; }

// The span points into the heap-allocated state: it survives a move of the handshake but not its
// destruction.
std::optional<std::span<const std::uint8_t>> NoiseHandshake::remote_static() const {
  if (!state_->rs) return std::nullopt;
  return std::span<const std::uint8_t>(*state_->rs);
}

// A live view, not a copy: the bytes change with each further message.
std::span<const std::uint8_t> NoiseHandshake::handshake_hash() const { return state_->h; }

Result<std::pair<Key32, Key32>> NoiseHandshake::split() const {
  if (!finished()) return fail("the handshake didn't finish");
  std::pair<Key32, Key32> keys;
  // Empty input with the final ck. ck itself is left alone, so repeated calls return the same
  // keys.
  state_->hkdf({}, keys.first.data(), keys.second.data());
  return keys;
}

}  // namespace quillet::link::crypto
