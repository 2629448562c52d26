// Fuzz target: the packet path of JPEGVideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"

KS_CODEC_SOURCE_FUZZER("v=0\r\nm=video 0 RTP/AVP 26\r\n")
