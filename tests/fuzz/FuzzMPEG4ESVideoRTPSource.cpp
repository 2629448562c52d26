// Fuzz target: the packet path of MPEG4ESVideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"
#include "transport/session/MPEG4ESVideoRTPSource.h"

namespace {

RTPSource* makeSource(UsageEnvironment& env) {
  return MPEG4ESVideoRTPSource::createNew(env, nullptr, 96, 90000);
}

}  // namespace

KS_CODEC_SOURCE_FUZZER(makeSource)
