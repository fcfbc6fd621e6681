// The console page's answers to the program's requests for the files it
// offered: fileListed texts and file answer frames, read as the bridge and
// the dispatcher read them, through the connection's requests into a file
// source that lists, opens and reads. Properties: open finds only offered
// items and paths a listing gave, and a read never hands out more than the
// buffer holds.
//
// Input: a list of steps, each an op byte then its operands:
//   0 list: a path byte (0 the folder "d", 1 "d/e", else empty), a flag
//     byte (odd: answer under the request's own number), a u16 length and
//     that many bytes of a fileListed text (its req is replaced)
//   1 read: a path byte (0 "f", 1 "d/g", else the last listed file), a
//     buffer size u16, a flag byte, a u16 length and that many frame bytes
//     (bytes 1-4 take the request's number when the flag is odd)
//   2 open: a path byte as for read, an offset byte
#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "quillet/link/console/file_source.hpp"
#include "quillet/link/console/request.hpp"
#include "quillet/proto/file_frame.hpp"

using namespace quillet;
using namespace std::chrono_literals;
namespace console = link::console;

namespace {

struct Input {
  std::span<const std::uint8_t> rest;
  bool empty() const { return rest.empty(); }
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

struct Page {
  boost::asio::io_context io;
  base::ManualClock clock;
  console::ConsoleSinkParts parts = console::make_console_sink(io.get_executor());
  std::shared_ptr<console::ConsoleRequests> requests =
      std::make_shared<console::ConsoleRequests>(io.get_executor(), parts.sink, clock);

  // The number of the request the source just sent, once it waits for it.
  std::optional<std::uint32_t> asked(std::size_t sleepers) {
    auto frame = parts.queue.recv_until(base::system_clock(), base::system_clock().now() + 10s);
    if (!frame) return std::nullopt;
    while (clock.sleepers() <= sleepers) std::this_thread::yield();
    return nlohmann::json::parse(frame->frame.text).at("req").get<std::uint32_t>();
  }
  // Ends a wait the answer didn't end.
  template <class T>
  T settle(std::future<T>& call) {
    if (call.wait_for(0s) != std::future_status::ready) clock.advance(console::kRequestWait);
    return call.get();
  }
};

proto::FilePath path_of(std::uint8_t b, const std::optional<proto::FilePath>& last) {
  if (b == 0) return {"f"};
  if (b == 1) return {"d", "g"};
  if (b == 2 && last) return *last;
  return {"d"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{fuzz::bytes(data, size)};
  Page page;
  console::ConsoleFileSource source({{{"f"}, proto::FileKind::File, 3'000'000, {}, {}}, {{"d"}, proto::FileKind::Dir, 0, {}, {}}},
                                    page.requests);
  std::set<proto::FilePath> listed;
  std::optional<proto::FilePath> last_file;
  for (int steps = 0; steps < 16 && !in.empty(); ++steps) {
    const std::uint8_t op = in.byte() % 3;
    if (op == 0) {
      const std::uint8_t which = in.byte();
      const proto::FilePath path = which == 0 ? proto::FilePath{"d"} : which == 1 ? proto::FilePath{"d", "e"} : proto::FilePath{};
      const bool own = in.byte() & 1;
      const auto text = in.take(in.u16());
      const auto sleepers = page.clock.sleepers();
      auto call = std::async(std::launch::async, [&] { return source.list(path); });
      const auto req = page.asked(sleepers);
      if (req) {
        auto request = console::read_request(fuzz::text(text.data(), text.size()));
        auto* c = request ? std::get_if<console::Call>(&request->body) : nullptr;
        auto* answer = c ? std::get_if<console::Call::FileListed>(&c->value) : nullptr;
        if (answer) {
          page.requests->complete(own ? *req : answer->req,
                                  console::ConsoleAnswer{console::ConsoleAnswer::Listed{answer->entries, answer->error}});
        }
      }
      const auto got = page.settle(call);
      if (got) {
        for (const auto& e : *got) {
          proto::FilePath full = path;
          full.insert(full.end(), e.path.begin(), e.path.end());
          listed.insert(full);
          if (e.kind == proto::FileKind::File) last_file = full;
        }
      }
    } else if (op == 1) {
      const auto path = path_of(in.byte(), last_file);
      std::vector<std::uint8_t> buffer(in.u16());
      const bool own = in.byte() & 1;
      const auto frame_bytes = in.take(in.u16());
      std::vector<std::uint8_t> frame(frame_bytes.begin(), frame_bytes.end());
      auto opened = source.open(path, 0);
      if (!opened) continue;
      const auto sleepers = page.clock.sleepers();
      auto call = std::async(std::launch::async, [&] { return opened->reader->read(buffer); });
      // A read that needs no request returns without one.
      if (call.wait_for(5ms) == std::future_status::ready && page.parts.queue.queued() == 0) {
        if (const auto n = call.get(); n && *n > buffer.size()) fuzz::fail("a read beyond the buffer");
        continue;
      }
      const auto req = page.asked(sleepers);
      if (req && own && frame.size() >= 5) {
        for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(*req >> (8 * i));
      }
      if (const auto answer = proto::parse_file_frame(frame)) page.requests->complete(answer->req, answer->answer);
      if (const auto n = page.settle(call); n && *n > buffer.size()) fuzz::fail("a read beyond the buffer");
    } else {
      const auto path = path_of(in.byte(), last_file);
      // One name is an item's; longer or empty paths are a listing's.
      const bool known = path.size() == 1 ? path[0] == "f" || path[0] == "d" : listed.contains(path);
      const auto opened = source.open(path, in.byte());
      if (opened && !known) fuzz::fail("opened a path nobody offered or listed");
      if (!opened && known) fuzz::fail("an offered or listed path didn't open");
    }
  }
  return 0;
}
