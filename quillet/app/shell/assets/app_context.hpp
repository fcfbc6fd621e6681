// The program's application context: its identity, the content-security
// policy its pages run under, and the pages themselves, built into the
// program file at build time (a table that can't be made fails the build).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"

namespace quillet::shell {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  Identity identity;
  // What the page build was made from; the release program doesn't use them.
  std::string_view frontend_dist;
  std::string_view dev_url;
  std::array<std::string_view, 5> packaging_icons;
  // 'sha256-…' of each script in policy order: microphone worklet, console
  // worker, main script, sound worklet.
  std::span<const std::string_view> script_hash_sources;
};

[[nodiscard]] const AppContext& app_context();

// The release policy, its script-src with the scripts' hash sources and its
// connect-src with `ipc_sources` (none on this platform: the shell talks to
// its pages through their start-up object) and loopback WebSockets.
[[nodiscard]] std::string release_csp(std::span<const std::string_view> ipc_sources = {});

struct PageAsset {
  std::string bytes;                // decompressed
  std::string_view media_type;      // of the path's extension
  std::optional<std::string> csp;   // the release policy, for HTML
};

// Marks the error of a path that isn't in the table (an HTTP 404); any other
// error of `page_asset` is the table's own fault (an HTTP 500).
struct AssetNotFound {};

// The one lookup of the embedded pages. "/" is "/index.html"; every other
// path matches an entry exactly, case included.
[[nodiscard]] base::Result<PageAsset> page_asset(std::string_view path);

namespace detail {
// An entry's decompressed bytes; its error reads "asset {path}: {cause}".
[[nodiscard]] base::Result<std::string> unpack(std::string_view path, std::span<const unsigned char> packed);
}  // namespace detail

// The window icon as PNGs of 32, 64, 128 and 256 pixels; the last is
// /icon.png byte for byte.
[[nodiscard]] std::span<const std::span<const unsigned char>> window_icon_pngs();

}  // namespace quillet::shell
