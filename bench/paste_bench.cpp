// The host's 256 MiB file pasted on the controller through the FUSE folder,
// read in 128 KiB reads, beside the same file read through LinkPeerFiles in
// the same run; and the first 4 KiB of a file (open, then read) both ways.
// The same file pasted the way a tray of the service pastes it: its FUSE
// folder reads through the clipboard pipe (a socket pair here) from the
// host's end, which fetches from the peer, so every byte crosses the pipe
// beside the session's link. Each FUSE pass reads a fresh offer, so that
// nothing comes from the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/local/connect_pair.hpp>

#include "bench/files_world.hpp"
#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/paste_tree.hpp"
#include "quillet/app/clipboard/tray_clip_state.hpp"
#include "quillet/app/service/clip_pipe_client.hpp"
#include "quillet/app/service/clip_pipe_server.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/peer_files.hpp"
#include "quillet/platform/linux/fuse/paste_mount.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using bench_files::World;

constexpr std::uint64_t kBig = 256ull << 20;
constexpr std::size_t kRead = 128 * 1024;
constexpr std::size_t kFirst = 4096;

const fs::path& folder() {
  static const fs::path base = [] {
    const fs::path dir = fs::temp_directory_path() / ("quillet-paste-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "mnt");
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 977);
    for (std::uint64_t n = 0; n < kBig; n += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("quillet-paste-bench-" + std::to_string(::getpid())), ec);
    });
    return dir;
  }();
  return base;
}

// The clipboard pipe between a tray and the host, both ends in this
// process on the session's runtime: the host's end is the host's own
// connection task; the tray's end only hands the answers to its requests.
struct TrayPipe {
  std::shared_ptr<clipboard::ClipChannel> tray;
  // The process's: the host's task may still be ending after the pipe went.
  clipboard::TrayClipState& host_state = clipboard::tray_clip_state();
  base::TaskHandle host_end;
  base::TaskHandle tray_end;

  explicit TrayPipe(const base::Executor& ex) {
    service::ClipSocket host_socket(ex);
    service::ClipSocket tray_socket(ex);
    boost::asio::local::connect_pair(host_socket, tray_socket);
    auto [host, host_out] = clipboard::ClipChannel::create(ex);
    host_end = base::spawn(ex, service::handle_clip_pipe(std::move(host_socket), host, std::move(host_out), host_state),
                           "bench clip pipe host");
    auto [channel, tray_out] = clipboard::ClipChannel::create(ex);
    tray = channel;
    tray_end = base::spawn(ex, answers(std::move(tray_socket), std::move(tray_out), channel), "bench clip pipe tray");
  }
  ~TrayPipe() { tray->clear(); }

  static base::Awaitable<void> answers(service::ClipSocket socket, base::Receiver<clipboard::ClipItem> outgoing,
                                       std::shared_ptr<clipboard::ClipChannel> channel) {
    auto running = clipboard::run_clip_connection(socket, outgoing, [channel](clipboard::ClipFrame frame) {
      (void)clipboard::complete_pipe_request(*channel, std::move(frame.msg), std::move(frame.payload));
    });
    co_await std::move(running);
  }
};

// The session, and the controller's tree mounted in the bench's folder.
struct Paste {
  World world;
  std::shared_ptr<link::files::CopiedSet> set = link::files::CopiedSet::from_paths({(folder() / "big.bin").string()});
  std::shared_ptr<clipboard::PasteTree> tree = std::make_shared<clipboard::PasteTree>();
  std::unique_ptr<platform::fuse::PasteMount> mount;
  std::string failure;

  Paste() {
    if (!world.ok()) {
      failure = "the session didn't start";
      return;
    }
    auto mounted = platform::fuse::PasteMount::mount(tree, {folder() / "mnt"});
    if (!mounted) {
      failure = "FUSE can't mount here: " + mounted.error().chain_text();
      return;
    }
    mount = std::move(*mounted);
  }
  std::shared_ptr<link::files::LinkPeerFiles> fresh_offer() {
    const std::uint32_t clip = world.offer(set);
    return std::make_shared<link::files::LinkPeerFiles>(world.controller_files(),
                                                        std::make_shared<link::files::Entries>(set->entries()), clip);
  }
  // A fresh offer's file under the mount.
  std::string fresh_path() {
    auto below = tree->put(fresh_offer());
    return (mount->point() / below.at(0)).string();
  }
  // The same, placed by the host through the tray's pipe.
  std::string fresh_tray_path() {
    if (!tray_pipe) tray_pipe.emplace(world.controller_files()->runtime());
    const std::uint32_t clip = world.offer(set);
    const auto& files = world.controller_files();
    const std::uint64_t key = clipboard::offer_key(files->instance(), clip);
    auto items = std::make_shared<const link::files::Entries>(set->entries());
    tray_pipe->host_state.place(clipboard::PlacedOffer{key, files, items, clip});
    auto below = tree->put(std::make_shared<service::TrayPeerFiles>(*items, tray_pipe->tray, key));
    return (mount->point() / below.at(0)).string();
  }

  std::optional<TrayPipe> tray_pipe;  // made on first use; goes before the session
};

std::uint64_t read_fd(const std::string& path, std::size_t chunk, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer(chunk);
  std::uint64_t total = 0;
  while (total < limit) {
    const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(chunk, limit - total));
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

std::uint64_t read_peer(link::files::PeerFiles& files, std::size_t chunk, std::uint64_t limit) {
  auto file = files.open({"big.bin"}, kBig, std::nullopt);
  std::vector<std::uint8_t> buffer(chunk);
  std::uint64_t total = 0;
  while (total < limit) {
    auto n = file->read(std::span(buffer).first(std::min<std::uint64_t>(chunk, limit - total)));
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

enum class Way { fuse, peer_files, tray_fuse };

// Each pass reads the first `limit` bytes of a fresh offer's file in `chunk`
// reads, the way given; the offer is made outside the timing.
void read_fresh(benchmark::State& state, Way way, std::size_t chunk, std::uint64_t limit) {
  Paste paste;
  const bool fuse = way != Way::peer_files;
  // Only reading through the mount needs it.
  const std::string failure = fuse || !paste.world.ok() ? paste.failure : std::string();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string path;
    std::shared_ptr<link::files::LinkPeerFiles> offer;
    if (way == Way::tray_fuse) {
      path = paste.fresh_tray_path();
    } else if (fuse) {
      path = paste.fresh_path();
    } else {
      offer = paste.fresh_offer();
    }
    state.ResumeTiming();
    if ((fuse ? read_fd(path, chunk, limit) : read_peer(*offer, chunk, limit)) != limit) {
      state.SkipWithError(fuse ? "the pasted file came short" : "the file came short");
      break;
    }
  }
}

void BM_ReadThroughFuse(benchmark::State& state) {
  read_fresh(state, Way::fuse, kRead, kBig);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_ReadThroughFuse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadThroughTraysFuse(benchmark::State& state) {
  read_fresh(state, Way::tray_fuse, kRead, kBig);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_ReadThroughTraysFuse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadThroughLinkPeerFiles(benchmark::State& state) {
  read_fresh(state, Way::peer_files, kRead, kBig);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_ReadThroughLinkPeerFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstBytesThroughFuse(benchmark::State& state) { read_fresh(state, Way::fuse, kFirst, kFirst); }
BENCHMARK(BM_FirstBytesThroughFuse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_FirstBytesThroughPeerFiles(benchmark::State& state) { read_fresh(state, Way::peer_files, kFirst, kFirst); }
BENCHMARK(BM_FirstBytesThroughPeerFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace quillet
