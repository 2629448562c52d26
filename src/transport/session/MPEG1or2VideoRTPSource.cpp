#include "transport/session/MPEG1or2VideoRTPSource.h"

#include "transport/session/MPEG1or2VideoRTPPayload.h"
#include "transport/rtp/BufferedPacket.h"

MPEG1or2VideoRTPSource* MPEG1or2VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                          unsigned char rtpPayloadFormat,
                                                          unsigned rtpTimestampFrequency) {
  return new MPEG1or2VideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

MPEG1or2VideoRTPSource::MPEG1or2VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs,
                                               unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency) {}

MPEG1or2VideoRTPSource::~MPEG1or2VideoRTPSource() = default;

bool MPEG1or2VideoRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  MPEG1or2VideoRTPPayload::Header header;
  if (!MPEG1or2VideoRTPPayload::parse(packet->data(), packet->dataSize(), header)) return false;
  fCurrentPacketBeginsFrame = header.beginsPicture;
  fCurrentPacketCompletesFrame = packet->rtpMarkerBit();
  resultSpecialHeaderSize = header.specialHeaderSize;
  return true;
}
