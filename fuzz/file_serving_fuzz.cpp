// Serving our copied files to a hostile peer: the input is a sequence of the
// peer's file messages (each a little-endian u16 length and its body) for a
// fresh record offering a fixed tree, made once, whose roots hold files,
// folders, a link to /etc and a link to one of their own folders. Whatever
// the messages, nothing outside the roots is listed or opened, and no more
// than four walks of the offer run at once.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/files.hpp"

using namespace quillet;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& roots() {
  static const std::vector<std::string> paths = [] {
    const fs::path base = fs::temp_directory_path() / ("quillet-fuzz-serving-" + std::to_string(::getpid()));
    fs::create_directories(base / "root/sub/deeper");
    std::ofstream(base / "root/a.txt") << "a";
    std::ofstream(base / "root/sub/b.txt") << "bb";
    std::ofstream(base / "root/sub/deeper/c.txt") << "ccc";
    std::error_code ec;
    fs::create_directory_symlink("/etc", base / "root/etc", ec);
    fs::create_directory_symlink(base / "root/sub", base / "root/again", ec);
    std::ofstream(base / "file.txt") << "f";
    std::atexit([] {
      std::error_code gone;
      fs::remove_all(fs::temp_directory_path() / ("quillet-fuzz-serving-" + std::to_string(::getpid())), gone);
    });
    return std::vector<std::string>{(base / "root").string(), (base / "file.txt").string()};
  }();
  return paths;
}

// A successful call must have reached a place inside a root, links resolved.
void check_inside(const link::files::CopiedSet& set, const proto::FilePath& path) {
  auto resolved = link::files::resolve_local_path(set, path);
  if (!resolved) fuzz::fail("a listing or an open succeeded on a path that doesn't resolve");
  char real[PATH_MAX];
  if (::realpath(resolved->local_path().c_str(), real) == nullptr) return;  // gone since; nothing was reached
  const std::string r = real;
  for (const auto& root : set.roots()) {
    if (r == root.local_path || r.starts_with(root.local_path + "/")) return;
  }
  fuzz::fail("something outside the copied roots was listed or opened");
}

class Sink final : public link::files::FileMsgSink {
 public:
  bool try_send(proto::FileMsg) override { return true; }
  void detach() override {}
};

std::shared_ptr<link::files::Files> current;

class Checked final : public link::files::OfferSource {
 public:
  explicit Checked(std::shared_ptr<link::files::CopiedSet> set) : set_(std::move(set)) {}
  std::vector<proto::FileEntry> entries() override { return set_->entries(); }
  link::files::FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path) override {
    if (current && current->walks_running() > link::files::kWalks) fuzz::fail("more than four walks at once");
    auto listed = set_->list(path);
    if (listed) check_inside(*set_, path);
    return listed;
  }
  link::files::FileResult<link::files::OpenedFile> open(const proto::FilePath& path, std::uint64_t offset) override {
    auto opened = set_->open(path, offset);
    if (opened) check_inside(*set_, path);
    return opened;
  }

 private:
  std::shared_ptr<link::files::CopiedSet> set_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto set = link::files::CopiedSet::from_paths(roots());
  boost::asio::io_context io;
  link::files::FilesParts parts;
  parts.runtime = io.get_executor();
  parts.blocking = io.get_executor();
  parts.sink = std::make_shared<Sink>();
  current = link::files::Files::create(std::move(parts));
  current->offer_entries(std::make_shared<Checked>(set), set->entries());

  auto input = fuzz::bytes(data, size);
  while (input.size() >= 2) {
    const std::size_t length = input[0] | (std::size_t{input[1]} << 8);
    input = input.subspan(2);
    const auto body = input.first(std::min(length, input.size()));
    input = input.subspan(body.size());
    auto decoded = proto::decode_message<proto::FileMsg>(body);
    if (!decoded) continue;
    if (auto* msg = std::get_if<proto::FileMsg>(&*decoded)) (void)current->handle_msg(std::move(*msg));
    io.poll();
    if (current->walks_running() > link::files::kWalks) fuzz::fail("more than four walks at once");
  }
  current->close();
  io.run();
  current.reset();
  return 0;
}
