// Text forms for logs, derived from the same descriptions as the codec:
// `Name { field: value, … }` for records and enum variants, `None` /
// `Some(…)` for optional values, quoted texts, byte strings as lists of
// numbers, open enums by name or as `Unknown(n)`, and "[redacted]" for
// secrets and for fields described as redacted.
#pragma once

#include <string>
#include <string_view>

#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// Types with a text form of their own (addresses) specialise this.
template <class T>
struct TextForm;

template <class T>
void append_text(std::string& out, const T& v);

namespace detail {

inline std::string_view short_name(std::string_view full) {
  const auto at = full.rfind("::");
  return at == std::string_view::npos ? full : full.substr(at + 2);
}

void append_quoted(std::string& out, std::string_view s);
void append_byte_list(std::string& out, ByteView b);

template <class T>
void append_fields(std::string& out, std::string_view name, const T& v) {
  out += name;
  if constexpr (field_count<T>() == 0) {
    return;
  } else if constexpr (direct<T>()) {
    out += '(';
    append_text(out, v.*(std::get<0>(Record<T>::fields).member));
    out += ')';
  } else {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
            f.secret ? void(out += "[redacted]") : append_text(out, v.*(f.member))),
           ...);
        },
        Record<T>::fields);
    out += " }";
  }
}

template <class T>
inline constexpr bool is_secret_array_v = false;
template <std::size_t N>
inline constexpr bool is_secret_array_v<base::SecretArray<N>> = true;
template <class T>
inline constexpr bool is_std_array_v = false;
template <std::size_t N>
inline constexpr bool is_std_array_v<std::array<std::uint8_t, N>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

}  // namespace detail

template <class T>
void append_text(std::string& out, const T& v) {
  if constexpr (requires { TextForm<T>::append(out, v); }) {
    TextForm<T>::append(out, v);
  } else if constexpr (detail::is_secret_array_v<T>) {
    out += "[redacted]";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::append_quoted(out, v);
  } else if constexpr (std::is_same_v<T, Bytes> || detail::is_std_array_v<T>) {
    detail::append_byte_list(out, v);
  } else if constexpr (detail::is_optional_v<T>) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_text(out, *v);
      out += ')';
    }
  } else if constexpr (detail::is_vector_v<T>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_text(out, v[i]);
    }
    out += ']';
  } else if constexpr (OpenEnumType<T>) {
    out += open_enum_text(v);
  } else if constexpr (EnumType<T>) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          detail::append_fields(out, detail::short_name(Record<A>::name), alt);
        },
        v.value);
  } else {
    static_assert(RecordType<T>, "no text form for this type");
    detail::append_fields(out, detail::short_name(Record<T>::name), v);
  }
}

template <class T>
[[nodiscard]] std::string to_text(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

}  // namespace quillet::proto
