// A File lane from a hostile peer: the input is the lane after its header
// (the fetch id, then frame lengths and sealed bodies, as any peer may send
// them), read against a running fetch of id 1 expecting 70,000 bytes under
// a known key. Whatever the bytes, the fetch's reader gets frames' data,
// then exactly one End or Failed; data never goes past what was expected,
// End comes only with all of it, and no read asks for more than a frame's
// limit.
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/files/lane_reader.hpp"
#include "quillet/link/files/serve.hpp"

using namespace quillet;

namespace {

constexpr std::uint64_t kExpected = 70'000;

class Sink final : public link::files::FileMsgSink {
 public:
  bool try_send(proto::FileMsg) override { return true; }
  void detach() override {}
};

// The input as a lane, handed out in pieces of at most 1000 bytes, then
// its clean end.
class InputLane final : public link::files::FileLaneStream {
 public:
  explicit InputLane(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (out.size() > link::files::kFileFrameLimit) fuzz::fail("a read asked for more than a frame's limit");
    const std::size_t n = std::min({out.size(), bytes_.size(), std::size_t{1000}});
    std::copy_n(bytes_.begin(), n, out.begin());
    bytes_ = bytes_.subspan(n);
    co_return n;
  }
  void stop(std::uint64_t) override {}

 private:
  std::span<const std::uint8_t> bytes_;
};

struct Seen {
  std::uint64_t received = 0;
  int outcomes = 0;
  bool ended = false;
  bool arrived = false;
};

base::Awaitable<void> read_range(base::Receiver<link::files::RangeMsg> rx, Seen& seen) {
  while (auto msg = co_await rx.recv()) {
    if (seen.outcomes > 0) fuzz::fail("something came after the outcome");
    // The lane's arrival is told once, before any of its data: not an outcome.
    if (std::holds_alternative<link::files::LaneArrived>(*msg)) {
      if (seen.arrived || seen.received > 0) fuzz::fail("the lane's arrival came twice or after its data");
      seen.arrived = true;
      continue;
    }
    if (const auto* bytes = std::get_if<Bytes>(&*msg)) {
      if (bytes->size() > link::files::kFileChunk) fuzz::fail("a frame's data is over the chunk size");
      seen.received += bytes->size();
      if (seen.received > kExpected) fuzz::fail("more data than expected reached the reader");
    } else {
      ++seen.outcomes;
      seen.ended = std::holds_alternative<link::files::RangeEnd>(*msg);
    }
  }
}

base::Awaitable<void> read_lane(std::shared_ptr<link::files::Files> files, InputLane& lane, bool& finished) {
  co_await link::files::receive_file_frames(files, lane);
  finished = true;
  // A lane that named no fetch leaves it running: let its reader go.
  files->remove_fetch(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static base::ManualClock clock;
  boost::asio::io_context io;
  link::files::FilesParts parts;
  parts.runtime = io.get_executor();
  parts.sink = std::make_shared<Sink>();
  parts.clock = &clock;
  parts.files_peer.span()[0] = 1;
  auto files = link::files::Files::create(std::move(parts));
  auto [tx, rx] = base::channel<link::files::RangeMsg>(io.get_executor(), link::files::kRangeQueue);
  if (files->enter_fetch(std::move(tx), kExpected) != 1u) fuzz::fail("the first fetch id isn't 1");

  Seen seen;
  auto reader = base::spawn(io.get_executor(), read_range(std::move(rx), seen));
  InputLane lane(fuzz::bytes(data, size));
  bool finished = false;
  auto receiving = base::spawn(io.get_executor(), read_lane(files, lane, finished));
  io.run();
  if (!finished) fuzz::fail("the lane's reader didn't end with its input");
  const bool named = size >= 4 && data[0] == 1 && data[1] == 0 && data[2] == 0 && data[3] == 0;
  if (seen.outcomes != (named ? 1 : 0)) fuzz::fail("not one outcome for the lane of the fetch, or one for another");
  if (seen.ended && seen.received != kExpected) fuzz::fail("End before the expected bytes");
  files->close();
  return 0;
}
