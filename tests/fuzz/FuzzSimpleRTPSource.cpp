// Fuzz target: the packet path of SimpleRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"
#include "transport/session/SimpleRTPSource.h"

namespace {

RTPSource* makeSource(UsageEnvironment& env) {
  return SimpleRTPSource::createNew(env, nullptr, 0, 8000, "audio/PCMU", 0, false);
}

}  // namespace

KS_CODEC_SOURCE_FUZZER(makeSource)
