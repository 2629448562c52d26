// Fuzz target: the packet path of MPEG4ESVideoRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"

KS_CODEC_SOURCE_FUZZER("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n")
