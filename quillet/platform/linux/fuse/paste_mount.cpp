#define FUSE_USE_VERSION 312

#include "quillet/platform/linux/fuse/paste_mount.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/run_program.hpp"

namespace quillet::platform::fuse {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

const base::log::Target kLog{"quillet_platform::fuse"};

// Nothing under the mount changes while it is there: the kernel may keep
// names and attributes for a second.
constexpr double kCacheSeconds = 1.0;
// fusermount3 only asks the kernel; it never needs long.
constexpr auto kToolWait = std::chrono::seconds(10);

// libfuse's own messages: the last one names the cause of a failed mount.
thread_local std::string last_fuse_message;

void fuse_log_to_ours(enum fuse_log_level level, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  last_fuse_message = line;
  if (level <= FUSE_LOG_ERR) {
    QLOG_DEBUG(kLog, "fuse: {}", line);
  } else {
    QLOG_TRACE(kLog, "fuse: {}", line);
  }
}

ReadOnlyTree& tree_of(fuse_req_t req) { return *static_cast<ReadOnlyTree*>(fuse_req_userdata(req)); }

void on_init(void*, fuse_conn_info* conn) {
  // One file's reads in order, so that its transfer runs on from where the
  // last read ended.
  conn->want &= ~FUSE_CAP_ASYNC_READ;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto node = tree_of(req).lookup(parent, name);
  if (!node) {
    fuse_reply_err(req, node.error());
    return;
  }
  fuse_entry_param e{};
  e.ino = node->inode;
  e.attr = node->attr;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto node = tree_of(req).attributes(ino);
  if (!node) {
    fuse_reply_err(req, node.error());
    return;
  }
  fuse_reply_attr(req, &node->attr, kCacheSeconds);
}

// A folder's entries are taken once when it is opened, so that the offsets
// of later reads stay the same.
void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  ReadOnlyTree& tree = tree_of(req);
  auto self = tree.attributes(ino);
  if (!self) {
    fuse_reply_err(req, self.error());
    return;
  }
  auto entries = tree.list(ino);
  if (!entries) {
    fuse_reply_err(req, entries.error());
    return;
  }
  auto listed = std::make_unique<std::vector<DirEntry>>();
  listed->push_back(DirEntry{".", *self});
  listed->push_back(DirEntry{"..", *self});
  for (auto& e : *entries) listed->push_back(std::move(e));
  fi->fh = reinterpret_cast<std::uint64_t>(listed.get());
  if (fuse_reply_open(req, fi) == 0) listed.release();
}

void on_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const auto& listed = *reinterpret_cast<const std::vector<DirEntry>*>(fi->fh);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (auto i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < listed.size(); ++i) {
    const DirEntry& e = listed[i];
    const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, e.name.c_str(), &e.node.attr,
                                               static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<std::vector<DirEntry>*>(fi->fh);
  fuse_reply_err(req, 0);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  auto handle = tree_of(req).open(ino);
  if (!handle) {
    fuse_reply_err(req, handle.error());
    return;
  }
  fi->fh = *handle;
  // A file's bytes never change under its name.
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) tree_of(req).release(*handle);
}

struct ReadInFlight {
  ReadOnlyTree* tree;
  std::uint64_t handle;
  std::atomic<bool> interrupted = false;
};

void on_read_interrupted(fuse_req_t, void* data) {
  auto* read = static_cast<ReadInFlight*>(data);
  read->interrupted = true;
  read->tree->interrupt(read->handle);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadInFlight read{&tree_of(req), fi->fh};
  fuse_req_interrupt_func(req, on_read_interrupted, &read);
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(size);
  auto n = read.tree->read(fi->fh, static_cast<std::uint64_t>(off), buffer, read.interrupted);
  // Waits for an interrupt being handled now, which uses `read`.
  fuse_req_interrupt_func(req, nullptr, nullptr);
  if (!n) {
    fuse_reply_err(req, n.error());
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), *n);
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  tree_of(req).release(fi->fh);
  fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.releasedir = on_releasedir;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;
  return ops;
}();

// fusermount3 where PATH finds it.
std::optional<fs::path> fusermount() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path tool = fs::path(dir) / "fusermount3";
    if (!dir.empty() && access(tool.c_str(), X_OK) == 0) return tool;
  }
  return std::nullopt;
}

// Detached at once, even while a program holds a file in it; the kernel
// lets go of it when the last one does.
void unmount_lazily(const fs::path& point) {
  if (geteuid() == 0) {
    if (umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
      QLOG_DEBUG(kLog, "can't unmount {}: {}", point.string(), Error::last_os("umount2").chain_text());
    }
    return;
  }
  const auto tool = fusermount();
  auto ran = tool ? run_program({tool->string(), "-u", "-q", "-z", point.string()}, kToolWait)
                  : Result<ProgramRun>(base::fail("fusermount3 isn't installed"));
  if (!ran || ran->status != 0) QLOG_DEBUG(kLog, "can't unmount {}", point.string());
}

