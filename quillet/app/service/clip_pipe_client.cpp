/*
 * Answers the host's requests about locally copied files over a local socket, and reads files
 * through the host in the other direction. run_clip_pipe_client connects, serves one connection to
 * its end, pauses and connects again. Connection::dispatch sorts each frame: work on files or the
 * clipboard becomes a job on the files pool, answers complete a request of this side, and placing
 * or withdrawing goes to post_files. TrayPeerFiles and TrayRemoteFile send requests on the same
 * ClipChannel and wait for the answers. Jobs share ownership of the channel and the tables, so one
 * that outlives its connection still has both.
 */
#include "quillet/app/service/clip_pipe_client.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "quillet/app/clipboard/local_clipboard.hpp"
#include "quillet/app/service/host_pipe_client.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/utf8.hpp"
#include "quillet/link/files/copied_set.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using clipboard::ClipChannel;
using clipboard::ClipFrame;
using clipboard::Msg;
using link::files::FileResult;
using proto::FileError;
using Socket = boost::asio::local::stream_protocol::socket;

const base::log::Target kLog{"quillet_app::clipboard::pipe"};
constexpr base::Duration kRetry = 1s;

// A file of a copied set opened for the host, read one request at a time.
struct OpenFile {
  explicit OpenFile(std::unique_ptr<link::files::FileReader> r) : reader(std::move(r)) {}
  // Two reads of one file can be on two workers at once. Each holds this for its whole chunk, so
  // the reader's position moves for one at a time.
  std::mutex mutex;
  std::unique_ptr<link::files::FileReader> reader;  // guarded by mutex
};

// What the host registered on one connection, by the numbers it chose. The
// locks are held only to look up, insert or remove: the file work is done
// outside them.
struct Tables {
  // No method holds both mutexes at once, so there is no locking order to keep.
  std::mutex sets_mutex;
  std::map<std::uint64_t, std::shared_ptr<link::files::CopiedSet>> sets;  // guarded by sets_mutex
  std::mutex files_mutex;
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> files;  // guarded by files_mutex

  // Hands out a share, so a set dropped while a worker walks it lives until that worker is done.
  // Null for an id never stored or already dropped, which callers answer with Expired.
  std::shared_ptr<link::files::CopiedSet> set(std::uint64_t id) {
    std::lock_guard lock(sets_mutex);
    auto found = sets.find(id);
    return found == sets.end() ? nullptr : found->second;
  }
  std::shared_ptr<OpenFile> file(std::uint64_t number) {
    std::lock_guard lock(files_mutex);
    auto found = files.find(number);
    return found == files.end() ? nullptr : found->second;
  }
  // Replaced entries go outside the lock.
  void store_set(std::uint64_t id, std::shared_ptr<link::files::CopiedSet> set) {
    std::lock_guard lock(sets_mutex);
    // The old entry ends up in the parameter, which is destroyed after the lock_guard. A new id
    // swaps with the null that operator[] just made.
    std::swap(sets[id], set);
  }
  void store_file(std::uint64_t number, std::shared_ptr<OpenFile> file) {
    std::lock_guard lock(files_mutex);
    std::swap(files[number], file);
  }
  void drop_set(std::uint64_t id) {
    // Declared above the lock on purpose: locals are destroyed in reverse, so the mutex is
    // released before the set goes.
    std::shared_ptr<link::files::CopiedSet> gone;
    std::lock_guard lock(sets_mutex);
    if (auto found = sets.find(id); found != sets.end()) {
      gone = std::move(found->second);
      sets.erase(found);
    }
  }
  void drop_file(std::uint64_t number) {
    // Above the lock for the same reason as in drop_set; here it may be the last share of an open
    // file.
    std::shared_ptr<OpenFile> gone;
    std::lock_guard lock(files_mutex);
    if (auto found = files.find(number); found != files.end()) {
      gone = std::move(found->second);
      files.erase(found);
    }
  }
  // At the connection's end; workers still running hold what they use.
  void clear() {
    // Both maps are emptied by a swap under the lock, and their contents are destroyed only when
    // these go, after the locks.
    std::map<std::uint64_t, std::shared_ptr<link::files::CopiedSet>> old_sets;
    std::map<std::uint64_t, std::shared_ptr<OpenFile>> old_files;
    {
      std::lock_guard lock(sets_mutex);
      old_sets.swap(sets);
    }
    std::lock_guard lock(files_mutex);
    old_files.swap(files);
  }
};

