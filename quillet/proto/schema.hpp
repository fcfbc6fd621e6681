// Declarative descriptions of wire types, from which writer and reader follow.
//
// A record is described once by specialising `Record<T>` with its name (for
// error texts) and a tuple of fields in field-number order:
//
//   template <> struct Record<StreamView> {
//     static constexpr std::string_view name = "StreamView";
//     static constexpr auto fields = std::tuple{
//         req("display", &StreamView::display),
//         keep_default("max_short", &StreamView::max_short)};
//   };
//
// Presence of a field:
//   req           required; its absence is a MissingValue error
//   opt           a std::optional member: null when absent in the middle,
//                 left out when absent at the end
//   omit_default  a plain member written only when it differs from its
//                 default (false, 0); read as the default when missing or null
//   keep_default  like omit_default, but always written
// A field may name its own codec (`req<U8List>(...)`) where the member's type
// alone does not say how it travels.
//
// Records set `as_map = true` to travel as a map keyed by field number, and
// `direct = true` for an enum variant whose single field stands directly as
// the enum's second element.
//
// A sum type `T` holds `std::variant<...> value` and specialises `Enum<T>`
// with its name, the wire number of each alternative (in variant order) and
// whether it is skippable. Each alternative is a record named
// "Type::Variant". A number-coded open enum is an `enum class` with a fixed
// underlying type, so any number it does not name survives a round trip, and
// specialises `OpenEnum<E>` with the names it knows.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/base/secret.hpp"
#include "quillet/proto/cbor.hpp"

namespace quillet::proto {

template <class T>
struct Record;
template <class T>
struct Enum;
template <class T>
struct OpenEnum;
template <class T>
struct WireCodec;

template <class T>
concept RecordType = requires { Record<T>::fields; };
template <class T>
concept EnumType = requires { Enum<T>::numbers; };
template <class T>
concept OpenEnumType = std::is_enum_v<T> && requires { OpenEnum<T>::names; };

enum class Presence : std::uint8_t { required, optional, omit_default, keep_default };

template <class Owner, class Member, class FieldCodec>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  using codec = FieldCodec;
  std::string_view name;
  Member Owner::*member;
  Presence presence;
  // Shown as "[redacted]" in text forms.
  bool secret = false;

  [[nodiscard]] constexpr Field redacted() const {
    Field f = *this;
    f.secret = true;
    return f;
  }
};

template <class Override, class Member>
using codec_for = std::conditional_t<std::is_void_v<Override>, WireCodec<Member>, Override>;

template <class Cd = void, class C, class M>
constexpr auto req(std::string_view name, M C::*m) {
  return Field<C, M, codec_for<Cd, M>>{name, m, Presence::required};
}
template <class Cd = void, class C, class V>
constexpr auto opt(std::string_view name, std::optional<V> C::*m) {
  return Field<C, std::optional<V>, codec_for<Cd, V>>{name, m, Presence::optional};
}
template <class Cd = void, class C, class M>
constexpr auto omit_default(std::string_view name, M C::*m) {
  return Field<C, M, codec_for<Cd, M>>{name, m, Presence::omit_default};
}
template <class Cd = void, class C, class M>
constexpr auto keep_default(std::string_view name, M C::*m) {
  return Field<C, M, codec_for<Cd, M>>{name, m, Presence::keep_default};
}

