// Any bytes through the host pipe's line reader over an in-memory stream that
// hands them out in pieces the input chooses: the lines come out whole and in
// order, as cutting the bytes at each line feed gives them, or the connection
// ends with an error; how the bytes are cut never changes the outcome.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuzz/fuzz.hpp"
#include "quillet/app/service/pipe_lines.hpp"

using namespace quillet;
namespace asio = boost::asio;

namespace {

// Hands out `bytes` in reads of the sizes in `cuts` (in turn; 0 is as much as
// the reader asks), then end of stream.
class PieceStream {
 public:
  using executor_type = asio::io_context::executor_type;
  PieceStream(asio::io_context& io, std::string_view bytes, std::vector<std::size_t> cuts)
      : io_(io), bytes_(bytes), cuts_(std::move(cuts)) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (bytes_.empty()) {
            ec = asio::error::eof;
          } else {
            std::size_t want = cuts_.empty() ? 0 : cuts_[turn_++ % cuts_.size()];
            n = asio::buffer_copy(b, asio::buffer(bytes_.data(), want == 0 ? bytes_.size() : std::min(want, bytes_.size())));
            bytes_.remove_prefix(n);
          }
          asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  asio::io_context& io_;
  std::string_view bytes_;
  std::vector<std::size_t> cuts_;
  std::size_t turn_ = 0;
};

struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
};

Outcome read_all(std::string_view bytes, std::vector<std::size_t> cuts) {
  asio::io_context io;
  PieceStream stream(io, bytes, std::move(cuts));
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        service::LineReader<PieceStream> reader(stream);
        for (;;) {
          auto line = co_await reader.next();
          if (!line) {
            out.failed = true;
            co_return;
          }
          if (!*line) co_return;
          out.lines.push_back(std::move(**line));
        }
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the next bytes are read sizes.
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  std::vector<std::size_t> cuts(data + 1, data + 1 + count);
  const std::string_view bytes = fuzz::text(data + 1 + count, size - 1 - count);

  const Outcome pieces = read_all(bytes, cuts);
  const Outcome whole = read_all(bytes, {});
  if (pieces.failed != whole.failed || pieces.lines != whole.lines) fuzz::fail("the cut changed the outcome");

  // Each line is what lies between two line feeds, less one CR at its end.
  std::string_view rest = bytes;
  for (const std::string& line : pieces.lines) {
    const std::size_t lf = rest.find('\n');
    std::string_view expected = rest.substr(0, lf);
    if (!expected.empty() && expected.back() == '\r') expected.remove_suffix(1);
    if (line != expected) fuzz::fail("a line came out other than it was sent");
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }
  if (!pieces.failed && !rest.empty()) fuzz::fail("bytes were left unread without an error");
  return 0;
}
