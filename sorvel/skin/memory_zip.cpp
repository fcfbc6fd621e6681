/*
 * Feeds minizip from a byte span through I/O callbacks, so an archive is listed and read without a
 * file on disk. Open hooks the callbacks to a heap-held Impl and walks the directory once to
 * record the entries. Read walks it again to find and unpack one entry, and Extract writes out
 * what Read returns. An archive has one minizip cursor, which Read moves although it is const, so
 * calls on the same archive must not overlap.
 */
#include "sorvel/skin/memory_zip.hpp"

#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>

#include "sorvel/platform/files.hpp"

namespace sorvel::skin {
namespace {

using quillet::base::fail;
using quillet::base::Result;

// The one "file" minizip opens: a view of the bytes and a position in it.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos = 0;
};

// Each open makes a stream with its own position over the same bytes; it lives until zip_mem_close
// deletes it. Write modes get null.
voidpf zip_mem_open(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_WRITE) != 0) return nullptr;
  auto* span = static_cast<std::span<const std::uint8_t>*>(opaque);
  return new MemoryStream{*span, 0};
}

uLong zip_mem_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  // A position past the end leaves 0 instead of wrapping. Near the end the read is short: at 90 of
  // 100 bytes, a request for 30 gives 10.
  const std::uint64_t left = s->pos < s->bytes.size() ? s->bytes.size() - s->pos : 0;
  const auto n = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  if (n > 0) std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return n;
}

uLong zip_mem_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T zip_mem_tell(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->pos; }

long zip_mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->bytes.size(); break;
    default: return -1;
  }
  // offset is tested alone first so that base + offset can't wrap round and pass. Landing exactly
  // on the end is allowed.
  if (offset > s->bytes.size() || base + offset > s->bytes.size()) return -1;
  s->pos = base + offset;
  return 0;
}

int zip_mem_close(voidpf, voidpf stream) {
  delete static_cast<MemoryStream*>(stream);
  return 0;
}

int zip_mem_error(voidpf, voidpf) { return 0; }

std::string normalized(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

struct MemoryZip::Impl {
  std::span<const std::uint8_t> bytes;  // minizip's opaque points here: Impl never moves
  unzFile file = nullptr;
  ~Impl() {
    if (file != nullptr) unzClose(file);
  }
};

Result<MemoryZip> MemoryZip::Open(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = bytes;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = zip_mem_open;
  funcs.zread_file = zip_mem_read;
  funcs.zwrite_file = zip_mem_write;
  funcs.ztell64_file = zip_mem_tell;
  funcs.zseek64_file = zip_mem_seek;
  funcs.zclose_file = zip_mem_close;
  funcs.zerror_file = zip_mem_error;
  funcs.opaque = &impl->bytes;
  impl->file = unzOpen2_64("memory", &funcs);
  if (impl->file == nullptr) return fail("not a zip archive ({} bytes)", bytes.size());
  MemoryZip zip(std::move(impl));
  unzFile f = zip.impl_->file;
  for (int r = unzGoToFirstFile(f); r == UNZ_OK; r = unzGoToNextFile(f)) {
    unz_file_info64 info{};
    char name[1024];
    if (unzGetCurrentFileInfo64(f, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return fail("a damaged zip directory");
    }
    Entry e;
    e.name = normalized(name);
    // Tested on the normalized name, so a folder stored with a trailing '\' counts too.
    e.is_folder = e.name.ends_with('/');
    e.size = info.uncompressed_size;
    zip.entries_.push_back(std::move(e));
  }
  return zip;
}

MemoryZip::MemoryZip(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the definition to delete it. A
// moved-from archive has a null impl_, so Read and Extract must not be called on it.
MemoryZip::~MemoryZip() = default;
MemoryZip::MemoryZip(MemoryZip&&) noexcept = default;
MemoryZip& MemoryZip::operator=(MemoryZip&&) noexcept = default;

std::optional<std::string> MemoryZip::Read(std::string_view name, std::uint64_t limit) const {
  const std::string wanted = normalized(name);
  unzFile f = impl_->file;
  for (int r = unzGoToFirstFile(f); r == UNZ_OK; r = unzGoToNextFile(f)) {
    unz_file_info64 info{};
    char entry[1024];
    if (unzGetCurrentFileInfo64(f, &info, entry, sizeof entry, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
    // The first entry with the name wins. A folder name is skipped even when it matches, so it
    // ends in nullopt.
    if (normalized(entry) != wanted || wanted.ends_with('/')) continue;
    if (info.uncompressed_size > limit) return std::nullopt;
    if (unzOpenCurrentFile(f) != UNZ_OK) return std::nullopt;
    std::string out;
    out.resize(static_cast<std::size_t>(info.uncompressed_size));
    std::size_t got = 0;
    bool ok = true;
    // Each call asks for at most 1 MiB, so 2.5 MiB takes at least three. A return of 0 before the
    // declared size is reached counts as damage. A zero-size entry skips the loop and gives an
    // empty string, not nullopt.
    while (got < out.size()) {
      const int n = unzReadCurrentFile(f, out.data() + got, static_cast<unsigned>(std::min<std::size_t>(out.size() - got, 1 << 20)));
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // Closing checks the CRC once everything was read.
    if (unzCloseCurrentFile(f) != UNZ_OK) ok = false;
    if (!ok) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

Result<void> MemoryZip::Extract(std::string_view name, const std::string& path) const {
  auto bytes = Read(name);
  // Nothing has touched `path` yet, so a failed read leaves an existing file as it was.
  if (!bytes) return fail("no readable entry {} in the archive", name);
  QUILLET_TRY(platform::create_parent_dirs(path));
  QUILLET_TRY(platform::write_file_replacing(path, *bytes));
  return {};
}

}  // namespace sorvel::skin
