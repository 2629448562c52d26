/*
 * Turns H.264 RTP packets into NAL units on top of the multi-framed source it derives from.
 * processSpecialHeader classifies a packet and leaves its aggregation flag in the source, and the
 * packet objects made by the factory read that flag through their reference when asked for the
 * next frame size. A packet's header therefore has to be processed before its frames are sized.
 */
#include "transport/session/H264VideoRTPSource.h"

#include "transport/session/H264RTPPayload.h"
#include "transport/session/CodecPacketFactory.h"
#include "transport/rtp/BufferedPacket.h"

// A packet whose frames are the NAL units of a STAP-A, each behind its size.
class H264BufferedPacket : public BufferedPacket {
 public:
  explicit H264BufferedPacket(H264VideoRTPSource& source) : fSource(source) {}
  unsigned nextEnclosedFrameSize(unsigned char*& framePtr, unsigned dataSize) override {
    if (!fSource.fCurPacketIsAggregated) return dataSize;
    size_t fieldBytes = 0;
    size_t unitSize = H264RTPPayload::nextAggregatedUnitSize(framePtr, dataSize, fieldBytes);
    // Moves the caller's pointer onto the NAL unit itself: with 00 05 in front it advances by 2
    // and 5 is returned. If no unit fits, it stays put and the size is 0.
    framePtr += fieldBytes;
    return static_cast<unsigned>(unitSize);
  }

 private:
  H264VideoRTPSource& fSource;
};

H264VideoRTPSource* H264VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                  unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency) {
  return new H264VideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

H264VideoRTPSource::H264VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                       unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency,
                           new CodecPacketFactory<H264BufferedPacket, H264VideoRTPSource>) {
  fFragmentsMarkBothEnds = true;
}

H264VideoRTPSource::~H264VideoRTPSource() = default;

bool H264VideoRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  H264RTPPayload::Header header;
  if (!H264RTPPayload::parse(packet->data(), packet->dataSize(), header)) return false;
  // Set only once parse has accepted the payload; a refused packet leaves the previous packet's
  // flags unchanged.
  fCurPacketIsAggregated = header.aggregated;
  fCurrentPacketBeginsFrame = header.beginsFrame;
  fCurrentPacketCompletesFrame = header.completesFrame;
  resultSpecialHeaderSize = header.specialHeaderSize;
  return true;
}