namespace detail {

template <class T>
constexpr bool as_map() {
  if constexpr (requires { Record<T>::as_map; }) return Record<T>::as_map;
  return false;
}
template <class T>
constexpr bool direct() {
  if constexpr (requires { Record<T>::direct; }) return Record<T>::direct;
  return false;
}
template <class T>
constexpr bool skippable() {
  if constexpr (requires { Enum<T>::skippable; }) return Enum<T>::skippable;
  return false;
}
template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class F, class T>
bool present(const F& f, const T& v) {
  const auto& m = v.*(f.member);
  switch (f.presence) {
    case Presence::optional:
      if constexpr (is_optional_v<typename F::member_type>) return m.has_value();
      return true;
    case Presence::omit_default: return !(m == typename F::member_type{});
    default: return true;
  }
}

template <class F, class T>
void encode_field(Writer& w, const F& f, const T& v) {
  const auto& m = v.*(f.member);
  if constexpr (is_optional_v<typename F::member_type>) {
    F::codec::encode(w, *m);
  } else {
    F::codec::encode(w, m);
  }
}

template <class T>
void encode_record(Writer& w, const T& v) {
  constexpr auto& fields = Record<T>::fields;
  std::size_t last = 0;
  std::size_t count = 0;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((++i, present(f, v) ? (last = i, ++count) : 0), ...);
      },
      fields);
  if constexpr (as_map<T>()) {
    w.map(count);
    std::apply(
        [&](const auto&... f) {
          std::uint64_t key = 0;
          ((present(f, v) ? (w.u64(key), encode_field(w, f, v)) : void(), ++key), ...);
        },
        fields);
  } else {
    w.array(last);
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((i < last ? (present(f, v) ? encode_field(w, f, v) : w.null()) : void(), ++i), ...);
        },
        fields);
  }
}

// Reads one field's value into `out`. Optional fields absorb null and an
// unknown variant of a newer peer; a skippable enum absorbs its own unknown
// variants.
template <class F, class T>
Decoded<void> decode_field(Reader& r, const F& f, T& out) {
  using M = typename F::member_type;
  using Cd = typename F::codec;
  auto& m = out.*(f.member);
  if (f.presence == Presence::required) {
    auto v = Cd::decode(r);
    if (!v) return std::unexpected(std::move(v).error());
    m = M(std::move(*v));
    return {};
  }
  if (r.next_is_null_or_undefined()) {
    (void)r.null();
    m = M{};
    return {};
  }
  const std::size_t start = r.position();
  if constexpr (requires { Cd::decode_optional(r); }) {
    auto v = Cd::decode_optional(r);
    if (v) {
      if (*v) {
        m = M(std::move(**v));
      } else {
        m = M{};
      }
      return {};
    }
    if (v.error().kind != DecodeError::Kind::UnknownVariant) return std::unexpected(std::move(v).error());
  } else {
    auto v = Cd::decode(r);
    if (v) {
      m = M(std::move(*v));
      return {};
    }
    if (v.error().kind != DecodeError::Kind::UnknownVariant) return std::unexpected(std::move(v).error());
  }
  // A value of a newer peer that this version cannot read: the field is absent.
  r.set_position(start);
  if (auto s = r.skip(); !s) return s;
  m = M{};
  return {};
}

template <class T, std::size_t... Is>
Decoded<void> decode_field_at(Reader& r, std::size_t index, T& out, std::index_sequence<Is...>) {
  constexpr auto& fields = Record<T>::fields;
  Decoded<void> result;
  (void)((index == Is ? (result = decode_field(r, std::get<Is>(fields), out), true) : false) || ...);
  return result;
}

template <class T>
Decoded<void> check_missing(std::uint64_t seen, std::size_t start, const T&) {
  constexpr auto& fields = Record<T>::fields;
  std::optional<DecodeError> missing;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((!missing && f.presence == Presence::required && !(seen & (std::uint64_t{1} << i))
              ? (void)(missing = DecodeError::missing_value(
                           i, fmt::format("{}::{}", Record<T>::name, f.name), start))
              : void(),
          ++i),
         ...);
      },
      fields);
  if (missing) return std::unexpected(std::move(*missing));
  return {};
}