// The host's requests, each answered on a worker of the files pool.
struct Work {
  // Copied whole into each job, so a job depends on nothing that belongs to the connection's task.
  std::shared_ptr<ClipChannel> channel;
  std::shared_ptr<Tables> tables;
  std::shared_ptr<clipboard::ClipboardFacility> facility;
};

void answer_local(const Work& w, const Msg::Local& m) {
  auto set = link::files::CopiedSet::from_paths(m.paths);
  auto items = set->entries();
  // Stored before the answer is sent: the host may ask for a listing under this id as soon as it
  // has the items.
  w.tables->store_set(m.id, std::move(set));
  (void)w.channel->send(Msg{Msg::Items{.req = m.req, .items = std::move(items)}});
}

void answer_list(const Work& w, const Msg::LocalList& m) {
  auto set = w.tables->set(m.id);
  if (!set) {
    (void)w.channel->send(Msg{Msg::Listed{.req = m.req, .entries = {}, .error = FileError::Expired}});
    return;
  }
  // The table's lock is already released, so a long walk holds up no other request.
  auto listed = link::files::walk_local_dir(*set, m.path);
  if (!listed) {
    (void)w.channel->send(Msg{Msg::Listed{.req = m.req, .entries = {}, .error = listed.error()}});
    return;
  }
  Msg answer{Msg::Listed{.req = m.req, .entries = std::move(*listed), .error = std::nullopt}};
  // A folder of very many long names can outgrow a frame, which can't be
  // sent and would end the connection with every request on it: the host
  // is told there are too many entries instead.
  if (!clipboard::fits_clip_frame(answer)) {
    answer = Msg{Msg::Listed{.req = m.req, .entries = {}, .error = FileError::TooMany}};
  }
  (void)w.channel->send(std::move(answer));
}

void answer_open(const Work& w, const Msg::LocalOpen& m) {
  auto set = w.tables->set(m.id);
  if (!set) {
    (void)w.channel->send(Msg{Msg::Opened{.req = m.req, .entry = std::nullopt, .error = FileError::Expired}});
    return;
  }
  // The offset is used only here; answer_read goes on from wherever the reader stands.
  auto opened = link::files::open_local_regular_file(*set, m.path, m.offset);
  if (!opened) {
    (void)w.channel->send(Msg{Msg::Opened{.req = m.req, .entry = std::nullopt, .error = opened.error()}});
    return;
  }
  // Registered before Opened goes out, so a read sent right after it finds the file. A number used
  // again replaces the earlier file.
  w.tables->store_file(m.file, std::make_shared<OpenFile>(std::move(opened->reader)));
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field("file", m.file), base::log::field("size", opened->entry.size)}),
               "opened a copied file for the host");
  (void)w.channel->send(Msg{Msg::Opened{.req = m.req, .entry = std::move(opened->entry), .error = std::nullopt}});
}

// Fills up to 1 MiB from the file's position, which moves on by what was
// read. Bytes read before a failure still go, with the failure.
void answer_read(const Work& w, const Msg::LocalRead& m) {
  auto file = w.tables->file(m.file);
  if (!file) {
    (void)w.channel->send(Msg{Msg::Data{.req = m.req, .error = FileError::Expired, .eof = true}});
    return;
  }
  // Locks this one file, not the table, so reads of other files go on beside it.
  std::lock_guard lock(file->mutex);
  // The host's length is capped at one chunk, which bounds both the buffer and the answer's
  // payload. A length of 0 skips the loop and answers with no bytes and no eof.
  Bytes bytes(std::min(m.len, clipboard::kClipReadChunk));
  std::size_t filled = 0;
  std::optional<FileError> error;
  bool eof = false;
  // A reader may return less than asked, so this goes on until the buffer is full, the file ends
  // or a read fails.
  while (filled < bytes.size()) {
    auto n = file->reader->read(std::span(bytes).subspan(filled));
    if (!n) {
      error = n.error() == FileError::Denied ? FileError::Denied : FileError::Io;
      break;
    }
    // The end is noticed only by a read that returns nothing. Asked for 100 bytes of a 100-byte
    // file, the first answer has all 100 with eof false, and the next is empty with eof true.
    if (*n == 0) {
      eof = true;
      break;
    }
    filled += *n;
  }
  // Cuts off the unread tail, which would otherwise be sent as zeros belonging to the file.
  bytes.resize(filled);
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field("file", m.file), base::log::field("len", filled),
                                  base::log::field("eof", eof)}),
               "served a read of a copied file for the host");
  (void)w.channel->send(Msg{Msg::Data{.req = m.req, .error = error, .eof = eof}}, std::move(bytes));
}

