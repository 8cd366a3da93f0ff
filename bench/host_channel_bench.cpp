// Throughput of the browser channel: assembling a photo-sized request,
// writing the text of a vote frame and of a reply with a long string.
#include "host/json_text.h"
#include "host/message_reader.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <string>

namespace {

void BM_AssemblePhotoFrame(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::string stream(4 + size, 'A');
  for (int i = 0; i < 4; ++i) stream[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  size_t frames = 0;
  for (auto _ : state) {
    FrameAssembler a([&](const char*, uint32_t) { ++frames; });
    size_t pos = 0;
    while (pos < stream.size()) {
      size_t n = std::min(a.nextReadSize(), stream.size() - pos);
      a.consume(stream.data() + pos, n);
      pos += n;
    }
  }
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_AssemblePhotoFrame)->Arg(1 << 20)->Arg(20 << 20);

void BM_VoteFrameText(benchmark::State& state) {
  Json::Value vote(Json::objectValue);
  vote["padid"] = "17";
  vote["keyid"] = "C";
  vote["rev"] = "2.4";
  vote["charge"] = "3";
  vote["joined"] = "1";
  vote["serialnum"] = "0a0b0c";
  Json::Value env(Json::objectValue);
  env["callback"] = "onVote";
  env["results"].append(vote);
  for (auto _ : state) benchmark::DoNotOptimize(jsonFastText(env));
}
BENCHMARK(BM_VoteFrameText);

// A long string with an escape every 4 KiB, as a long callback name may have.
void BM_LongStringText(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'c');
  for (size_t i = 4096; i < text.size(); i += 4096) text[i] = '"';
  const Json::Value value(text);
  for (auto _ : state) benchmark::DoNotOptimize(jsonFastText(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LongStringText)->Arg(1 << 20)->Arg(20 << 20);

}  // namespace

BENCHMARK_MAIN();
