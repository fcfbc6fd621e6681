// The wire codec on the messages that come most often and the largest ones:
// a batch of 50 input events sent as 50 frames in one buffer, and one frame
// carrying a 64 KiB byte string (a 128 × 128 cursor image). Beside our
// decoder, libcbor's streaming decoder reads the same bytes, its callbacks
// copying strings out as a decoder that builds values must.
#include <benchmark/benchmark.h>
#include <cbor.h>

#include <string>
#include <vector>

#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/host_msg.hpp"

// g++ 12 at -O3 takes the moves of the messages built below for reads of
// unset variant members.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using namespace quillet::proto;
using quillet::Bytes;
using quillet::ByteView;

// 40 mouse moves, 9 key changes and a wheel notch, each its own message.
std::vector<ControllerMsg> input_batch() {
  std::vector<ControllerMsg> out;
  for (int i = 0; i < 50; ++i) {
    InputEvent e;
    if (i == 25) {
      e.value = InputEvent::Wheel{0, -120};
    } else if (i % 5 == 4) {
      e.value = InputEvent::Key{i % 10 == 4 ? "KeyW" : "ShiftLeft", i % 10 == 4};
    } else {
      e.value = InputEvent::MouseMove{0.25f + static_cast<float>(i) / 256.0f, 0.75f - static_cast<float>(i) / 512.0f, 0};
    }
    out.push_back(ControllerMsg{ControllerMsg::Input{1'000'000u + 8'000u * static_cast<unsigned>(i), {e}}});
  }
  return out;
}

HostMsg large_cursor() {
  Bytes rgba(64 * 1024);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31);
  return HostMsg{HostMsg::CursorImage{CursorRef{3, 77}, CursorShape{128, 128, 4, 4, std::move(rgba)}}};
}

template <class Msg>
Bytes frames_of(const std::vector<Msg>& msgs) {
  Bytes buf;
  for (const auto& m : msgs) encode_frame(buf, m);
  return buf;
}

// Calls `body` for each frame of a buffer.
template <class Fn>
void for_each_frame(ByteView buf, Fn&& body) {
  while (buf.size() >= kFramePrefixSize) {
    const auto n = frame_body_length(buf.first<kFramePrefixSize>(), ~std::uint64_t{0});
    body(buf.subspan(kFramePrefixSize, *n));
    buf = buf.subspan(kFramePrefixSize + *n);
  }
}

void count(benchmark::State& state, std::size_t messages, std::size_t bytes) {
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * messages), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class Msg>
void encode_bench(benchmark::State& state, const std::vector<Msg>& msgs) {
  Bytes buf;
  for (auto _ : state) {
    buf.clear();
    for (const auto& m : msgs) encode_frame(buf, m);
    benchmark::DoNotOptimize(buf.data());
  }
  count(state, msgs.size(), buf.size());
}

template <class Msg>
void decode_bench(benchmark::State& state, const std::vector<Msg>& msgs) {
  const Bytes buf = frames_of(msgs);
  for (auto _ : state) {
    for_each_frame(buf, [](ByteView body) {
      auto m = Msg::decode(body);
      benchmark::DoNotOptimize(m);
    });
  }
  count(state, msgs.size(), buf.size());
}

// libcbor's side: the callbacks keep what they see the way a decoder that
// builds values does (numbers into a value, strings copied out).
struct Sink {
  std::uint64_t numbers = 0;
  std::size_t copied = 0;
};

cbor_callbacks sink_callbacks() {
  cbor_callbacks c = cbor_empty_callbacks;
  c.uint8 = [](void* s, std::uint8_t v) { static_cast<Sink*>(s)->numbers += v; };
  c.uint16 = [](void* s, std::uint16_t v) { static_cast<Sink*>(s)->numbers += v; };
  c.uint32 = [](void* s, std::uint32_t v) { static_cast<Sink*>(s)->numbers += v; };
  c.uint64 = [](void* s, std::uint64_t v) { static_cast<Sink*>(s)->numbers += v; };
  c.negint8 = [](void* s, std::uint8_t v) { static_cast<Sink*>(s)->numbers -= v; };
  c.negint16 = [](void* s, std::uint16_t v) { static_cast<Sink*>(s)->numbers -= v; };
  c.negint32 = [](void* s, std::uint32_t v) { static_cast<Sink*>(s)->numbers -= v; };
  c.negint64 = [](void* s, std::uint64_t v) { static_cast<Sink*>(s)->numbers -= v; };
  c.float4 = [](void* s, float v) { static_cast<Sink*>(s)->numbers += static_cast<std::uint64_t>(v * 1000); };
  c.boolean = [](void* s, bool v) { static_cast<Sink*>(s)->numbers += v; };
  c.array_start = [](void* s, std::size_t n) { static_cast<Sink*>(s)->numbers += n; };
  c.map_start = [](void* s, std::size_t n) { static_cast<Sink*>(s)->numbers += n; };
  c.null = [](void*) {};
  c.string = [](void* s, cbor_data d, std::size_t n) {
    std::string copy(reinterpret_cast<const char*>(d), n);
    benchmark::DoNotOptimize(copy.data());
    static_cast<Sink*>(s)->copied += copy.size();
  };
  c.byte_string = [](void* s, cbor_data d, std::size_t n) {
    Bytes copy(d, d + n);
    benchmark::DoNotOptimize(copy.data());
    static_cast<Sink*>(s)->copied += copy.size();
  };
  return c;
}

void libcbor_bench(benchmark::State& state, const Bytes& buf, std::size_t messages) {
  const cbor_callbacks callbacks = sink_callbacks();
  Sink sink;
  for (auto _ : state) {
    for_each_frame(buf, [&](ByteView body) {
      while (!body.empty()) {
        const auto r = cbor_stream_decode(body.data(), body.size(), &callbacks, &sink);
        if (r.status != CBOR_DECODER_FINISHED) {
          state.SkipWithError("libcbor refused the bytes");
          return;
        }
        body = body.subspan(r.read);
      }
    });
    benchmark::DoNotOptimize(sink);
  }
  count(state, messages, buf.size());
}

const std::vector<ControllerMsg>& batch() {
  static const auto b = input_batch();
  return b;
}
const std::vector<HostMsg>& cursor() {
  static const std::vector<HostMsg> c{large_cursor()};
  return c;
}

void BM_Encode50InputEvents(benchmark::State& s) { encode_bench(s, batch()); }
void BM_Decode50InputEvents(benchmark::State& s) { decode_bench(s, batch()); }
void BM_Libcbor50InputEvents(benchmark::State& s) { libcbor_bench(s, frames_of(batch()), batch().size()); }
void BM_Encode64KiBBytes(benchmark::State& s) { encode_bench(s, cursor()); }
void BM_Decode64KiBBytes(benchmark::State& s) { decode_bench(s, cursor()); }
void BM_Libcbor64KiBBytes(benchmark::State& s) { libcbor_bench(s, frames_of(cursor()), 1); }

BENCHMARK(BM_Encode50InputEvents);
BENCHMARK(BM_Decode50InputEvents);
BENCHMARK(BM_Libcbor50InputEvents);
BENCHMARK(BM_Encode64KiBBytes);
BENCHMARK(BM_Decode64KiBBytes);
BENCHMARK(BM_Libcbor64KiBBytes);

}  // namespace
