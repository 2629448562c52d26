// Fuzz target: the packet path of JPEGVideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"
#include "transport/session/JPEGVideoRTPSource.h"

namespace {

RTPSource* makeSource(UsageEnvironment& env) {
  return JPEGVideoRTPSource::createNew(env, nullptr, 26, 90000);
}

}  // namespace

KS_CODEC_SOURCE_FUZZER(makeSource)
