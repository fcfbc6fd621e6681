// Any bytes from the other end of the clipboard pipe: frames are read from an
// in-memory stream until it ends or a frame fails, and each reply is handed to
// a channel with three requests waiting (numbers 1 to 3). No read asks for
// more than the limits allow, a frame's parts are never larger than its
// header announced, a message that decodes writes back to a text that
// decodes to itself, and a reply lands only in the slot of its own number,
// once.
#include <array>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuzz/fuzz.hpp"
#include "quillet/app/clipboard/clip_channel.hpp"

using namespace quillet;
namespace asio = boost::asio;

namespace {

// Hands the input out in reads of at most 4096 bytes, then its end.
class InputStream {
 public:
  using executor_type = asio::io_context::executor_type;
  InputStream(asio::io_context& io, ByteView bytes) : io_(io), bytes_(bytes) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (asio::buffer_size(b) > clipboard::kClipMaxJson + clipboard::kClipMaxPayload) {
            fuzz::fail("a read asked for more than a frame may hold");
          }
          boost::system::error_code ec;
          std::size_t n = 0;
          if (bytes_.empty()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(b, asio::buffer(bytes_.data(), std::min<std::size_t>(bytes_.size(), 4096)));
            bytes_ = bytes_.subspan(n);
          }
          asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  asio::io_context& io_;
  ByteView bytes_;
};

std::uint32_t announced(ByteView at, std::size_t offset) { return base::load_le<std::uint32_t>(at.data() + offset); }

// Reads frames until the input ends or one fails, checking each.
base::Awaitable<void> read_frames(InputStream& stream, ByteView input, clipboard::ClipChannel& channel,
                                  std::vector<clipboard::ClipPending>& waiting) {
  std::size_t consumed = 0;  // where the next frame starts in the input
  for (;;) {
    auto reading = clipboard::read_clip_frame(stream);
    base::Result<std::optional<clipboard::ClipFrame>> frame = co_await std::move(reading);
    if (!frame || !*frame) co_return;
    clipboard::ClipFrame& f = **frame;
    if (consumed + clipboard::kClipHeaderSize > input.size()) fuzz::fail("a frame came from nothing");
    const std::uint32_t json = announced(input, consumed);
    const std::uint32_t payload = announced(input, consumed + 4);
    if (json > clipboard::kClipMaxJson || payload > clipboard::kClipMaxPayload) {
      fuzz::fail("a frame past the limits was read");
    }
    if (f.payload.size() != payload) fuzz::fail("the payload isn't what the header announced");
    consumed += clipboard::kClipHeaderSize + json + payload;

    // What decodes writes back, and reads back the same.
    if (auto text = clipboard::serialize_clip_msg(f.msg)) {
      auto again = clipboard::decode_clip_msg(*text);
      if (!again || !(*again == f.msg)) fuzz::fail("a message didn't survive writing and reading");
    }
    const bool reply = clipboard::is_clip_reply(f.msg);
    const std::optional<std::uint64_t> req = clipboard::clip_req(f.msg);
    const clipboard::Msg msg = f.msg;
    const bool taken = clipboard::complete_pipe_request(channel, std::move(f.msg), std::move(f.payload));
    if (taken && !(reply && req && *req >= 1 && *req <= 3)) fuzz::fail("a slot took what wasn't its reply");
    if (taken) {
      auto got = waiting[*req - 1].try_take();
      if (!got || !(got->msg == msg)) fuzz::fail("a reply didn't reach its own slot");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto [channel, queue] = clipboard::ClipChannel::create(base::plain_thread_executor());
  std::vector<clipboard::ClipPending> waiting;
  for (int i = 0; i < 3; ++i) {
    auto pending = channel->start_request(clipboard::Msg{clipboard::Msg::ReadCopied{}});
    if (!pending) fuzz::fail("a request couldn't start");
    waiting.push_back(std::move(*pending));
  }

  asio::io_context io;
  InputStream stream(io, input);
  asio::co_spawn(io, read_frames(stream, input, *channel, waiting), asio::detached);
  io.run();

  for (auto& w : waiting) {
    if (w.try_take()) fuzz::fail("a slot was filled twice or by another's reply");
  }
  channel->clear();
  return 0;
}
