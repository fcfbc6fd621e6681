// The asset table that embed_assets generates from the page build.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace quillet::shell::table {

struct Entry {
  std::string_view path;                  // "/index.html", "/assets/…"
  std::span<const unsigned char> brotli;  // the content, compressed
};

// index.html, icon.png, icon.svg, the style sheet, then the scripts.
extern const std::array<Entry, 8> kEntries;
// 'sha256-…' of each script: microphone worklet, console worker, main script,
// sound worklet.
extern const std::array<std::string_view, 4> kScriptHashSources;
// PNGs of 32, 64, 128 and 256 pixels.
extern const std::array<std::span<const unsigned char>, 4> kWindowIcons;

}  // namespace quillet::shell::table