std::string unescape_mountinfo(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>(std::stoi(std::string(oct), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

struct PasteMount::State {
  std::shared_ptr<ReadOnlyTree> tree;
  fs::path point;
  fuse_session* session = nullptr;
  unsigned threads = 8;
  // Readable once the workers are to end; each one ending sets it too.
  int stop = -1;
  std::vector<std::thread> workers;
};

namespace {

void end_workers(PasteMount::State& s) {
  const std::uint64_t one = 1;
  (void)!write(s.stop, &one, sizeof one);
}

// One serving thread. The device is non-blocking and watched beside the
// stop event, so that the workers end whatever programs do with their
// files: libfuse's own loop leaves its idle threads in a read of the device
// that only a request or the connection's end frees.
void serve(PasteMount::State& s) {
  fuse_buf buf{};
  pollfd watched[2] = {{fuse_session_fd(s.session), POLLIN, 0}, {s.stop, POLLIN, 0}};
  while (!fuse_session_exited(s.session)) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      QLOG_DEBUG(kLog, "can't wait on the FUSE device: {}", Error::last_os("poll").chain_text());
      break;
    }
    if (watched[1].revents != 0) break;
    const int got = fuse_session_receive_buf(s.session, &buf);
    // Another worker took the request, or a signal came: nothing to do.
    if (got == -EAGAIN || got == -EINTR) continue;
    // 0: unmounted, or the connection was cut.
    if (got <= 0) break;
    fuse_session_process_buf(s.session, &buf);
  }
  std::free(buf.mem);
  end_workers(s);
}

}  // namespace

fs::path mount_point(const fs::path& folder) { return folder / fmt::format("pasted-{}", getpid()); }

bool is_mounted(const fs::path& path) {
  std::ifstream info("/proc/self/mountinfo");
  const std::string wanted = fs::absolute(path).lexically_normal().string();
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (fields >> id >> parent >> numbers >> root >> point && unescape_mountinfo(point) == wanted) return true;
  }
  return false;
}

void clear_stale_mounts(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "pasted-";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() ||
        name.find_first_not_of("0123456789", kPrefix.size()) != std::string::npos || name.size() > 17) {
      continue;
    }
    const long pid = std::stol(name.substr(kPrefix.size()));
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    if (is_mounted(entry.path())) unmount_lazily(entry.path());
    if (rmdir(entry.path().c_str()) == 0) QLOG_DEBUG(kLog, "removed {}, left by a copy that ended", name);
  }
}

Result<std::unique_ptr<PasteMount>> PasteMount::mount(std::shared_ptr<ReadOnlyTree> tree, MountSettings settings) {
  static std::once_flag logging;
  std::call_once(logging, [] { fuse_set_log_func(fuse_log_to_ours); });
  clear_stale_mounts(settings.folder);

  const int probe = ::open(settings.device.c_str(), O_RDWR | O_CLOEXEC);
  if (probe < 0) return base::fail(Error::last_os("open").context(fmt::format("can't open {}", settings.device.string())));
  ::close(probe);
  if (geteuid() != 0 && !fusermount()) return base::fail("fusermount3 isn't installed");

  auto state = std::make_unique<State>();
  state->tree = std::move(tree);
  state->point = mount_point(settings.folder);
  state->threads = std::max(1u, settings.threads);
  if (is_mounted(state->point)) unmount_lazily(state->point);
  if (mkdir(state->point.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(Error::last_os("mkdir").context(fmt::format("can't make {}", state->point.string())));
  }

  std::vector<std::string> argv{"quillet", "-o", "ro,nosuid,nodev,default_permissions,fsname=quillet"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  last_fuse_message.clear();
  state->session = fuse_session_new(&fargs, &kOps, sizeof kOps, state->tree.get());
  fuse_opt_free_args(&fargs);
  if (!state->session) {
    rmdir(state->point.c_str());
    return base::fail("can't start a FUSE session: {}", last_fuse_message);
  }
  if (fuse_session_mount(state->session, state->point.c_str()) != 0) {
    fuse_session_destroy(state->session);
    rmdir(state->point.c_str());
    return base::fail("can't mount {}: {}", state->point.string(),
                      last_fuse_message.empty() ? "FUSE refused it" : last_fuse_message);
  }
  state->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int device = fuse_session_fd(state->session);
  const int flags = fcntl(device, F_GETFL);
  if (state->stop < 0 || flags < 0 || fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) {
    auto error = Error::last_os(state->stop < 0 ? "eventfd" : "fcntl").context("can't serve the FUSE device");
    if (state->stop >= 0) ::close(state->stop);
    fuse_session_unmount(state->session);
    fuse_session_destroy(state->session);
    rmdir(state->point.c_str());
    return base::fail(std::move(error));
  }
  std::unique_ptr<PasteMount> mounted(new PasteMount(std::move(state)));
  State* s = mounted->state_.get();
  // The workers never take a program's stop signals: one that blocks them
  // to read them from a signalfd would otherwise die of the default action
  // when the kernel picks a worker to deliver them to.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  for (unsigned i = 0; i < s->threads; ++i) s->workers.emplace_back([s] { serve(*s); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  QLOG_DEBUG(kLog, "mounted {}", s->point.string());
  return mounted;
}

PasteMount::PasteMount(std::unique_ptr<State> state) : state_(std::move(state)) {}

PasteMount::~PasteMount() {
  State& s = *state_;
  // Whatever waits in the tree, on a peer or on a stopped runtime, fails
  // now, so that every worker comes back at once.
  s.tree->close();
  fuse_session_exit(s.session);
  end_workers(s);
  for (auto& worker : s.workers) worker.join();
  // With no worker left, closing the device (which this does first) is its
  // last close: the kernel ends the connection, and a program still holding
  // a file gets an error for each use of it, at once; then the folder is
  // detached, whoever holds it. The control filesystem, which could cut the
  // connection too, isn't mounted everywhere.
  fuse_session_unmount(s.session);
  fuse_session_destroy(s.session);
  ::close(s.stop);
  rmdir(s.point.c_str());
}

const fs::path& PasteMount::point() const { return state_->point; }

}  // namespace quillet::platform::fuse