// Walks the elements (or entries) of a definite or indefinite container,
// calling `each` for each one.
template <class Each>
Decoded<void> for_each_element(Reader& r, std::optional<std::uint64_t> count, Each&& each) {
  for (std::uint64_t i = 0;; ++i) {
    if (count) {
      if (i >= *count) return {};
    } else {
      if (r.at_end()) return std::unexpected(DecodeError::end_of_input(r.position()));
      if (r.next_is_break()) {
        r.consume_break();
        return {};
      }
    }
    if (auto e = each(i); !e) return e;
  }
}

template <class T>
Decoded<T> decode_record(Reader& r) {
  constexpr std::size_t n = field_count<T>();
  static_assert(n <= 64, "a record has at most 64 fields");
  const std::size_t start = r.position();
  T out{};
  std::uint64_t seen = 0;
  auto read_field = [&](std::uint64_t index) -> Decoded<void> {
    if (index >= n) return r.skip();
    if (auto e = decode_field_at(r, index, out, std::make_index_sequence<n>{}); !e) return e;
    seen |= std::uint64_t{1} << index;
    return {};
  };
  if constexpr (as_map<T>()) {
    auto count = r.map();
    if (!count) return std::unexpected(std::move(count).error());
    auto e = for_each_element(r, *count, [&](std::uint64_t) -> Decoded<void> {
      auto key = r.u64();
      if (!key) return std::unexpected(std::move(key).error());
      return read_field(*key);
    });
    if (!e) return std::unexpected(std::move(e).error());
  } else {
    auto count = r.array();
    if (!count) return std::unexpected(std::move(count).error());
    auto e = for_each_element(r, *count, read_field);
    if (!e) return std::unexpected(std::move(e).error());
  }
  if (auto e = check_missing(seen, start, out); !e) return std::unexpected(std::move(e).error());
  return out;
}

template <class T>
void encode_alternative(Writer& w, const T& v) {
  if constexpr (field_count<T>() == 0) {
    w.array(0);
  } else if constexpr (direct<T>()) {
    encode_field(w, std::get<0>(Record<T>::fields), v);
  } else {
    encode_record(w, v);
  }
}

template <class T>
Decoded<T> decode_alternative(Reader& r) {
  if constexpr (field_count<T>() == 0) {
    // Whatever a newer peer put there, this version has nothing to read.
    if (auto s = r.skip(); !s) return std::unexpected(std::move(s).error());
    return T{};
  } else if constexpr (direct<T>()) {
    T out{};
    if (auto e = decode_field(r, std::get<0>(Record<T>::fields), out); !e)
      return std::unexpected(std::move(e).error());
    return out;
  } else {
    return decode_record<T>(r);
  }
}

template <class T>
using variant_of = decltype(std::declval<T&>().value);

template <class T, std::size_t... Is>
Decoded<T> decode_variant_at(Reader& r, std::size_t index, std::index_sequence<Is...>) {
  Decoded<T> result = std::unexpected(DecodeError{});
  (void)((index == Is
              ? (result = map_decoded(
                     decode_alternative<std::variant_alternative_t<Is, variant_of<T>>>(r),
                     [](auto&& alt) { return T{std::move(alt)}; }),
                 true)
              : false) ||
         ...);
  return result;
}

template <class T>
Decoded<T> decode_enum(Reader& r) {
  constexpr auto& numbers = Enum<T>::numbers;
  static_assert(numbers.size() == std::variant_size_v<variant_of<T>>);
  const std::size_t start = r.position();
  auto count = r.array();
  if (!count && count.error().kind == DecodeError::Kind::EndOfInput)
    return std::unexpected(std::move(count).error());
  if (!count || !*count || **count != 2)
    return std::unexpected(DecodeError::with_message(start, "expected enum (2-element array)"));
  const std::size_t number_at = r.position();
  auto number = r.integer();
  if (!number) return std::unexpected(std::move(number).error());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (WideInt(numbers[i]) == *number)
      return decode_variant_at<T>(r, i, std::make_index_sequence<numbers.size()>{});
  }
  return std::unexpected(DecodeError::unknown_variant(*number, number_at));
}

