/*
 * Turns secrets into text that can be stored, and back. protect_to_text seals the bytes and then
 * encodes them; decrypt_secret trims, decodes and opens, in the reverse order. Both go through
 * dpapi_protect, which passes the purpose's label to DataProtection as entropy, so a value sealed
 * for one purpose doesn't open for another. Failures travel back as Results.
 */
#include "quillet/app/secrets/protected_secrets.hpp"

#include <sodium.h>

#include "quillet/base/utf8.hpp"

namespace quillet::secrets {
namespace {

ByteView as_bytes(std::string_view s) {
  // A view of the same memory, not a copy, so the text must outlive it.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::u16string_view kDescription = u"Quillet";

// The standard alphabet only: the "-" and "_" of the URL variant are refused, and so is white
// space.
bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string_view purpose_label(SecretPurpose p) {
  switch (p) {
    case SecretPurpose::host_identity: return "tobrisk yelm cravento q3";
    case SecretPurpose::pairing_code: return "glomvet nestrob wuzk r8";
    case SecretPurpose::console_identity: return "fruspen daltrom ockwibez j5";
    case SecretPurpose::saved_device_code: return "brontel ywisk malfuo tesp h4";
    case SecretPurpose::control_code_secret: return "plovken grusaby nimt ozweld f2";
  }
  return {};
}

Result<base::SecretBytes> dpapi_protect(ByteView data, std::string_view label, bool protect,
                                        DataProtection& dp) {
  if (protect) {
    auto blob = dp.protect(data, kDescription, as_bytes(label));
    if (!blob) return std::unexpected(std::move(blob).error().context("CryptProtectData"));
    // The sealed blob is wrapped as SecretBytes so that both directions share one return type.
    return base::SecretBytes(*blob);
  }
  auto plain = dp.unprotect(data, as_bytes(label));
  if (!plain) {
    return std::unexpected(std::move(plain).error().context(
        "CryptUnprotectData (was config.toml copied from another computer?)"));
  }
  return std::move(*plain);
}

std::string base64_encode(ByteView bytes) {
  if (bytes.empty()) return {};
  // The length counts a terminating NUL: 3 bytes need 4 symbols and the NUL, so 5, cut back to 4
  // below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail("invalid base64 length {}", text.size());
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    // Once a "=" is seen only more of them may follow: "YW=j" fails at offset 3.
    if (pad != 0 || !in_alphabet(c)) return base::fail("invalid base64 symbol at offset {}", i);
  }
  if (pad > 2) return base::fail("invalid base64 padding");
  // An upper bound, trimmed once the real length is known: "YQ==" reserves 3 bytes and keeps 1.
  Bytes out(text.size() / 4 * 3);
  std::size_t len = 0;
  if (!text.empty() && sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                                         nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    // Left-over bits that are not zero make a non-canonical last symbol.
    return base::fail("invalid base64 padding");
  }
  out.resize(len);
  return out;
}

Result<base::SecretBytes> decrypt_secret(std::string_view text, SecretPurpose purpose, DataProtection& dp) {
  // Trimming has to come first, as the strict decoder refuses white space.
  auto decoded = QUILLET_TRY(base64_decode(base::trim_unicode_white_space(text)));
  auto plain = dpapi_protect(decoded, purpose_label(purpose), false, dp);
  // The result isn't examined before this, so the decoded bytes are wiped whether or not opening
  // succeeded.
  base::wipe(decoded.data(), decoded.size());
  return plain;
}

Result<std::string> protect_to_text(ByteView secret, SecretPurpose purpose, DataProtection& dp) {
  auto blob = QUILLET_TRY(dpapi_protect(secret, purpose_label(purpose), true, dp));
  return base64_encode(blob.span());
}

}  // namespace quillet::secrets
