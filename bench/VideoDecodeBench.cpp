// Decode-and-deliver cost of the video consumer against the ffmpeg CLI on
// the same 720p H.264 clip, CPU time from rusage on both sides.
//
//   video_decode_bench [clip.h264] [repeats]
//
// Without a clip one is made with the ffmpeg CLI (10 s of testsrc2, 25 fps).
// The consumer's packets are read into memory first, so its figure has no
// demuxing; the ffmpeg command demuxes and parses the raw stream itself, a
// cost that is counted on its side only. Both sides decode and convert every
// picture to BGR24: decoder mode 3 against "-threads 1", mode 2 (automatic
// threads) against "-threads 0"; the threading each side used is printed.
// The CLI is also run with the consumer's scaler flags and without any
// conversion, to show where its time goes. Each figure is the least of
// `repeats` runs (default 3).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "BenchMeasure.h"
#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/playback/AudioVideoPlaybackController.h"
#include "impl/MediaStreamHandler.h"
#include "impl/StreamDescription.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "peers/FakeProducer.h"
#include "peers/ManualTaskScheduler.h"

extern char** environ;

using namespace kestrova::media;

namespace {

// Counts pictures; everything else is dropped.
class CountingHandler : public MediaStreamHandler {
public:
  void onFrame(const FrameDescription* f, const TimeRange*, unsigned) override {
    if (f->data[0] != nullptr) ++frames;
  }
  void onBufferRange(const TimeRange*) override {}
  void onStateChanged(int, const OperationResult*) override {}
  void onNewStream(const StreamDescription*) override {}
  void onStreamInfo(const StreamDescription*) override {}
  void onStatistics(const StreamStatsReport*) override {}
  void* onAllocateBuffers(unsigned, unsigned, int*, float) override { return nullptr; }
  int onLockBuffer(unsigned proposed) override { return static_cast<int>(proposed); }
  void onUnlockBuffer(unsigned) override {}
  void onRecordingStatus(const ks_player_recording_status_t*) override {}
  void onLog(const char*) override {}
  long frames = 0;
};

using kestrova::bench::cpuSeconds;
using kestrova::bench::processCpuSeconds;

int runCommand(const std::vector<std::string>& args, double* cpu) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage r;
  if (wait4(pid, &status, 0, &r) != pid) return -1;
  if (cpu != nullptr) *cpu = cpuSeconds(r);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::vector<uint8_t>> readPackets(const std::string& path) {
  std::vector<std::vector<uint8_t>> packets;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    packets.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return packets;
}

const char* threadName(int type) {
  if (type & FF_THREAD_FRAME) return "frame";
  if (type & FF_THREAD_SLICE) return "slice";
  return "none";
}

struct Run {
  double cpu = 0;
  long frames = 0;
  int threadType = 0;
  int threads = 0;
};

Run consume(const std::vector<std::vector<uint8_t>>& packets, int decoderMode) {
  kestrova::media::test::ManualTaskScheduler scheduler;
  CountingHandler handler;
  kestrova::media::test::FakeProducer producer;
  AdaptiveUsageEnvironment* env = AdaptiveUsageEnvironment::createNew(scheduler, &handler);
  AudioVideoPlaybackController* controller = new AudioVideoPlaybackController(*env, &producer, &handler, 0, 0);
  producer.controller = controller;
  StreamDescription* stream = new StreamDescription();
  stream->mediaType = MEDIA_TYPE_VIDEO;
  stream->codecName = "H264";
  VideoFrameConsumer* consumer = VideoFrameConsumer::createNew(*env, controller, 1000000, decoderMode,
                                                               KS_PLAYER_PIXEL_FORMAT_BGR24, stream, false);
  Run run;
  if (consumer->initialize()) {
    controller->setConsumer(consumer, MEDIA_TYPE_VIDEO);
    run.threadType = consumer->decoder().context()->active_thread_type;
    run.threads = consumer->decoder().context()->thread_count;
    double before = processCpuSeconds();
    long second = 0;
    for (const auto& p : packets) {
      struct timeval t = {static_cast<time_t>(++second), 0};
      consumer->addData(p.data(), static_cast<unsigned>(p.size()), t, false, nullptr);
    }
    run.cpu = processCpuSeconds() - before;
    run.frames = handler.frames;
    controller->removeConsumer(consumer);
  }
  Medium::close(consumer);
  Medium::close(controller);
  producer.controller = nullptr;
  env->forceReclaim();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clip = argc > 1 ? argv[1] : "";
  int repeats = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  char dir[] = "/tmp/ks-decode-bench-XXXXXX";
  if (clip.empty()) {
    if (mkdtemp(dir) == nullptr) return 1;
    clip = std::string(dir) + "/clip.h264";
    if (runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1280x720:r=25", "-frames:v", "250", "-c:v", "libx264", "-preset", "veryfast",
                    "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p", "-f", "h264", clip},
                   nullptr) != 0) {
      fprintf(stderr, "cannot make the clip\n");
      return 1;
    }
  }
  std::vector<std::vector<uint8_t>> packets = readPackets(clip);
  if (packets.empty()) {
    fprintf(stderr, "no packets in %s\n", clip.c_str());
    return 1;
  }
  printf("clip %s: %zu packets\n", clip.c_str(), packets.size());
  printf("%-44s %8s %10s %12s  %s\n", "side", "frames", "cpu s", "cpu ms/frame", "threading");

  struct Pair {
    int mode;
    const char* threads;
  } pairs[] = {{3, "1"}, {2, "0"}};
  for (const Pair& p : pairs) {
    Run best;
    best.cpu = 1e9;
    for (int i = 0; i < repeats; ++i) {
      Run r = consume(packets, p.mode);
      if (r.cpu < best.cpu) best = r;
    }
    // The CLI decodes every packet; frame threads keep the consumer's last
    // few pictures inside the decoder, so both sides are compared per frame.
    const long ffmpegFrames = static_cast<long>(packets.size());
    const double ours = best.frames > 0 ? best.cpu * 1000 / best.frames : 0;
    char label[64];
    snprintf(label, sizeof label, "consumer, decoder mode %d", p.mode);
    printf("%-44s %8ld %10.3f %12.3f  %s, %d threads\n", label, best.frames, best.cpu, ours,
           threadName(best.threadType), best.threads);
    struct Variant {
      const char* name;
      std::vector<std::string> output;
    } variants[] = {
        {"bgr24", {"-pix_fmt", "bgr24"}},
        {"bgr24, fast_bilinear", {"-sws_flags", "fast_bilinear", "-pix_fmt", "bgr24"}},
        {"decode only", {}},
    };
    for (const Variant& v : variants) {
      // The same command on the first frame only: the CLI's start-up and
      // set-up, taken off so that both sides are compared per frame.
      double cpu[2] = {1e9, 1e9};
      for (int oneFrame = 0; oneFrame < 2; ++oneFrame) {
        std::vector<std::string> command = {"ffmpeg", "-nostdin", "-threads", p.threads, "-i", clip,
                                            "-an", "-nostats", "-loglevel", "error"};
        command.insert(command.end(), v.output.begin(), v.output.end());
        if (oneFrame) command.insert(command.end(), {"-frames:v", "1"});
        command.insert(command.end(), {"-f", "null", "-"});
        for (int i = 0; i < repeats; ++i) {
          double c = 0;
          if (runCommand(command, &c) != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            return 1;
          }
          cpu[oneFrame] = std::min(cpu[oneFrame], c);
        }
      }
      const double theirs = (cpu[0] - cpu[1]) * 1000 / (ffmpegFrames - 1);
      snprintf(label, sizeof label, "ffmpeg -threads %s, %s", p.threads, v.name);
      printf("%-44s %8ld %10.3f %12.3f  %s; start-up %.3f s; consumer %+.1f %%\n", label, ffmpegFrames, cpu[0],
             theirs, p.threads[0] == '1' ? "none" : "frame", cpu[1], theirs > 0 ? (ours / theirs - 1) * 100 : 0.0);
    }
  }
  if (argc <= 1) runCommand({"rm", "-rf", dir}, nullptr);
  return 0;
}