// The controller's files that this tray placed are never handed back as the
// user's own copy.
void answer_read_copied(const Work& w, const Msg::ReadCopied& m) {
  // Failures here travel as text in Copied, unlike the other answers, which carry a FileError.
  auto fail = [&](const base::Error& e) {
    (void)w.channel->send(Msg{Msg::Copied{.req = m.req, .paths = {}, .error = e.chain_text()}});
  };
  auto ours = w.facility->has_private_target();
  if (!ours) return fail(ours.error());
  // An empty list without an error: to the host it looks the same as a clipboard with no files on
  // it.
  if (*ours) {
    (void)w.channel->send(Msg{Msg::Copied{.req = m.req, .paths = {}, .error = std::nullopt}});
    return;
  }
  auto paths = w.facility->read_copied_paths();
  if (!paths) return fail(paths.error());
  // Paths that can't cross are left out one by one, without an error, and the others are still
  // sent.
  std::vector<std::string> usable;
  if (*paths) {
    // The pipe carries text: a path that isn't UTF-8 can't cross it.
    std::ranges::copy_if(**paths, std::back_inserter(usable),
                         [](const std::string& p) { return base::is_valid_utf8(p); });
  }
  Msg answer{Msg::Copied{.req = m.req, .paths = std::move(usable), .error = std::nullopt}};
  // Paths past what a frame holds fail this read alone, not the connection.
  if (!clipboard::fits_clip_frame(answer)) {
    answer = Msg{Msg::Copied{.req = m.req, .paths = {}, .error = "too many files are copied"}};
  }
  (void)w.channel->send(std::move(answer));
}

// One connection's dispatch, on its task: what touches the disk or the
// clipboard goes to a worker; nothing here waits.
struct Connection {
  // Lives in run_clip_pipe_client's frame, which outlasts each connection. Jobs copy `work` and
  // never touch this reference.
  ClipPipeClient& client;
  Work work;

  template <class M>
  void on_worker(void (*answer)(const Work&, const M&), M m) {
    // The message is moved into the job because the frame it came in is gone once dispatch
    // returns.
    boost::asio::post(client.files, [w = work, answer, m = std::move(m)] { answer(w, m); });
  }

  void dispatch(ClipFrame frame) {
    // The overload decides what happens: a handle() for the exact message wins, then the
    // constrained template for answers, then the open one that only logs. A new message kind
    // without its own handle() lands in that last one.
    std::visit([&](auto& m) { handle(m, frame); }, frame.msg.value);
  }

  void handle(Msg::Place& m, ClipFrame&) {
    // The placed files keep a share of this connection's channel and read through it later, so
    // they don't move to the next connection.
    client.post_files(clipboard::PutFiles{std::make_shared<TrayPeerFiles>(std::move(m.items), work.channel, m.key)});
  }
  void handle(Msg::Withdraw& m, ClipFrame&) { client.post_files(clipboard::WithdrawFiles{m.key}); }
  void handle(Msg::Local& m, ClipFrame&) { on_worker(answer_local, std::move(m)); }
  void handle(Msg::LocalList& m, ClipFrame&) { on_worker(answer_list, std::move(m)); }
  void handle(Msg::LocalOpen& m, ClipFrame&) { on_worker(answer_open, std::move(m)); }
  void handle(Msg::LocalRead& m, ClipFrame&) { on_worker(answer_read, m); }
  void handle(Msg::ReadCopied& m, ClipFrame&) { on_worker(answer_read_copied, m); }
  // Done in place, as it is only a removal from a map. A read still running keeps the file through
  // its own share.
  void handle(Msg::LocalClose& m, ClipFrame&) { work.tables->drop_file(m.file); }
  void handle(Msg::LocalDrop& m, ClipFrame&) { work.tables->drop_set(m.id); }
  template <class M>
    requires(std::same_as<M, Msg::Items> || std::same_as<M, Msg::Copied> || std::same_as<M, Msg::Opened> ||
             std::same_as<M, Msg::Listed> || std::same_as<M, Msg::Data>)
  void handle(M&, ClipFrame& frame) {
    (void)clipboard::complete_pipe_request(*work.channel, std::move(frame.msg), std::move(frame.payload));
  }
  // What only a tray sends.
  template <class M>
  void handle(M&, ClipFrame& frame) {
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("other", frame.msg)}),
                 "unexpected clipboard pipe message from the host");
  }
};

