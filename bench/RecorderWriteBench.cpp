// CPU time of the recorder's writer thread recording a 720p25 H.264 clip
// held in memory, beside `ffmpeg -c copy -f mov` remuxing the same clip.
//
//   build/bench/recorder_write_bench [seconds] [runs]   (default 60 s, 5 runs)
//
// Makes the clip with the ffmpeg CLI in /tmp and reads it into frames as the
// video consumer hands them on from an RTSP camera (Annex B, parameter
// sets in front of key frames, one slice per picture). Each run records the whole clip into one file and counts the
// writer thread alone: the CPU time of the process during the recording
// less that of the thread that feeds the frames (the writer is the only
// other thread, and the recorder's destructor has joined it). That covers
// the sample cut and key-frame test, the copy of each sample, the sample
// timing, the mov muxer (fragmented output) and the writes to the file. The
// wall-clock time of the recording, from the first frame to the file's
// final name, is printed beside it: it holds the writer's waits for the
// disk (each fragment is synced when it is complete).
//
// The ffmpeg figure is the whole process: start-up, reading and demuxing
// the clip, muxing and writing; the figure of `-f null` (the same without
// the muxer and the output file) is printed beside it. Each figure is the
// median of the runs with the smallest and largest run; the ratio is that
// of the medians, with the range the runs allow.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchMeasure.h"
#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
namespace t = kestrova::media::test;

using kestrova::bench::median;
using kestrova::bench::processCpuSeconds;
using kestrova::bench::threadCpuSeconds;

namespace {

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spreadOf(const std::vector<double>& runs) {
  Spread s;
  if (runs.empty()) return s;
  s.median = median(runs);
  s.low = s.high = runs[0];
  for (double v : runs) {
    if (v < s.low) s.low = v;
    if (v > s.high) s.high = v;
  }
  return s;
}

// CPU seconds of the writer thread for one recording of the clip; negative
// when the recording failed or lost frames.
double recordOnce(const t::ClipFrames& clip, const std::string& out, double& wallSeconds) {
  remove(out.c_str());
  const auto wallBefore = std::chrono::steady_clock::now();
  t::RecordingHandler handler;
  const double processBefore = processCpuSeconds(RUSAGE_SELF);
  const double feederBefore = threadCpuSeconds();
  {
    Recorder recorder(&handler, false);
    if (!recorder.start(out.c_str(), {})) return -1;
    RecorderStreamInfo info = clip.info();
    for (const t::ClipFrame& f : clip.frames) {
      CPMediaFrame frame = t::makeFrame(f.bytes, 1704067205LL * 1000000 + f.timeUs, f.key);
      // One slice per picture, each an in-band unit of an RTSP stream.
      frame->singleUnit = true;
      recorder.addFrame(info, frame);
    }
    recorder.stop(false);
    recorder.deliverReports();
  }
  wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double feeder = threadCpuSeconds() - feederBefore;
  const double writer = processCpuSeconds(RUSAGE_SELF) - processBefore - feeder;
  const t::Probe p = t::probe(out);
  if (!p.ok || p.pts.size() != clip.frames.size()) {
    fprintf(stderr, "recording holds %zu of %zu frames\n", p.pts.size(), clip.frames.size());
    return -1;
  }
  return writer;
}

// CPU seconds of one ffmpeg command, or negative when it failed.
double ffmpegOnce(const std::string& command) {
  const double before = processCpuSeconds(RUSAGE_CHILDREN);
  if (system(command.c_str()) != 0) return -1;
  return processCpuSeconds(RUSAGE_CHILDREN) - before;
}

void printLine(const char* what, const Spread& s) {
  printf("%-34s %7.3f s CPU  (runs %.3f .. %.3f)\n", what, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  const int runs = argc > 2 ? atoi(argv[2]) : 5;
  if (seconds <= 0 || runs <= 0) return 2;
  const std::string clipPath = "/tmp/recorder_bench_720p25.mov";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -t " +
                           std::to_string(seconds) +
                           " -c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p " + clipPath;
  if (system(make.c_str()) != 0) return 1;
  t::ClipFrames clip = t::readClip(clipPath);
  if (clip.frames.empty()) return 1;
  size_t bytes = 0;
  for (const t::ClipFrame& f : clip.frames) bytes += f.bytes.size();

  const std::string out = "/tmp/recorder_bench_out.mov";
  const std::string copy = "ffmpeg -nostdin -v error -y -i " + clipPath + " -c copy -f mov /tmp/recorder_bench_copy.mov";
  const std::string demux = "ffmpeg -nostdin -v error -y -i " + clipPath + " -c copy -f null -";
  std::vector<double> writer, wall, ffmpegMov, ffmpegNull;
  // Interleaved, so that a change of the machine's load touches both alike.
  for (int run = 0; run < runs; ++run) {
    double elapsed = 0;
    const double w = recordOnce(clip, out, elapsed);
    const double f = ffmpegOnce(copy);
    const double n = ffmpegOnce(demux);
    if (w < 0 || f < 0 || n < 0) return 1;
    writer.push_back(w);
    wall.push_back(elapsed);
    ffmpegMov.push_back(f);
    ffmpegNull.push_back(n);
  }
  const Spread w = spreadOf(writer);
  const Spread f = spreadOf(ffmpegMov);
  const Spread n = spreadOf(ffmpegNull);
  printf("clip: %zu frames, %.1f MB, 1280x720 25 fps H.264; %d runs; load %s\n", clip.frames.size(), bytes / 1e6,
         runs, kestrova::bench::loadAverage().c_str());
  printLine("recorder writer thread", w);
  const Spread r = spreadOf(wall);
  printf("%-34s %7.3f s wall (runs %.3f .. %.3f)\n", "recording, first frame to file", r.median, r.low, r.high);
  printLine("ffmpeg -c copy -f mov (process)", f);
  printLine("ffmpeg -c copy -f null (process)", n);
  printf("writer / ffmpeg -f mov: %.2f (runs allow %.2f .. %.2f)\n", f.median > 0 ? w.median / f.median : 0.0,
         f.high > 0 ? w.low / f.high : 0.0, f.low > 0 ? w.high / f.low : 0.0);
  return 0;
}