template <class T>
void encode_enum(Writer& w, const T& v) {
  w.array(2);
  w.u64(Enum<T>::numbers[v.value.index()]);
  std::visit([&](const auto& alt) { encode_alternative(w, alt); }, v.value);
}

// ---- the quick path ----
//
// A described value is first read by the functions below, straight into the
// value and without building an error: they only say whether they could.
// Where they could not, the caller decodes again from the same position with
// the exact decoders above, which say why (or skip what a newer peer sent).
// So a quick read that succeeds must end where the exact decoder would, with
// the same value; it accepts a subset of what that accepts and refuses the
// rest (indefinite lengths, unknown variants, repeated map keys). A target
// starts as the exact decoders' values do: default-built.

// A default-built value. An enum is built from a default first alternative:
// g++ decides once, while the enum's struct is still incomplete, that an
// alternative with member defaults cannot be default-built, and its variant
// then has no default constructor.
template <class T>
T fresh_value() {
  if constexpr (EnumType<T>) {
    using First = std::variant_alternative_t<0, variant_of<T>>;
    return T{variant_of<T>(std::in_place_index<0>, First{})};
  } else {
    return T{};
  }
}

template <class Cd, class M>
bool read_value(Reader& r, M& m) {
  if constexpr (requires { Cd::read(r, m); }) {
    return Cd::read(r, m);
  } else {
    auto v = Cd::decode(r);
    if (!v) return false;
    m = M(std::move(*v));
    return true;
  }
}

template <class F, class T>
bool read_field(Reader& r, const F& f, T& out) {
  using M = typename F::member_type;
  using Cd = typename F::codec;
  auto& m = out.*(f.member);
  if (f.presence != Presence::required && r.read_null()) {
    m = M{};
    return true;
  }
  if constexpr (is_optional_v<M>) {
    return read_value<Cd>(r, m.emplace(fresh_value<typename M::value_type>()));
  } else {
    // The owner may give a record member a default of its own; the fields the
    // input leaves out take the record type's defaults, as in the exact decoder.
    if constexpr (RecordType<M>) m = M{};
    return read_value<Cd>(r, m);
  }
}

// The fields that must be present, one bit per field number.
template <class T>
constexpr std::uint64_t required_fields() {
  std::uint64_t mask = 0;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((mask |= f.presence == Presence::required ? std::uint64_t{1} << i : 0, ++i), ...);
      },
      Record<T>::fields);
  return mask;
}

template <class T, std::size_t... Is>
bool read_fields_in_order(Reader& r, std::uint64_t count, T& out, std::index_sequence<Is...>) {
  constexpr auto& fields = Record<T>::fields;
  return ((Is >= count || read_field(r, std::get<Is>(fields), out)) && ...);
}

template <class T, std::size_t... Is>
bool read_field_at(Reader& r, std::uint64_t index, T& out, std::index_sequence<Is...>) {
  constexpr auto& fields = Record<T>::fields;
  bool ok = false;
  (void)((index == Is ? (ok = read_field(r, std::get<Is>(fields), out), true) : false) || ...);
  return ok;
}

template <class T>
bool read_record(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>();
  constexpr std::uint64_t required = required_fields<T>();
  std::uint64_t count = 0;
  if constexpr (as_map<T>()) {
    if (!r.read_count(5, count)) return false;
    std::uint64_t seen = 0;
    // Each entry takes bytes, so a count beyond the input ends at its end.
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t key = 0;
      if (!r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), key)) return false;
      if (key >= n) {
        if (!r.skip()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << key;
      if ((seen & bit) != 0) return false;
      if (!read_field_at(r, key, out, std::make_index_sequence<n>{})) return false;
      seen |= bit;
    }
    return (seen & required) == required;
  } else {
    if (!r.read_count(4, count)) return false;
    // The last required field must be among the elements.
    constexpr std::uint64_t least = std::bit_width(required);
    if constexpr (least > 0) {
      if (count < least) return false;
    }
    if (!read_fields_in_order(r, count, out, std::make_index_sequence<n>{})) return false;
    // Fields of a newer version.
    for (std::uint64_t i = n; i < count; ++i)
      if (!r.skip()) return false;
    return true;
  }
}

