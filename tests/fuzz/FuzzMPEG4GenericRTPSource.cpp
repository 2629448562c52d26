// Fuzz target: the packet path of MPEG4GenericRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"
#include "transport/session/MPEG4GenericRTPSource.h"

namespace {

RTPSource* makeSource(UsageEnvironment& env) {
  return MPEG4GenericRTPSource::createNew(env, nullptr, 96, 16000, "audio", "AAC-hbr", 13, 3, 3);
}

}  // namespace

KS_CODEC_SOURCE_FUZZER(makeSource)
