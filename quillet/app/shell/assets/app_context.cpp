/*
 * Looks up the pages built into the program: a path is matched against the generated table, its
 * Brotli data is unpacked, and the media type and, for HTML, the content-security policy are
 * added. The policy is put together from the same script hashes that the constant context exposes.
 * Nothing is cached, so each lookup decompresses again and works only on constant data and its own
 * locals.
 */
#include "quillet/app/shell/assets/app_context.hpp"

#include <brotli/decode.h>

#include "quillet/app/shell/assets/asset_table.hpp"
#include "quillet/version.hpp"

namespace quillet::shell {
namespace {

constexpr AppContext kContext{
    .identity = {.product_name = "Quillet",
                 .version = kVersion,
                 .identifier = "app.quillet.client",
                 .description = "Quillet remote desktop client (controller and host in one program)",
                 .package_name = "quillet"},
    .frontend_dist = "../dist",
    .dev_url = "http://127.0.0.1:1420",
    .packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"},
    .script_hash_sources = table::kScriptHashSources,
};

// Compares the case as well, so a path ending in `.PNG` gets the octet-stream fallback.
std::string_view media_type_of(std::string_view path) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  for (const auto& k : kKinds) {
    if (path.ends_with(k.extension)) return k.type;
  }
  return "application/octet-stream";
}

base::Result<std::string> decompress(std::span<const unsigned char> packed) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return base::fail("out of memory");
  std::string out;
  const uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is offered at once, so a decoder that asks for more input has met a cut-off
  // stream; that ends the loop and fails below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output space offered, the decoder keeps its output and BrotliDecoderTakeOutput lends
    // it piece by piece. A piece is valid only until the next decoder call, so it is copied at
    // once.
    std::size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    std::size_t size = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
    while (BrotliDecoderHasMoreOutput(state)) {
      // `size` still holds the last piece's length, which limits this one; the loop fetches the
      // rest.
      chunk = BrotliDecoderTakeOutput(state, &size);
      out.append(reinterpret_cast<const char*>(chunk), size);
    }
  }
  // Read while the instance still exists; the text for it is looked up after the instance is gone.
  const auto code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream fail as well.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    if (r == BROTLI_DECODER_RESULT_ERROR) return base::fail("{}", BrotliDecoderErrorString(code));
    return base::fail("truncated data");
  }
  return out;
}

}  // namespace

const AppContext& app_context() { return kContext; }

std::string release_csp(std::span<const std::string_view> ipc_sources) {
  std::string scripts = "script-src 'self'";
  for (auto source : table::kScriptHashSources) {
    scripts += ' ';
    scripts += source;
  }
  std::string connect = "connect-src 'self'";
  for (auto source : ipc_sources) {
    connect += ' ';
    connect += source;
  }
  connect += " ws://127.0.0.1:*";
  const std::string_view directives[] = {
      "default-src 'self'", scripts, "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
      "font-src 'self' data:", "worker-src 'self' blob:", connect,
  };
  std::string policy;
  for (auto d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

base::Result<PageAsset> page_asset(std::string_view path) {
  // Rewritten before the lookup, so that the suffix checks below see `.html` for the root too.
  if (path == "/") path = "/index.html";
  for (const auto& entry : table::kEntries) {
    if (entry.path != path) continue;
    auto bytes = detail::unpack(path, entry.brotli);
    if (!bytes) return base::fail(std::move(bytes).error());
    PageAsset asset{.bytes = std::move(*bytes), .media_type = media_type_of(path), .csp = std::nullopt};
    if (path.ends_with(".html")) asset.csp = release_csp();
    return asset;
  }
  return base::fail(base::Error::typed(AssetNotFound{}, fmt::format("asset {}: not found", path)));
}

base::Result<std::string> detail::unpack(std::string_view path, std::span<const unsigned char> packed) {
  auto bytes = decompress(packed);
  if (!bytes) return base::fail("asset {}: {}", path, bytes.error().chain_text());
  return bytes;
}

std::span<const std::span<const unsigned char>> window_icon_pngs() { return table::kWindowIcons; }

}  // namespace quillet::shell
