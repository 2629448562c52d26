// Fuzz target: one received RTCP packet, through the compound-packet walk
// and through an RTCP instance's whole handling (statistics, membership,
// handlers).
#include <cstddef>
#include <cstdint>

#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/framework/Medium.h"
#include "transport/eventloop/BasicTaskScheduler.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/RTCPCompoundParser.h"
#include "transport/rtp/RTCPInstance.h"
#include "fuzz/QuietEnvironment.h"

namespace {

// Reads what the parser hands over, so that a pointer or count reaching past the packet becomes a
// real out-of-range read that a memory checker can report.
class CountingHandler : public RTCPCompoundParser::Handler {
public:
  bool onSenderReport(RTCPCompoundParser::SenderReport const& r) override { return note(r.SSRC); }
  bool onReportBlocks(uint32_t ssrc, uint8_t const* blocks, unsigned n) override {
    // A report block takes 24 bytes in RTCP, so two blocks read 48.
    for (unsigned i = 0; i < n * 24; ++i) sum += blocks[i];
    return note(ssrc);
  }
  bool onReceiverReport(uint32_t ssrc) override { return note(ssrc); }
  bool onBye(uint32_t ssrc) override { return note(ssrc); }
  bool onApp(uint32_t ssrc, char const* name) override {
    // Reads the four name characters of an APP packet and one byte after them, so the parser must
    // pass at least five readable bytes.
    for (int i = 0; i < 5; ++i) sum += unsigned(name[i]);
    return note(ssrc);
  }
  unsigned sum = 0;

private:
  bool note(uint32_t ssrc) {
    sum += ssrc;
    return true;
  }
};

class PlainSource : public MultiFramedRTPSource {
public:
  explicit PlainSource(UsageEnvironment& env) : MultiFramedRTPSource(env, nullptr, 96, 90000) {}
};

void countCall(void* counter) { ++*static_cast<unsigned*>(counter); }
void onApp(void* counter, char const* name, unsigned char*, unsigned) {
  *static_cast<unsigned*>(counter) += unsigned(name[0]);
}

struct Session {
  Session()
      : scheduler(BasicTaskScheduler::createNew()),
        env(new QuietEnvironment(*scheduler)),
        source(new PlainSource(*env)),
        rtcp(RTCPInstance::createNew(*env, nullptr, 500, reinterpret_cast<unsigned char const*>("fuzz"), nullptr,
                                     source)) {
    rtcp->setSenderReportHandler(&countCall, &calls);
    rtcp->setReceiverReportHandler(&countCall, &calls);
    rtcp->setAppPacketHandler(&onApp, &calls);
  }
  // Members are initialised in this order and each later object is built from earlier ones, so
  // moving a line would hand over a pointer that is not set yet.
  BasicTaskScheduler* scheduler;
  QuietEnvironment* env;
  PlainSource* source;
  RTCPInstance* rtcp;
  unsigned calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // Built on the first input and kept for the process, so the statistics and members that one
  // input leaves behind are there for the next. A failure may therefore depend on the inputs run
  // before it.
  static Session session;
  CountingHandler handler;
  RTCPCompoundParser::parse(data, unsigned(size), handler);
  // The BYE handler runs once; keep it armed so every input can reach it.
  session.rtcp->setByeHandler(&countCall, &session.calls, (size & 1) != 0);
  // Longer inputs reach only the parser above: 1450 bytes still go to the instance, 1451 do not.
  if (size <= 1450) session.rtcp->processIncomingPacket(data, unsigned(size), false);
  return 0;
}
