// The property every message decoder must keep: a message it accepts encodes
// to bytes that decode again to a message with the same encoding. An error
// must describe itself.
#pragma once

#include <variant>

#include "fuzz/fuzz.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::fuzz {

// Decoders read quickly first and decode exactly only where the quick read
// refuses; so wherever the quick read accepts, the exact decoder must accept
// too, ending at the same place with the same value.
template <class T>
void check_quick_read(std::span<const std::uint8_t> input) {
  proto::Reader quick(input);
  T value = proto::detail::fresh_value<T>();
  if (!proto::WireCodec<T>::read(quick, value)) return;
  proto::Reader exact(input);
  auto v = [&] {
    if constexpr (proto::RecordType<T> || proto::EnumType<T>) {
      return proto::detail::decode_described<T>(exact);
    } else {
      return proto::WireCodec<T>::decode(exact);
    }
  }();
  if (!v) fail("the quick read accepts what the exact decoder refuses");
  if (quick.position() != exact.position()) fail("the quick read ends elsewhere than the exact decoder");
  if (proto::encode_to_bytes(value) != proto::encode_to_bytes(*v))
    fail("the quick read gives another value than the exact decoder");
}

template <class T, class DecodeFn>
void check_message(std::span<const std::uint8_t> input, DecodeFn&& decode) {
  check_quick_read<T>(input);
  auto v = decode(input);
  if (!v) {
    (void)v.error().text();
    return;
  }
  const T* msg = std::get_if<T>(&*v);
  if (!msg) return;  // a message of a newer peer, skipped
  const Bytes once = proto::encode_to_bytes(*msg);
  auto again = decode(std::span<const std::uint8_t>(once));
  if (!again || !std::holds_alternative<T>(*again)) fail("an accepted message does not decode once encoded");
  if (proto::encode_to_bytes(std::get<T>(*again)) != once) fail("an accepted message changes on a second round");
}

// The same for a value that is not a top-level message.
template <class T>
void check_value(std::span<const std::uint8_t> input) {
  check_quick_read<T>(input);
  auto v = proto::decode<T>(input);
  if (!v) {
    (void)v.error().text();
    return;
  }
  const Bytes once = proto::encode_to_bytes(*v);
  auto again = proto::decode<T>(std::span<const std::uint8_t>(once));
  if (!again) fail("an accepted value does not decode once encoded");
  if (proto::encode_to_bytes(*again) != once) fail("an accepted value changes on a second round");
}

}  // namespace quillet::fuzz
