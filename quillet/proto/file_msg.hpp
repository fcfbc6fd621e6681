// The clipboard-file messages both peers exchange. A skippable enum: a
// message of a variant this version does not know reads as nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/proto/codes.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// u32 on the wire; other numbers are kept.
enum class FileKind : std::uint32_t { File = 0, Dir = 1, Link = 2 };

// One component per element; receivers check each with is_valid_file_name.
using FilePath = std::vector<std::string>;

struct FileEntry {
  FilePath path;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // milliseconds since 1970-01-01 UTC
  std::optional<std::string> target;   // a symbolic link's target
  // Set on an item of a listing that can't be served: a folder that couldn't
  // be listed (nothing of what it holds is listed), a file that isn't a
  // regular one. A peer that doesn't know the field sees an empty folder,
  // an empty file.
  std::optional<FileError> error;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct FileMsg {
  struct Offer {
    std::uint32_t clip;
    std::vector<FileEntry> items;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Ready {
    std::uint32_t clip;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct List {
    std::uint32_t req;
    std::uint32_t clip;
    FilePath path;
    bool recursive;
    std::uint32_t cursor;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Listing {
    std::uint32_t req;
    std::vector<FileEntry> entries;
    std::optional<std::uint32_t> next;
    std::optional<FileError> error;
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  struct Fetch {
    std::uint32_t fetch;
    std::uint32_t clip;
    FilePath path;
    std::uint64_t offset;
    std::uint64_t size;
    std::optional<std::uint64_t> mtime;
    std::uint64_t until;
    friend bool operator==(const Fetch&, const Fetch&) = default;
  };
  struct Credit {
    std::uint32_t fetch;
    std::uint64_t until;
    friend bool operator==(const Credit&, const Credit&) = default;
  };
  struct Cancel {
    std::uint32_t fetch;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Failed {
    std::uint32_t fetch;
    FileError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Offer, Ready, List, Listing, Fetch, Credit, Cancel, Failed> value;
  friend bool operator==(const FileMsg&, const FileMsg&) = default;

  // Offer and Listing carry lists of entries and travel on the bulk lane.
  [[nodiscard]] bool on_bulk_lane() const {
    return std::holds_alternative<Offer>(value) || std::holds_alternative<Listing>(value);
  }
};

template <>
struct OpenEnum<FileKind> {
  static constexpr std::array<std::pair<FileKind, std::string_view>, 3> names{
      {{FileKind::File, "File"}, {FileKind::Dir, "Dir"}, {FileKind::Link, "Link"}}};
};

template <>
struct Record<FileEntry> {
  using T = FileEntry;
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields =
      std::tuple{req("path", &T::path), req("kind", &T::kind), req("size", &T::size),
                 opt("mtime", &T::mtime), opt("target", &T::target), opt("error", &T::error)};
};
template <>
struct Record<FileMsg::Offer> {
  using T = FileMsg::Offer;
  static constexpr std::string_view name = "FileMsg::Offer";
  static constexpr auto fields = std::tuple{req("clip", &T::clip), req("items", &T::items)};
};
template <>
struct Record<FileMsg::Ready> {
  using T = FileMsg::Ready;
  static constexpr std::string_view name = "FileMsg::Ready";
  static constexpr auto fields = std::tuple{req("clip", &T::clip)};
};
template <>
struct Record<FileMsg::List> {
  using T = FileMsg::List;
  static constexpr std::string_view name = "FileMsg::List";
  static constexpr auto fields =
      std::tuple{req("req", &T::req), req("clip", &T::clip), req("path", &T::path),
                 req("recursive", &T::recursive), req("cursor", &T::cursor)};
};
template <>
struct Record<FileMsg::Listing> {
  using T = FileMsg::Listing;
  static constexpr std::string_view name = "FileMsg::Listing";
  static constexpr auto fields = std::tuple{req("req", &T::req), req("entries", &T::entries),
                                            opt("next", &T::next), opt("error", &T::error)};
};
template <>
struct Record<FileMsg::Fetch> {
  using T = FileMsg::Fetch;
  static constexpr std::string_view name = "FileMsg::Fetch";
  static constexpr auto fields =
      std::tuple{req("fetch", &T::fetch), req("clip", &T::clip),   req("path", &T::path),
                 req("offset", &T::offset), req("size", &T::size), opt("mtime", &T::mtime),
                 req("until", &T::until)};
};
template <>
struct Record<FileMsg::Credit> {
  using T = FileMsg::Credit;
  static constexpr std::string_view name = "FileMsg::Credit";
  static constexpr auto fields = std::tuple{req("fetch", &T::fetch), req("until", &T::until)};
};
template <>
struct Record<FileMsg::Cancel> {
  using T = FileMsg::Cancel;
  static constexpr std::string_view name = "FileMsg::Cancel";
  static constexpr auto fields = std::tuple{req("fetch", &T::fetch)};
};
template <>
struct Record<FileMsg::Failed> {
  using T = FileMsg::Failed;
  static constexpr std::string_view name = "FileMsg::Failed";
  static constexpr auto fields = std::tuple{req("fetch", &T::fetch), req("error", &T::error)};
};
template <>
struct Enum<FileMsg> {
  static constexpr std::string_view name = "FileMsg";
  static constexpr std::array<std::uint32_t, 8> numbers{0, 1, 2, 3, 4, 5, 6, 7};
  static constexpr bool skippable = true;
};

// Generated once, in file_msg.cpp.
QUILLET_PROTO_EXTERN_CODEC(FileEntry)
QUILLET_PROTO_EXTERN_CODEC(FileMsg)

}  // namespace quillet::proto