template <class T>
bool read_alternative(Reader& r, T& out) {
  if constexpr (field_count<T>() == 0) {
    return r.skip().has_value();
  } else if constexpr (direct<T>()) {
    return read_field(r, std::get<0>(Record<T>::fields), out);
  } else {
    return read_record(r, out);
  }
}

template <class T, std::size_t... Is>
bool read_variant_at(Reader& r, std::size_t index, T& out, std::index_sequence<Is...>) {
  bool ok = false;
  (void)((index == Is ? (ok = read_alternative(
                             r, out.value.template emplace<Is>(
                                    std::variant_alternative_t<Is, variant_of<T>>{})),
                         true)
                      : false) ||
         ...);
  return ok;
}

template <class T>
bool read_enum(Reader& r, T& out) {
  constexpr auto& numbers = Enum<T>::numbers;
  std::uint64_t count = 0;
  std::uint64_t number = 0;
  if (!r.read_count(4, count) || count != 2 ||
      !r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), number))
    return false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] == number)
      return read_variant_at(r, i, out, std::make_index_sequence<numbers.size()>{});
  }
  return false;
}

template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
bool read_scalar(Reader& r, U& out) {
  std::uint64_t v = 0;
  if (!r.read_unsigned(std::numeric_limits<U>::max(), v)) return false;
  out = static_cast<U>(v);
  return true;
}
template <std::signed_integral I>
bool read_scalar(Reader& r, I& out) {
  std::int64_t v = 0;
  if (!r.read_signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), v)) return false;
  out = static_cast<I>(v);
  return true;
}
inline bool read_scalar(Reader& r, bool& out) { return r.read_bool(out); }
inline bool read_scalar(Reader& r, float& out) { return r.read_f32(out); }

// A byte string of exactly `out.size()` bytes.
inline bool read_fixed_bytes(Reader& r, std::span<std::uint8_t> out) {
  ByteView b;
  if (!r.read_bytes(b) || b.size() != out.size()) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

}  // namespace detail

// ---- codecs of the field types ----
//
// Each has `encode`, the exact `decode` and the quick `read` (see above).

#define QUILLET_PROTO_SCALAR_CODEC(Type, write, exact)                                      \
  template <>                                                                              \
  struct WireCodec<Type> {                                                                 \
    static void encode(Writer& w, Type v) { w.write(v); }                                  \
    [[nodiscard]] static Decoded<Type> decode(Reader& r) { return r.exact(); }             \
    [[nodiscard]] static bool read(Reader& r, Type& out) { return detail::read_scalar(r, out); } \
  };
QUILLET_PROTO_SCALAR_CODEC(std::uint8_t, u64, u8)
QUILLET_PROTO_SCALAR_CODEC(std::uint16_t, u64, u16)
QUILLET_PROTO_SCALAR_CODEC(std::uint32_t, u64, u32)
QUILLET_PROTO_SCALAR_CODEC(std::uint64_t, u64, u64)
QUILLET_PROTO_SCALAR_CODEC(std::int16_t, i64, i16)
QUILLET_PROTO_SCALAR_CODEC(std::int32_t, i64, i32)
QUILLET_PROTO_SCALAR_CODEC(std::int64_t, i64, i64)
QUILLET_PROTO_SCALAR_CODEC(bool, boolean, boolean)
QUILLET_PROTO_SCALAR_CODEC(float, f32, f32)
#undef QUILLET_PROTO_SCALAR_CODEC

