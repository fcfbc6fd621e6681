// Writes the program's embedded pages to a folder, as the program serves
// them: every entry's decompressed bytes under its path, and the release
// policy in DIR/.policy. The browser tests serve that folder.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/app/shell/assets/asset_table.hpp"

namespace fs = std::filesystem;

namespace {
bool write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: asset_dump DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  for (const auto& entry : quillet::shell::table::kEntries) {
    auto asset = quillet::shell::page_asset(entry.path);
    if (!asset) {
      std::fprintf(stderr, "asset_dump: %s\n", asset.error().chain_text().c_str());
      return 1;
    }
    if (!write(dir / entry.path.substr(1), asset->bytes)) {
      std::fprintf(stderr, "asset_dump: can't write %s\n", std::string(entry.path).c_str());
      return 1;
    }
  }
  if (!write(dir / ".policy", quillet::shell::release_csp())) return 1;
  return 0;
}
