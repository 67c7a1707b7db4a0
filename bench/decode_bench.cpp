// Decoding speed over the recorded frames, with one decoder reused for every frame as the
// service's pipeline does: decoding alone, and decoding plus the encoding of every event into
// the shared block the subscribers receive. Allocations are counted through a replaced global
// operator new and reported per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_scan.hpp"
#include "outputs/outgoing_event.hpp"
#include "quillmere/decode.hpp"
#include "quillmere/event.hpp"
#include "quillmere/ipc.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

std::vector<std::vector<std::uint8_t>> load_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Recorded upstream frames may exceed an IPC frame's payload limit.
  quillmere::FrameDecoder decoder(std::numeric_limits<std::uint32_t>::max());
  decoder.feed(std::string{std::istreambuf_iterator<char>(in), {}});
  std::vector<std::vector<std::uint8_t>> frames;
  while (const auto frame = decoder.next().value())
    frames.emplace_back(frame->begin(), frame->end());
  return frames;
}

const std::vector<std::vector<std::uint8_t>>& fixture() {
  static const auto frames = load_frames(QUILLMERE_TEST_DATA "/pds-mixed.frames");
  return frames;
}

std::size_t fixture_bytes() {
  std::size_t total = 0;
  for (const auto& f : fixture()) total += f.size();
  return total;
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
  const auto iterations = static_cast<std::uint64_t>(state.iterations());
  const auto frames = static_cast<double>(iterations * fixture().size());
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * fixture_bytes()));
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] =
      static_cast<double>(g_allocations.load() - allocations_before) / frames;
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto& frames = fixture();
  quillmere::RelayDecoder decoder;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto result = decoder.decode(f, 1'700'000'000'000'000);
      benchmark::DoNotOptimize(result);
    }
  }
  report(state, before);
}
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMillisecond);

// What FramePipeline::encode_wanted does for each event that passes the filter.
void decode_and_encode(quillmere::RelayDecoder& decoder, std::string& json,
                       const std::vector<std::vector<std::uint8_t>>& frames) {
  for (const auto& f : frames) {
    auto result = decoder.decode(f, 1'700'000'000'000'000);
    if (!result) continue;
    for (const auto& event : result->events) {
      json.clear();
      quillmere::append_event(json, event);
      auto outgoing = quillmere::OutgoingEvent::make(json);
      benchmark::DoNotOptimize(outgoing);
    }
  }
}

void BM_DecodeAndEncode(benchmark::State& state) {
  const auto& frames = fixture();
  quillmere::RelayDecoder decoder;
  std::string json;
  const auto before = g_allocations.load();
  for (auto _ : state) decode_and_encode(decoder, json, frames);
  report(state, before);
}
BENCHMARK(BM_DecodeAndEncode)->Unit(benchmark::kMillisecond);

// The same work on 1 and 2 threads, each with its own decoder, as decoding on worker threads
// would share it out: how decoding scales with cores. frames/s is the sum over the threads;
// allocations are not counted here, since the counter is shared by the threads.
void BM_DecodeAndEncodeThreads(benchmark::State& state) {
  const auto& frames = fixture();
  quillmere::RelayDecoder decoder;
  std::string json;
  for (auto _ : state) decode_and_encode(decoder, json, frames);
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(frames.size()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndEncodeThreads)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 2)
    ->UseRealTime();

// The byte-scanning layer alone, for the tiers of texts shorter than a block: each scanner over
// clean texts (the common case, scanned to the end) of one length, or of every length from 1 to
// 15 in turn (length 0), the short-text tier set by the second argument (0: words of eight and
// 4+4, 1: byte by byte). Time per scan.
template <class Scan>
void byte_scan(benchmark::State& state, Scan scan) {
  const auto length = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t n = length != 0 ? length : 1 + i % 15;
    std::string text(n, 'a');
    for (std::size_t k = 0; k < n; ++k) text[k] = static_cast<char>('a' + (i + k) % 26);
    texts.push_back(std::move(text));
  }
  std::vector<std::string> copies = texts;
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) found += scan(texts[i], copies[i]);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

template <quillmere::detail::ShortTexts kShort>
void scan_texts(benchmark::State& state) {
  namespace d = quillmere::detail;
  switch (state.range(0)) {
    case 0:
      byte_scan(state, [](std::string_view s, std::string_view) {
        return static_cast<std::size_t>(d::is_ascii<d::Block, kShort>(s));
      });
      state.SetLabel("is_ascii");
      break;
    case 1:
      byte_scan(state, [](std::string_view s, std::string_view) {
        return d::json_plain_front<d::Block, kShort>(s);
      });
      state.SetLabel("json_plain_front");
      break;
    default:
      byte_scan(state, [](std::string_view s, std::string_view t) {
        return static_cast<std::size_t>(d::same_bytes<d::Block, kShort>(s, t));
      });
      state.SetLabel("same_bytes");
      break;
  }
}

void BM_ByteScanWords(benchmark::State& state) {
  scan_texts<quillmere::detail::ShortTexts::Words>(state);
}
void BM_ByteScanBytes(benchmark::State& state) {
  scan_texts<quillmere::detail::ShortTexts::Bytes>(state);
}
void byte_scan_args(benchmark::internal::Benchmark* b) {
  for (int scanner = 0; scanner < 3; ++scanner) {
    for (const int length : {0, 3, 6, 11, 15, 40}) b->Args({scanner, length});
  }
}
BENCHMARK(BM_ByteScanWords)->Apply(byte_scan_args);
BENCHMARK(BM_ByteScanBytes)->Apply(byte_scan_args);

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pairs malloc with free throughout; GCC cannot see that across inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