template <>
struct WireCodec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.text(v); }
  [[nodiscard]] static Decoded<std::string> decode(Reader& r) {
    return map_decoded(r.text(), [](std::string_view s) { return std::string(s); });
  }
  [[nodiscard]] static bool read(Reader& r, std::string& out) {
    std::string_view s;
    if (!r.read_text(s)) return false;
    out.assign(s);
    return true;
  }
};

// A byte string.
template <>
struct WireCodec<Bytes> {
  static void encode(Writer& w, const Bytes& v) { w.bytes(v); }
  [[nodiscard]] static Decoded<Bytes> decode(Reader& r) {
    return map_decoded(r.bytes(), [](ByteView b) { return Bytes(b.begin(), b.end()); });
  }
  [[nodiscard]] static bool read(Reader& r, Bytes& out) {
    ByteView b;
    if (!r.read_bytes(b)) return false;
    out.assign(b.begin(), b.end());
    return true;
  }
};

// A byte string of exactly N bytes (addresses, secrets, keys, fingerprints).
template <std::size_t N>
struct WireCodec<std::array<std::uint8_t, N>> {
  static void encode(Writer& w, const std::array<std::uint8_t, N>& v) { w.bytes(v); }
  [[nodiscard]] static Decoded<std::array<std::uint8_t, N>> decode(Reader& r) {
    const std::size_t start = r.position();
    auto b = r.bytes();
    if (!b) return std::unexpected(std::move(b).error());
    if (b->size() != N)
      return std::unexpected(DecodeError::with_message(
          start, "byte slice length does not match expected array length"));
    std::array<std::uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  [[nodiscard]] static bool read(Reader& r, std::array<std::uint8_t, N>& out) {
    return detail::read_fixed_bytes(r, out);
  }
};

// Secret material of a fixed size, wiped when the value is dropped.
template <std::size_t N>
struct WireCodec<base::SecretArray<N>> {
  static void encode(Writer& w, const base::SecretArray<N>& v) { w.bytes(v.span()); }
  [[nodiscard]] static Decoded<base::SecretArray<N>> decode(Reader& r) {
    auto a = WireCodec<std::array<std::uint8_t, N>>::decode(r);
    if (!a) return std::unexpected(std::move(a).error());
    base::SecretArray<N> out{std::span<const std::uint8_t, N>(*a)};
    base::wipe(a->data(), N);
    return out;
  }
  // Straight into the value: no copy of the secret is left behind.
  [[nodiscard]] static bool read(Reader& r, base::SecretArray<N>& out) {
    return detail::read_fixed_bytes(r, out.span());
  }
};

// An array of any element type; elements of a skippable enum that this
// version does not know are left out.
template <class T>
struct WireCodec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const T& e : v) WireCodec<T>::encode(w, e);
  }
  [[nodiscard]] static Decoded<std::vector<T>> decode(Reader& r) {
    auto count = r.array();
    if (!count) return std::unexpected(std::move(count).error());
    std::vector<T> out;
    // Every element takes at least one byte: never reserve beyond the input.
    if (*count) out.reserve(std::min<std::uint64_t>(**count, r.remaining()));
    auto e = detail::for_each_element(r, *count, [&](std::uint64_t) -> Decoded<void> {
      if constexpr (detail::skippable<T>()) {
        auto v = decode_skippable<T>(r, WireCodec<T>::decode);
        if (!v) return std::unexpected(std::move(v).error());
        if (*v) out.push_back(std::move(**v));
      } else {
        auto v = WireCodec<T>::decode(r);
        if (!v) return std::unexpected(std::move(v).error());
        out.push_back(std::move(*v));
      }
      return {};
    });
    if (!e) return std::unexpected(std::move(e).error());
    return out;
  }
  // Elements of unknown variants are left to the exact decoder.
  [[nodiscard]] static bool read(Reader& r, std::vector<T>& out) {
    std::uint64_t count = 0;
    if (!r.read_count(4, count)) return false;
    out.clear();
    out.reserve(std::min<std::uint64_t>(count, r.remaining()));
    for (std::uint64_t i = 0; i < count; ++i)
      if (!detail::read_value<WireCodec<T>>(r, out.emplace_back(detail::fresh_value<T>()))) return false;
    return true;
  }
};

