// Fuzz target: bytes arriving on an RTSP connection that carries interleaved
// RTP (channel 0, 2) and RTCP (channel 1), read through the connection's
// framing into an RTP source's frame assembly and an RTCP instance, until
// the peer's end of the connection closes. The connection's descriptor
// reads the input from memory, and the target steps the loop itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/framework/FramedSource.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/RTCPInstance.h"
#include "fuzz/QuietEnvironment.h"
#include "fuzz/ServedConnection.h"
#include "fuzz/StepScheduler.h"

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
  static StepScheduler* scheduler = new StepScheduler;
  static QuietEnvironment* env = new QuietEnvironment(*scheduler);
  if (size > 60000) return 0;

  int const sock = ServedConnection::SOCKET_NUM;
  PlainSource* video = new PlainSource(*env, 96);
  PlainSource* audio = new PlainSource(*env, 0);
  video->setStreamSocket(sock, 0);
  audio->setStreamSocket(sock, 2);
  video->setPacketReorderingThresholdTime(0);
  RTCPInstance* rtcp =
      RTCPInstance::createNew(*env, nullptr, 500, reinterpret_cast<unsigned char const*>("fuzz"), nullptr, video);
  rtcp->setStreamSocket(sock, 1);
  Reader videoReader{video}, audioReader{audio};
  videoReader.start();
  audioReader.start();

  // The whole input is waiting, then the peer closes: the reads below end
  // at the end of the input, not on a time-out.
  ServedConnection connection;
  connection.serve(data, size, true);
  connection.attach(*env);
  // Each step reads at most one frame and runs at most one due task, as the
  // loop does; the closure comes at the end.
  for (size_t step = 0; step < size + 8 && !videoReader.closed; ++step) {
    if (!scheduler->handleReadable(sock)) break;
    scheduler->SingleStep();
  }
  scheduler->runDueTasks();

  Medium::close(rtcp);
  Medium::close(audio);
  Medium::close(video);
  return 0;
}
