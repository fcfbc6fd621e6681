/*
 * Checks the page lookup, the release policy and the icons against the table that the build
 * generated, not a made-up one. A change in the page build, such as one more script, can therefore
 * fail these tests and call for new expected values.
 */
#include "quillet/app/shell/assets/app_context.hpp"

#include <gtest/gtest.h>

#include "quillet/app/shell/assets/asset_table.hpp"

namespace quillet::shell {
namespace {

TEST(PageAsset, RootIsTheShellPageUnderTheReleasePolicy) {
  auto root = page_asset("/");
  ASSERT_TRUE(root) << root.error().chain_text();
  auto index = page_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(root->bytes, index->bytes);
  EXPECT_EQ(root->media_type, "text/html; charset=utf-8");
  EXPECT_EQ(root->csp, release_csp());
  // Shows that the bytes really are the page, which two equal lookups alone would not.
  EXPECT_NE(root->bytes.find("<div id=\"root\"></div>"), std::string::npos);
}

// Other case, a trailing or doubled slash, dot segments and a query each miss, which shows that a
// path is compared as given and never normalised first.
TEST(PageAsset, OnlyExactPathsAreFound) {
  for (std::string_view path : {"/INDEX.HTML", "/index.html/", "/assets/../index.html", "", "/nope", "index.html",
                                "/icon.png?x", "//index.html"}) {
    auto r = page_asset(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().has<AssetNotFound>()) << path;
  }
}

TEST(PageAsset, EveryEntryHasItsMediaTypeAndNoPolicyUnlessHtml) {
  for (const auto& entry : table::kEntries) {
    auto asset = page_asset(entry.path);
    ASSERT_TRUE(asset) << entry.path;
    EXPECT_FALSE(asset->bytes.empty() && entry.path.ends_with(".css")) << entry.path;
    EXPECT_EQ(asset->csp.has_value(), entry.path.ends_with(".html")) << entry.path;
    // An entry with an extension not listed here is expected to be HTML, so a new kind of file
    // fails this test until it is added.
    std::string_view ext = entry.path.substr(entry.path.rfind('.'));
    std::string_view want = ext == ".js"    ? "text/javascript; charset=utf-8"
                            : ext == ".css" ? "text/css; charset=utf-8"
                            : ext == ".png" ? "image/png"
                            : ext == ".svg" ? "image/svg+xml"
                                            : "text/html; charset=utf-8";
    EXPECT_EQ(asset->media_type, want) << entry.path;
  }
}

TEST(PageAsset, ABrokenEntryNamesItsPath) {
  // Given straight to `unpack`, because the lookup only reaches the entries in the table.
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  auto r = detail::unpack("/assets/x.js", garbage);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain_text().starts_with("asset /assets/x.js: ")) << r.error().chain_text();
  EXPECT_FALSE(r.error().has<AssetNotFound>());
}

TEST(ReleaseCsp, SevenDirectivesWithTheScriptHashesInOrder) {
  const auto& h = app_context().script_hash_sources;
  ASSERT_EQ(h.size(), 4u);
  for (auto source : h) {
    // 53 is 8 characters of `'sha256-`, 44 of base64 for a 32-byte digest, whose last is `=`, and
    // the closing quote.
    EXPECT_TRUE(source.starts_with("'sha256-") && source.ends_with("='") && source.size() == 53) << source;
  }
  const std::string hashes = fmt::format("{} {} {} {}", h[0], h[1], h[2], h[3]);
  EXPECT_EQ(release_csp(),
            "default-src 'self'; script-src 'self' " + hashes +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                "worker-src 'self' blob:; connect-src 'self' ws://127.0.0.1:*");
  const std::string_view ipc[] = {"ipc:", "http://ipc.localhost"};
  EXPECT_TRUE(release_csp(ipc).ends_with("; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:*"));
}

TEST(AppContext, IdentityAndWindowIcons) {
  const auto& id = app_context().identity;
  EXPECT_EQ(id.product_name, "Quillet");
  // A literal, so it has to change together with `kVersion`.
  EXPECT_EQ(id.version, "0.4.1");
  EXPECT_EQ(id.identifier, "app.quillet.client");
  EXPECT_EQ(id.package_name, "quillet");

  auto icons = window_icon_pngs();
  ASSERT_EQ(icons.size(), 4u);
  const unsigned sizes[] = {32, 64, 128, 256};
  for (std::size_t i = 0; i < icons.size(); ++i) {
    // The PNG signature, then IHDR's big-endian width and height.
    ASSERT_GT(icons[i].size(), 24u);
    EXPECT_EQ(icons[i][1], 'P');
    // The 8-byte signature and the chunk's 4-byte length and 4-byte type put the width at 16 and
    // the height at 20; a side of 256 is stored as 00 00 01 00. The size check above keeps these
    // reads in range.
    auto be32 = [&](std::size_t at) {
      return unsigned(icons[i][at]) << 24 | unsigned(icons[i][at + 1]) << 16 | unsigned(icons[i][at + 2]) << 8 |
             unsigned(icons[i][at + 3]);
    };
    EXPECT_EQ(be32(16), sizes[i]);
    EXPECT_EQ(be32(20), sizes[i]);
  }
  auto page_icon = page_asset("/icon.png");
  ASSERT_TRUE(page_icon);
  // Compares the raw window icon with the page's copy after decompression.
  EXPECT_EQ(page_icon->bytes, std::string(icons[3].begin(), icons[3].end()));
}

}  // namespace
}  // namespace quillet::shell
