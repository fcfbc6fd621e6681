// sorvel-pack OUT.zip DIR…: packs the files below each DIR into one zip
// (deflated, names relative to their DIR with '/'), in name order so that
// the archive is the same on every build.
#include <minizip/zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sorvel-pack OUT.zip DIR...\n");
    return 2;
  }
  std::map<std::string, fs::path> files;  // entry name → file; a later DIR wins
  for (int i = 2; i < argc; ++i) {
    const fs::path root(argv[i]);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = e.path();
    }
  }
  zipFile zip = zipOpen64(argv[1], APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    std::fprintf(stderr, "sorvel-pack: can't create %s\n", argv[1]);
    return 1;
  }
  bool ok = true;
  for (const auto& [name, path] : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zip_fileinfo info{};
    info.tmz_date = {0, 0, 0, 1, 0, 2024};  // a fixed date: the same archive every build
    ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_BEST_COMPRESSION, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  if (!ok) std::fprintf(stderr, "sorvel-pack: can't write %s\n", argv[1]);
  return ok ? 0 : 1;
}