// Ends the connection's requests and tables however its task ends, so that
// a paste waiting on it fails at once even when the application goes.
struct ConnectionEnd {
  std::shared_ptr<ClipChannel> channel;
  std::shared_ptr<Tables> tables;
  base::Receiver<clipboard::ClipItem>* outgoing;
  ~ConnectionEnd() {
    channel->clear();
    tables->clear();
    outgoing->close();
  }
};

base::Awaitable<void> serve_connection(ClipPipeClient& client, platform::UniqueFd fd) {
  auto ex = co_await boost::asio::this_coro::executor;
  // release() gives up the descriptor so that only the socket closes it.
  Socket socket(ex, boost::asio::local::stream_protocol(), fd.release());
  QLOG_DEBUG(kLog, "handling clipboard files for the host");
  auto [channel, outgoing] = ClipChannel::create(ex, *client.clock);
  auto tables = std::make_shared<Tables>();
  // Holds a bare pointer to `outgoing`, so it has to be declared after it: it is then destroyed
  // first, while the receiver still exists.
  const ConnectionEnd end{channel, tables, &outgoing};
  auto connection = std::make_shared<Connection>(Connection{client, Work{channel, tables, client.facility}});
  auto running = clipboard::run_clip_connection(
      socket, outgoing, [connection](ClipFrame frame) { connection->dispatch(std::move(frame)); });
  co_await std::move(running);
}

}  // namespace

ClipPipeClient process_clip_pipe_client(std::filesystem::path path) {
  // Fields not named here, such as clock, keep the defaults ClipPipeClient gives them.
  return ClipPipeClient{
      .path = std::move(path),
      .connect = connect_host_pipe,
      .facility = clipboard::process_clipboard_facility(),
      .post_files = clipboard::post_files,
      .files = base::Runtime::shared().files_executor(),
  };
}

// Takes the client by value: the copy lives in the coroutine's frame, where a reference could
// dangle once the caller moves on. The loop has no exit of its own.
base::Awaitable<void> run_clip_pipe_client(ClipPipeClient client) {
  for (;;) {
    auto connected = client.connect(client.path);
    if (connected) {
      auto serving = serve_connection(client, std::move(*connected));
      co_await std::move(serving);
    }
    // Reached after a failed connect and after a finished connection alike, so a host that accepts
    // and closes at once can't make this spin.
    auto pause = client.clock->sleep_for(kRetry);
    co_await std::move(pause);
  }
}

FileResult<link::files::Entries> TrayPeerFiles::list(const proto::FilePath& path, bool recursive) {
  // Blocks the calling thread until the answer comes, kClipRequestWait passes or the offer is
  // closed.
  auto answer = channel_->request(Msg{Msg::RemoteList{.req = 0, .key = key_, .path = path, .recursive = recursive}},
                                  clipboard::kClipRequestWait, closed_.get_token());
  if (!answer) return std::unexpected(FileError::Closed);
  const auto* listed = std::get_if<Msg::Listed>(&answer->msg.value);
  // An answer of another kind is treated like none at all; only an error the host itself named is
  // passed on as it is.
  if (!listed) return std::unexpected(FileError::Closed);
  if (listed->error) return std::unexpected(*listed->error);
  return listed->entries;
}

std::unique_ptr<link::files::PeerFile> TrayPeerFiles::open(const proto::FilePath& path, std::uint64_t size,
                                                           std::optional<std::uint64_t> mtime) {
  // Nothing is sent yet. Each read carries the path, size and mtime along with the file's number,
  // so opening costs no round trip and a missing file shows up at the first read.
  return std::make_unique<TrayRemoteFile>(channel_, key_, path, size, mtime, closed_.get_token());
}

