// Fuzz target: the packet path of SimpleRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"

KS_CODEC_SOURCE_FUZZER("v=0\r\nm=audio 0 RTP/AVP 0\r\n")
