// Fuzz target: bytes arriving on an RTSP connection that carries interleaved
// RTP (channel 0, 2) and RTCP (channel 1), read through the connection's
// framing into an RTP source's frame assembly and an RTCP instance, until
// the peer's end of the connection closes.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/framework/FramedSource.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/RTCPInstance.h"
#include "fuzz/QuietEnvironment.h"

namespace {

class PlainSource : public MultiFramedRTPSource {
public:
  PlainSource(UsageEnvironment& env, unsigned char pt) : MultiFramedRTPSource(env, nullptr, pt, 90000) {}
};

struct Reader {
  FramedSource* source;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(4096);
  bool closed = false;
  unsigned frames = 0;
  void start() { source->getNextFrame(buffer.data(), unsigned(buffer.size()), &after, this, &onClose, this); }
  static void after(void* r, unsigned, unsigned, struct timeval, unsigned) {
    auto* self = static_cast<Reader*>(r);
    ++self->frames;
    self->start();
  }
  static void onClose(void* r) { static_cast<Reader*>(r)->closed = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
  static QuietEnvironment* env = new QuietEnvironment(*scheduler);
  if (size > 60000) return 0;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 256 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  PlainSource* video = new PlainSource(*env, 96);
  PlainSource* audio = new PlainSource(*env, 0);
  video->setStreamSocket(fds[0], 0);
  audio->setStreamSocket(fds[0], 2);
  video->setPacketReorderingThresholdTime(0);
  RTCPInstance* rtcp =
      RTCPInstance::createNew(*env, nullptr, 500, reinterpret_cast<unsigned char const*>("fuzz"), nullptr, video);
  rtcp->setStreamSocket(fds[0], 1);
  Reader videoReader{video}, audioReader{audio};
  videoReader.start();
  audioReader.start();

  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(fds[1]);  // the reads below end at the end of the input, not on a time-out

  // Each step reads at most one frame; the closure comes at the end.
  for (size_t step = 0; step < size + 8 && !videoReader.closed; ++step) scheduler->SingleStep(1);

  Medium::close(rtcp);
  Medium::close(audio);
  Medium::close(video);
  close(fds[0]);
  return 0;
}
