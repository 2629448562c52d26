// Release jitter of many jitter buffers in one process, and their CPU cost.
// Streams of 25 fps video (frame times 40 ms apart) arrive with random
// arrival jitter from one feeding thread; each stream's controller has a
// jitter buffer of the given length, so every frame is released on that
// buffer's own thread. A release's jitter is its actual time minus its
// planned time (the plan's start plus the distance of the frame times).
// The same run without a buffer gives the CPU to compare with.
// Run by hand: build/bench/playout_jitter_bench [streams] [seconds] [buffer ms] [arrival jitter ms]
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchMeasure.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/playback/MyAudioVideoPlaybackController.h"
#include "peers/FakeConsumer.h"
#include "peers/FakeProducer.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

using kestrova::bench::Clock;
using kestrova::bench::percentile;

const int64_t kFrameMicros = 40000;

struct Stream {
  AudioVideoPlaybackController* controller = nullptr;
  FakeConsumer* video = nullptr;
  // (frame index, release time) of every release, on the buffer's thread.
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> releases;
};

struct Result {
  double cpu = 0;
  std::vector<int64_t> jitter;  // microseconds
  long frames = 0;
};

Result run(int streams, int seconds, unsigned bufferMs, int arrivalJitterMs) {
  ManualTaskScheduler scheduler;
  RecordingHandler handler;
  FakeProducer producer;
  AdaptiveUsageEnvironment* env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
  std::vector<Stream> all(streams);
  for (Stream& s : all) {
    s.controller = new MyAudioVideoPlaybackController(*env, &producer, &handler, 0, static_cast<int>(bufferMs));
    s.video = FakeConsumer::createNew(*env, s.controller, 1);
    s.controller->setConsumer(s.video, 1);
    Stream* self = &s;
    s.video->playHook = [self](CPMediaFrame& f) {
      int64_t now = kestrova::bench::clockMicros(Clock::now());
      std::lock_guard<std::mutex> lock(self->mutex);
      self->releases.emplace_back(f->sequenceNumber, now);
    };
  }

  // Arrivals: stream i's frame k at start + k * 40 ms + a random offset.
  struct Arrival {
    int64_t at;
    int stream;
    int64_t frame;
    bool operator>(const Arrival& o) const { return at > o.at; }
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> offset(0, arrivalJitterMs * 1000);
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<Arrival>> arrivals;
  const int64_t frames = seconds * 1000000LL / kFrameMicros;
  const int64_t start = kestrova::bench::clockMicros(Clock::now()) + 100000;
  for (int i = 0; i < streams; ++i) {
    int64_t phase = static_cast<int64_t>(i) * kFrameMicros / streams;
    for (int64_t k = 0; k < frames; ++k) arrivals.push({start + phase + k * kFrameMicros + offset(random), i, k});
  }

  std::string bytes(200, 'p');
  double cpuBefore = kestrova::bench::processCpuSeconds();
  while (!arrivals.empty()) {
    Arrival a = arrivals.top();
    arrivals.pop();
    std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(a.at)));
    bytes[0] = a.frame % 25 == 0 ? 'K' : 'P';
    struct timeval time = {static_cast<time_t>(1000 + a.frame / 25),
                           static_cast<suseconds_t>((a.frame % 25) * kFrameMicros)};
    all[a.stream].video->addData(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()), time, true, nullptr);
  }
  // Let the buffers play out what they hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(bufferMs + 200));
  Result result;
  result.cpu = kestrova::bench::processCpuSeconds() - cpuBefore;

  for (Stream& s : all) {
    std::lock_guard<std::mutex> lock(s.mutex);
    result.frames += static_cast<long>(s.releases.size());
    if (bufferMs == 0 || s.releases.empty()) continue;
    // Frame times are 40 ms apart, so the plan releases frame n at
    // origin + n * 40 ms. The origin is the buffer's playout clock at its
    // start, taken as the earliest release on that grid (a late first
    // release would make every later one look early).
    int64_t origin = INT64_MAX;
    for (const auto& r : s.releases) origin = std::min(origin, r.second - r.first * kFrameMicros);
    for (const auto& r : s.releases) result.jitter.push_back(r.second - (origin + r.first * kFrameMicros));
  }
  for (Stream& s : all) {
    s.controller->removeConsumer(s.video);
    Medium::close(s.video);
    Medium::close(s.controller);
  }
  env->forceReclaim();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? atoi(argv[1]) : 64;
  int seconds = argc > 2 ? atoi(argv[2]) : 10;
  unsigned bufferMs = argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 500;
  int arrivalJitterMs = argc > 4 ? atoi(argv[4]) : 20;

  Result direct = run(streams, seconds, 0, arrivalJitterMs);
  Result buffered = run(streams, seconds, bufferMs, arrivalJitterMs);
  int64_t median = percentile(buffered.jitter, 0.5);
  int64_t p99 = percentile(buffered.jitter, 0.99);
  int64_t worst = buffered.jitter.empty() ? 0 : *std::max_element(buffered.jitter.begin(), buffered.jitter.end());

  printf("%d streams, 25 fps, %d s, arrival jitter 0-%d ms\n", streams, seconds, arrivalJitterMs);
  printf("| run | frames played | CPU s | CPU ms per stream-second | release jitter median | p99 | max |\n");
  printf("|---|---|---|---|---|---|---|\n");
  printf("| -b 0 | %ld | %.3f | %.3f | - | - | - |\n", direct.frames, direct.cpu,
         direct.cpu * 1000 / (streams * seconds));
  printf("| -b %u | %ld | %.3f | %.3f | %.3f ms | %.3f ms | %.3f ms |\n", bufferMs, buffered.frames, buffered.cpu,
         buffered.cpu * 1000 / (streams * seconds), median / 1000.0, p99 / 1000.0, worst / 1000.0);
  printf("CPU ratio (-b %u / -b 0): %.2f\n", bufferMs, direct.cpu > 0 ? buffered.cpu / direct.cpu : 0.0);
  return 0;
}
