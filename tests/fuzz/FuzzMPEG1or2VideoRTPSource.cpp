// Fuzz target: the packet path of MPEG1or2VideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"

KS_CODEC_SOURCE_FUZZER("v=0\r\nm=video 0 RTP/AVP 32\r\n")
