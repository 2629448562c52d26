// Fuzz target: the packet path of H264VideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"
#include "transport/session/H264VideoRTPSource.h"

namespace {

RTPSource* makeSource(UsageEnvironment& env) {
  return H264VideoRTPSource::createNew(env, nullptr, 96, 90000);
}

}  // namespace

KS_CODEC_SOURCE_FUZZER(makeSource)
