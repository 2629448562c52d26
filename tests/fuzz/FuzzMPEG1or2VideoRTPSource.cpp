// Fuzz target: the packet path of MPEG1or2VideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"
#include "transport/session/MPEG1or2VideoRTPSource.h"

namespace {

RTPSource* makeSource(UsageEnvironment& env) {
  return MPEG1or2VideoRTPSource::createNew(env, nullptr, 32, 90000);
}

}  // namespace

KS_CODEC_SOURCE_FUZZER(makeSource)
