// Fuzz target: the packet path of MPEG4GenericRTPSource.
#include "fuzz/CodecSourceFuzzDriver.h"

KS_CODEC_SOURCE_FUZZER("v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/16000\r\na=fmtp:96 mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3\r\n")