void TrayPeerFiles::ready() { (void)channel_->send(Msg{Msg::Ready{.key = key_}}); }

// file_ is taken from the member channel_, since the parameter of nearly the same name has been
// moved from by then. Members are set up in the order the class declares them, so channel_ has to
// stay ahead of file_ there.
TrayRemoteFile::TrayRemoteFile(std::shared_ptr<ClipChannel> channel, std::uint64_t key, proto::FilePath path,
                               std::uint64_t size, std::optional<std::uint64_t> mtime, std::stop_token closed)
    : channel_(std::move(channel)),
      key_(key),
      path_(std::move(path)),
      size_(size),
      mtime_(mtime),
      file_(channel_->next_id()),
      closed_(std::move(closed)) {}

// Sent even if nothing was ever read. The result is ignored because a destructor has no one to
// report it to.
TrayRemoteFile::~TrayRemoteFile() { (void)channel_->send(Msg{Msg::RemoteClose{.file = file_}}); }

FileResult<std::size_t> TrayRemoteFile::read(std::span<std::uint8_t> buffer) {
  // Held through the wait for the answer, so seek and position wait for a running read too.
  std::lock_guard lock(mutex_);
  // The size given at opening decides the end: at pos_ 200 of 200 this returns 0 without asking
  // the host.
  if (buffer.empty() || pos_ >= size_) return 0;
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), clipboard::kClipReadChunk));
  // New for each read, so an interrupt ends the read under way and leaves later ones alone.
  std::stop_source stop;
  {
    std::lock_guard waiting(waiting_mutex_);
    // The copy shares its stop state with `stop`, which is how interrupt reaches this wait from
    // another thread.
    waiting_ = stop;
  }
  // Its offer closing ends it as an interrupt does.
  std::stop_callback on_close(closed_, [&stop] { stop.request_stop(); });
  // The offset goes with each request and pos_ moves only on success, so a read that failed can be
  // repeated from the same place.
  auto answer = channel_->request(Msg{Msg::RemoteRead{.req = 0,
                                                      .key = key_,
                                                      .file = file_,
                                                      .path = path_,
                                                      .size = size_,
                                                      .mtime = mtime_,
                                                      .offset = pos_,
                                                      .len = len}},
                                  clipboard::kClipRequestWait, stop.get_token());
  {
    std::lock_guard waiting(waiting_mutex_);
    // From here an interrupt finds nothing to stop.
    waiting_.reset();
  }
  // The stop is checked even when an answer came: a read that was interrupted hands out no data
  // and leaves pos_ alone.
  if (!answer || stop.stop_requested()) return std::unexpected(FileError::Closed);
  const auto* data = std::get_if<Msg::Data>(&answer->msg.value);
  if (!data) return std::unexpected(FileError::Closed);
  if (data->error) return std::unexpected(*data->error);
  // More bytes than were asked for is an error rather than something to cut short, as the position
  // could no longer be relied on.
  if (answer->payload.size() > len) return std::unexpected(FileError::Io);
  const std::size_t n = std::min(buffer.size(), answer->payload.size());
  std::copy_n(answer->payload.begin(), n, buffer.begin());
  pos_ += n;
  return n;
}

void TrayRemoteFile::seek(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  // Only moves the local position; the host learns of it from the next read's offset. In a
  // 200-byte file seek(500) stands at 200, and the next read returns 0.
  pos_ = std::min(position, size_);
}

std::uint64_t TrayRemoteFile::position() const {
  std::lock_guard lock(mutex_);
  return pos_;
}

// back() on an empty path would be undefined, so that case gives an empty name.
std::string TrayRemoteFile::name() const { return path_.empty() ? std::string() : path_.back(); }

void TrayRemoteFile::interrupt() {
  // Takes waiting_mutex_ and not mutex_: read holds mutex_ for its whole wait, so locking that
  // here would wait for the very read it is meant to end.
  std::lock_guard waiting(waiting_mutex_);
  if (waiting_) waiting_->request_stop();
}

}  // namespace quillet::service