// An array of 8-bit unsigned numbers (not a byte string).
struct U8List {
  static void encode(Writer& w, const std::vector<std::uint8_t>& v) {
    w.array(v.size());
    for (std::uint8_t e : v) w.u64(e);
  }
  [[nodiscard]] static Decoded<std::vector<std::uint8_t>> decode(Reader& r) {
    auto count = r.array();
    if (!count) return std::unexpected(std::move(count).error());
    std::vector<std::uint8_t> out;
    if (*count) out.reserve(std::min<std::uint64_t>(**count, r.remaining()));
    auto e = detail::for_each_element(r, *count, [&](std::uint64_t) -> Decoded<void> {
      auto v = r.u8();
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(*v);
      return {};
    });
    if (!e) return std::unexpected(std::move(e).error());
    return out;
  }
  [[nodiscard]] static bool read(Reader& r, std::vector<std::uint8_t>& out) {
    std::uint64_t count = 0;
    if (!r.read_count(4, count)) return false;
    out.clear();
    out.reserve(std::min<std::uint64_t>(count, r.remaining()));
    for (std::uint64_t i = 0; i < count; ++i)
      if (!detail::read_scalar(r, out.emplace_back())) return false;
    return true;
  }
};

// Records and enums are read and written through these three functions (the
// exact decoder, the quick reader), which a message header declares `extern`
// (QUILLET_PROTO_EXTERN_CODEC) so that one library file generates the code of
// each described type.
namespace detail {
template <class T>
void encode_described(Writer& w, const T& v) {
  if constexpr (EnumType<T>) {
    encode_enum(w, v);
  } else {
    encode_record(w, v);
  }
}
template <class T>
Decoded<T> decode_described(Reader& r) {
  if constexpr (EnumType<T>) {
    return decode_enum<T>(r);
  } else {
    return decode_record<T>(r);
  }
}
template <class T>
bool read_described(Reader& r, T& out) {
  if constexpr (EnumType<T>) {
    return read_enum(r, out);
  } else {
    return read_record(r, out);
  }
}
// The quick read; where it fails, the exact decoder from the same position.
template <class T>
Decoded<T> decode_quick_or_exact(Reader& r) {
  const std::size_t start = r.position();
  Decoded<T> out(std::in_place, fresh_value<T>());
  if (read_described(r, *out)) return out;
  r.set_position(start);
  out = decode_described<T>(r);
  return out;
}
}  // namespace detail

template <RecordType T>
struct WireCodec<T> {
  static void encode(Writer& w, const T& v) { detail::encode_described(w, v); }
  [[nodiscard]] static Decoded<T> decode(Reader& r) { return detail::decode_quick_or_exact<T>(r); }
  [[nodiscard]] static bool read(Reader& r, T& out) { return detail::read_described(r, out); }
};

template <EnumType T>
struct WireCodec<T> {
  static void encode(Writer& w, const T& v) { detail::encode_described(w, v); }
  [[nodiscard]] static Decoded<T> decode(Reader& r) { return detail::decode_quick_or_exact<T>(r); }
  [[nodiscard]] static bool read(Reader& r, T& out) { return detail::read_described(r, out); }
  // Null reads as nothing; so does an element of an unknown variant of a
  // skippable enum.
  [[nodiscard]] static Decoded<std::optional<T>> decode_optional(Reader& r)
    requires(detail::skippable<T>())
  {
    if (r.next_is_null_or_undefined()) {
      (void)r.null();
      return std::optional<T>();
    }
    return decode_skippable<T>(r, WireCodec<T>::decode);
  }
};

