/*
 * Passes each packet's bytes after a fixed offset on as frame data. createNew is the public way
 * in, as the constructor is protected, and processSpecialHeader reports the bytes to skip and
 * whether the frame ends.
 */
#include "transport/session/SimpleRTPSource.h"

#include "transport/framework/strDup.h"
#include "transport/rtp/BufferedPacket.h"

SimpleRTPSource* SimpleRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                            unsigned rtpTimestampFrequency, char const* mimeTypeString,
                                            unsigned offset, bool doNormalMBitRule) {
  return new SimpleRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, mimeTypeString, offset,
                             doNormalMBitRule);
}

SimpleRTPSource::SimpleRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                 unsigned rtpTimestampFrequency, char const* mimeTypeString, unsigned offset,
                                 bool doNormalMBitRule)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fMIMEtypeString(strDup(mimeTypeString)),
      fOffset(offset),
      fUseMBitForFrameEnd(doNormalMBitRule) {}

SimpleRTPSource::~SimpleRTPSource() { delete[] fMIMEtypeString; }

bool SimpleRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  // A packet of exactly fOffset bytes is refused too, since no data would follow the skip: with an
  // offset of 4, 4 bytes fail and 5 pass.
  if (packet->dataSize() <= fOffset) return false;
  fCurrentPacketBeginsFrame = true;
  // With the marker rule off, each accepted packet completes its frame.
  fCurrentPacketCompletesFrame = !fUseMBitForFrameEnd || packet->rtpMarkerBit();
  resultSpecialHeaderSize = fOffset;
  return true;
}
