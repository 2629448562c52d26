// CPU time of the recorder writing a 720p25 H.264 clip held in memory,
// beside `ffmpeg -c copy` remuxing the same clip into a .mov.
//
//   build/bench/recorder_write_bench [seconds]   (default 60)
//
// Makes the clip with the ffmpeg CLI in /tmp, reads it into frames as the
// video consumer hands them on, then records it once and prints both CPU
// times (user + system) and their ratio.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchMeasure.h"
#include "impl/record/RecordedFile.h"
#include "impl/record/Recorder.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
namespace t = kestrova::media::test;

using kestrova::bench::processCpuSeconds;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  const std::string clipPath = "/tmp/recorder_bench_720p25.mov";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -t " +
                           std::to_string(seconds) +
                           " -c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p " + clipPath;
  if (system(make.c_str()) != 0) return 1;
  t::ClipFrames clip = t::readClip(clipPath);
  if (clip.frames.empty()) return 1;

  t::RecordingHandler handler;
  const std::string out = "/tmp/recorder_bench_out.mov";
  remove(out.c_str());
  const double before = processCpuSeconds(RUSAGE_SELF);
  {
    Recorder recorder(&handler, false);
    if (!recorder.start(out.c_str(), {})) return 1;
    RecorderStreamInfo info = clip.info();
    for (const t::ClipFrame& f : clip.frames) {
      CPMediaFrame frame = t::makeFrame(f.bytes, 1704067205LL * 1000000 + f.timeUs, f.key);
      recorder.addFrame(info, frame);
    }
    recorder.stop(false);
    recorder.deliverReports();
  }
  const double recorderCpu = processCpuSeconds(RUSAGE_SELF) - before;

  const double childBefore = processCpuSeconds(RUSAGE_CHILDREN);
  const std::string copy = "ffmpeg -nostdin -v error -y -i " + clipPath + " -c copy -f mov /tmp/recorder_bench_copy.mov";
  if (system(copy.c_str()) != 0) return 1;
  const double ffmpegCpu = processCpuSeconds(RUSAGE_CHILDREN) - childBefore;
  printf("frames %zu, recorder %.3f s CPU, ffmpeg -c copy %.3f s CPU, ratio %.2f\n", clip.frames.size(), recorderCpu,
         ffmpegCpu, ffmpegCpu > 0 ? recorderCpu / ffmpegCpu : 0.0);
  return 0;
}
