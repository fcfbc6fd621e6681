/*
 * Carries out the update core's steps on one thread: run() waits for a request or the due time,
 * and apply() does what the step asks and feeds the outcome back to core_ until nothing is left to
 * do. Both the list and the releases come through fetch(), which hands the body to a sink: one
 * gathers text up to a limit, the other writes and hashes a file. The program file is replaced
 * only after size and SHA-256 match. stop_ is read by both loops and, through the `stopped`
 * callback, by a transfer under way.
 */
#include "quillet/app/update/update_worker.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "quillet/app/update/feed.hpp"
#include "quillet/base/log.hpp"

namespace quillet::update {
namespace {

namespace us = shell::update_state;
using Kind = shell::UpdateProblem::Kind;

const base::log::Target kUpdateLog{"quillet_lib::update"};
constexpr int kMaxRedirects = 5;
constexpr base::Duration kProgressEvery = 250ms;
// A request waits at most this long before the timer is looked at again.
constexpr base::Duration kLongestWait = 1h;

// "http://127.0.0.1:8000/…" or "http://[::1]:8000/…": its host and port.
std::optional<std::string> loopback_origin(std::string_view address) {
  constexpr std::string_view kHttp = "http://";
  if (!address.starts_with(kHttp)) return std::nullopt;
  std::string_view rest = address.substr(kHttp.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view origin = rest.substr(0, end);
  // An IPv6 host has colons of its own, so it is recognised by its brackets; any other host ends
  // at the first colon.
  const std::string_view host = origin.starts_with("[::1]") ? "[::1]" : origin.substr(0, origin.find(':'));
  // The whole host has to match, so a longer name that merely begins with the loopback digits is
  // refused.
  if (host != "127.0.0.1" && host != "[::1]") return std::nullopt;
  const std::string_view port = origin.substr(host.size());
  // After the host comes nothing, or a colon and digits: ":8000" passes, while a bare ":" or
  // ":80@x" doesn't.
  if (!port.empty() && (port.front() != ':' || port.size() == 1 ||
                        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
    return std::nullopt;
  }
  return std::string(origin);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Handed to both libcurl callbacks as their user pointer. It lives on fetch()'s stack for one hop
// and has to outlast curl_easy_perform().
struct Call {
  const Transfer& transfer;
  CURL* curl;
  bool refused = false;  // the sink stopped the transfer
};

// Returning the full count tells libcurl the bytes were taken, even when they are dropped.
// Returning 0 for a chunk that has bytes makes it end the transfer with a write error, and
// `refused` lets fetch() tell that from a failure of the network.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& call = *static_cast<Call*>(user);
  long code = 0;
  curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &code);
  // A redirect's body isn't the answer.
  if (code < 200 || code >= 300) return size * n;
  if (!call.transfer.write(std::string_view(data, size * n))) {
    call.refused = true;
    return 0;
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& call = *static_cast<Call*>(user);
  // Anything but 0 makes libcurl abort the transfer. An empty `stopped` is allowed and lets it run
  // on.
  return call.transfer.stopped && call.transfer.stopped() ? 1 : 0;
}

// A typed error for a transfer its sink refused.
struct Refused {};

std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

shell::UpdateProblem problem(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// Takes the error number as an argument, so that it is read at the failing call. The three that
// mean the place can't be written to become one kind, without a detail; the rest keep the system's
// text.
shell::UpdateProblem write_problem(int err, std::string_view what) {
  if (err == EACCES || err == EPERM || err == EROFS) return problem(Kind::noPermission);
  return problem(Kind::install, fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

bool allowed_address(std::string_view address) {
  return address.starts_with("https://") || loopback_origin(address).has_value();
}

base::Result<void> fetch(const std::string& address, const Transfer& transfer) {
  // Runs once per process, at the first call, and its outcome holds for every later one.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return base::fail("libcurl can't start");
  if (!allowed_address(address)) return base::fail("{} isn't an HTTPS address", address);
  const std::optional<std::string> loopback = loopback_origin(address);
  std::string url = address;
  // Hop 0 is the address itself and hops 1 to 5 are redirects, so at most six requests are made.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return base::fail("libcurl can't start");
    Call call{transfer, curl.get()};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Plain HTTP has to be let through here for the loopback case; the checks before the loop and
    // on each redirect are what limit it to that.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by this loop, not by libcurl, because each target has to be checked
    // before it is asked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which wouldn't suit a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // Fails when less than 1 byte a second comes in for `stall_seconds`. There is no limit on the
    // whole time, so a large download may be slow as long as it moves.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, transfer.limits.stall_seconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    // libcurl calls the progress function, and so looks at `stopped`, only with this switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const CURLcode done = curl_easy_perform(c);
    // Looked at before `done`, which in this case holds only libcurl's general write error.
    if (call.refused) return base::fail(base::Error::typed(Refused{}, "refused by its reader"));
    if (done != CURLE_OK) return base::fail("{}: {}", url, curl_easy_strerror(done));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) return {};
    if (code < 300 || code >= 400) return base::fail("{} answered {}", url, code);
    const char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return base::fail("{} answered {} without a location", url, code);
    // Copied because libcurl owns the string and frees it with the handle at the end of this hop.
    // libcurl has already made a relative location absolute.
    const std::string to = next;
    // Onward only to HTTPS, or to the loopback server the list is on.
    if (!to.starts_with("https://") && !(loopback && loopback_origin(to) == loopback)) {
      return base::fail("{} sends to {}, which isn't HTTPS", url, to);
    }
    url = to;
  }
  return base::fail("{} redirects more than {} times", address, kMaxRedirects);
}

base::Result<std::vector<UpdateRelease>> fetch_feed(const std::string& address, const std::function<bool()>& stopped) {
  std::string text;
  const Transfer transfer{.stopped = stopped, .write = [&](std::string_view bytes) {
                            // Tested before appending, so `text` never grows past the limit.
                            if (text.size() + bytes.size() > kMaxFeedBytes) return false;
                            text.append(bytes);
                            return true;
                          }};
  auto got = fetch(address, transfer);
  // This sink refuses for one reason only, the size, so the refusal can be reported as that.
  if (!got && got.error().has<Refused>()) {
    return base::fail(base::Error(fmt::format("over {} bytes", kMaxFeedBytes)).context("the release list can't be read"));
  }
  QUILLET_TRY(std::move(got));
  return with_context(read_feed(text), "the release list can't be read");
}

std::optional<shell::UpdateProblem> install_release(const UpdateRelease& release, const std::filesystem::path& program,
                                                    base::Clock& clock,
                                                    const std::function<void(std::uint64_t)>& progress,
                                                    const std::function<bool()>& stopped, Transfer::Limits limits) {
  // Nothing unverified is kept or run.
  if (!release.sha256) return problem(Kind::corrupted);
  // Beside the program, so that the rename at the end stays within one file system, where it
  // replaces the file in a single step. The process number keeps two running copies from sharing a
  // name.
  const std::filesystem::path temp =
      program.parent_path() / fmt::format(".{}.update-{}", program.filename().string(), ::getpid());
  // O_EXCL makes this fail when the name is already there instead of writing into that file. Mode
  // 0600 keeps the download from being runnable until it has been checked.
  FdCloser file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) return write_problem(errno, "can't create the download");
  // Each failure from here on goes through this, so that no partial file is left. The argument is
  // built before the call, so an errno passed to it is read before unlink() can change it.
  auto discard = [&](shell::UpdateProblem p) {
    ::unlink(temp.c_str());
    return std::optional(std::move(p));
  };
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return discard(problem(Kind::install, "no SHA-256"));
  }
  std::uint64_t received = 0;
  bool longer = false;
  int write_error = 0;
  // One interval in the past, so the first chunk is reported at once.
  base::TimePoint shown = clock.now() - kProgressEvery;
  const Transfer transfer{.stopped = stopped, .write = [&](std::string_view bytes) {
                            // Longer than announced is cut off.
                            if (received + bytes.size() > release.size) {
                              longer = true;
                              return false;
                            }
                            // write() may take only part of the bytes; the loop goes on from where
                            // it stopped, and starts again after a signal.
                            for (std::size_t at = 0; at < bytes.size();) {
                              const ssize_t n = ::write(file.fd, bytes.data() + at, bytes.size() - at);
                              if (n < 0 && errno == EINTR) continue;
                              if (n < 0) {
                                // Kept now, because libcurl's own calls may change errno before
                                // fetch() returns.
                                write_error = errno;
                                return false;
                              }
                              at += static_cast<std::size_t>(n);
                            }
                            // Hashed as it arrives, so the file needn't be read back. A chunk
                            // counts towards digest and size only once it is written in full.
                            EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
                            received += bytes.size();
                            if (clock.now() - shown >= kProgressEvery) {
                              shown = clock.now();
                              progress(received);
                            }
                            return true;
                          },
                          .limits = limits};
  auto got = fetch(release.file_url, transfer);
  // The sink's own reasons come first: both make fetch() fail too, and would otherwise be reported
  // as network problems.
  if (longer) return discard(problem(Kind::corrupted));
  if (write_error != 0) return discard(write_problem(write_error, "can't write the download"));
  if (!got) return discard(problem(Kind::network, fmt::format("{:#}", got.error())));
  // The last chunk may have come within 250 ms of the one before and gone unreported.
  progress(received);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_size = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sum_size);
  // The sink has already stopped anything too long, so a wrong size here means too few bytes.
  if (received != release.size || sum_size != 32 || std::memcmp(sum, release.sha256->data(), 32) != 0) {
    QLOG_WARN(kUpdateLog, "the download of {} doesn't match: {} bytes, sha256 {}", release.version, received,
              hex(sum, sum_size));
    return discard(problem(Kind::corrupted));
  }
  if (::fchmod(file.fd, 0755) != 0) return discard(write_problem(errno, "can't make it runnable"));
  // The data has to reach the disk before the rename, or a crash could leave the program's name on
  // an incomplete file.
  if (::fsync(file.fd) != 0) return discard(write_problem(errno, "can't write the download"));
  // Only the name changes hands: the running program keeps its old file until it ends.
  if (::rename(temp.c_str(), program.c_str()) != 0) return discard(write_problem(errno, "can't replace the program"));
  return std::nullopt;
}

UpdateWorker::UpdateWorker(shell::SharedStatus status, base::Receiver<UpdateRequest> requests, UpdateWorkerOptions options)
    : status_(std::move(status)), requests_(std::move(requests)), options_(std::move(options)) {
  // Done before the thread starts, so the status is already enabled when the first state is
  // published.
  status_.modify([](shell::StatusValue& v) { v.update.enabled = true; });
  thread_ = std::thread([this] { run(); });
}

UpdateWorker::~UpdateWorker() {
  // Set before the channel is closed, so that the thread, once woken, finds it true. The join then
  // waits for the step under way to end.
  stop_ = true;
  requests_.close();
  if (thread_.joinable()) thread_.join();
}

UpdateView UpdateWorker::view() const {
  return status_.read([](const shell::StatusValue& v) {
    return UpdateView{v.update.current, v.update.channel, v.update.auto_check, v.update.can_install};
  });
}

// Carries a step through to its end. A check, for example, publishes Checking, fetches the list
// and gets Available back from core_; the next turn publishes that and returns. Requests that come
// in meanwhile wait in the channel.
void UpdateWorker::apply(UpdateStep step) {
  base::Clock& clock = *options_.clock;
  const auto stopped = [this] { return stop_.load(); };
  while (!stop_) {
    if (step.publish) {
      status_.modify([&](shell::StatusValue& v) { v.update.state = *step.publish; });
    }
    if (step.check) {
      QLOG_INFO(kUpdateLog, "checking for updates");
      step = core_.checked(fetch_feed(options_.feed, stopped), view());
      continue;
    }
    if (step.install) {
      const UpdateRelease release = *step.install;
      QLOG_INFO(kUpdateLog, "installing {}", release.version);
      auto problem = install_release(
          release, options_.program, clock,
          [&](std::uint64_t received) {
            // Progress goes straight to the shared status; the state in core_ stays at 0 bytes
            // until installed().
            status_.modify([&](shell::StatusValue& v) { v.update.state = us::Downloading{release, received, release.size}; });
          },
          stopped);
      // A stop also shows up as a failed transfer, so nothing is published. The same holds when
      // the file was already in place: restart isn't called.
      if (stop_) return;
      if (problem) QLOG_WARN(kUpdateLog, "can't install {}", release.version);
      step = core_.installed(problem);
      if (!problem) {
        // Published here because this path returns without another turn of the loop. `publish` is
        // set, since the request that led to this install filled installing_.
        status_.modify([&](shell::StatusValue& v) { v.update.state = *step.publish; });
        QLOG_INFO(kUpdateLog, "{} is installed, restarting", release.version);
        if (options_.restart) options_.restart();
        return;
      }
      continue;
    }
    return;
  }
}

void UpdateWorker::run() {
  base::Clock& clock = *options_.clock;
  apply(core_.start(clock.now(), view()));
  while (!stop_) {
    const base::TimePoint now = clock.now();
    // With no check due, it waits an hour. A due time six hours away is cut to one hour as well,
    // and the tick() that follows finds nothing due and gives an empty step.
    const base::TimePoint until = core_.next_check().value_or(now + kLongestWait);
    auto request = requests_.recv_until(clock, std::min(until, now + kLongestWait));
    // Only a closed channel ends the thread; a wait that ran out goes on to tick().
    if (!request && request.error() == base::RecvEnd::ended) return;
    apply(request ? core_.request(clock.now(), *request, view()) : core_.tick(clock.now(), view()));
  }
}

std::optional<AttachedWorker> attach_update_worker(shell::SharedStatus status, UpdateWorkerOptions options) {
  if (options.feed.empty()) return std::nullopt;
  auto [sender, receiver] = base::unbounded_channel<UpdateRequest>(base::plain_thread_executor());
  // The prefix is read from options.feed here, before the next line moves the options into the
  // worker.
  AttachedWorker attached{.link = {std::move(sender), site_prefix(options.feed)}, .worker = {}};
  attached.worker = std::make_unique<UpdateWorker>(std::move(status), std::move(receiver), std::move(options));
  return attached;
}

}  // namespace quillet::update