// Declares in a header, and defines in one library file, the codec of a
// described type.
#define QUILLET_PROTO_EXTERN_CODEC(T)                                                        \
  extern template void detail::encode_described<T>(Writer&, const T&);                      \
  extern template Decoded<T> detail::decode_described<T>(Reader&);                          \
  extern template bool detail::read_described<T>(Reader&, T&);
#define QUILLET_PROTO_CODEC_INSTANCE(T)                                                      \
  template void detail::encode_described<T>(Writer&, const T&);                             \
  template Decoded<T> detail::decode_described<T>(Reader&);                                 \
  template bool detail::read_described<T>(Reader&, T&);

template <OpenEnumType E>
struct WireCodec<E> {
  using underlying = std::underlying_type_t<E>;
  static void encode(Writer& w, E v) { w.u64(static_cast<underlying>(v)); }
  [[nodiscard]] static Decoded<E> decode(Reader& r) {
    return map_decoded(r.u32(), [](std::uint32_t v) { return static_cast<E>(v); });
  }
  [[nodiscard]] static bool read(Reader& r, E& out) {
    std::uint32_t v = 0;
    if (!detail::read_scalar(r, v)) return false;
    out = static_cast<E>(v);
    return true;
  }
};

// ---- entry points ----

template <class T>
void encode(Writer& w, const T& v) {
  WireCodec<T>::encode(w, v);
}
template <class T>
void encode(Bytes& out, const T& v) {
  Writer w(out);
  WireCodec<T>::encode(w, v);
}
template <class T>
[[nodiscard]] Bytes encode_to_bytes(const T& v) {
  Bytes out;
  encode(out, v);
  return out;
}
template <class T>
[[nodiscard]] Decoded<T> decode(Reader& r) {
  return WireCodec<T>::decode(r);
}
template <class T>
[[nodiscard]] Decoded<T> decode(ByteView bytes) {
  Reader r(bytes);
  return WireCodec<T>::decode(r);
}

// The name an open enum gives a number, none for a number it does not know.
template <OpenEnumType E>
[[nodiscard]] constexpr std::optional<std::string_view> known_name(E v) {
  for (const auto& [value, name] : OpenEnum<E>::names)
    if (value == v) return name;
  return std::nullopt;
}
// "H264", or "Unknown(7)" for a number this version does not know.
template <OpenEnumType E>
[[nodiscard]] std::string open_enum_text(E v) {
  if (auto n = known_name(v)) return std::string(*n);
  return fmt::format("Unknown({})", static_cast<std::uint64_t>(static_cast<std::underlying_type_t<E>>(v)));
}

// ---- receiving top-level messages ----

// A whole message of a variant from a newer peer, skipped by its loop.
struct Skipped {
  std::optional<std::int64_t> variant;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

template <class T>
using Received = std::variant<T, Skipped>;

// Decodes one frame body of a top-level enum: the message, a skip (a variant
// this version does not know), or the error, already passed through
// `map_unknown_variant_error`.
template <EnumType T>
[[nodiscard]] Decoded<Received<T>> decode_message(ByteView body) {
  // One value, built in place: a message is neither moved nor copied.
  Decoded<Received<T>> result(std::in_place, std::in_place_index<0>, detail::fresh_value<T>());
  Reader r(body);
  if (WireCodec<T>::read(r, std::get<0>(*result))) return result;
  r.set_position(0);
  auto v = detail::decode_described<T>(r);
  if (v) {
    std::get<0>(*result) = std::move(*v);
    return result;
  }
  DecodeError& e = v.error();
  if (e.kind == DecodeError::Kind::UnknownVariant && e.position.has_value() &&
      e.position == variant_index_position(body)) {
    *result = Skipped{read_top_level_variant(body)};
  } else {
    result = std::unexpected(map_unknown_variant_error(std::move(e)));
  }
  return result;
}

}  // namespace quillet::proto
