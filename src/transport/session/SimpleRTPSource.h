#pragma once
// RTP source for payload formats without a payload header (PCMU, PCMA, L16,
// L8): each packet is one frame, optionally after a fixed offset. Audio
// marks talk spurts, not frame ends, with the marker bit, so the marker
// rule is off for it. Session loop thread only.

#include "transport/rtp/MultiFramedRTPSource.h"

class SimpleRTPSource : public MultiFramedRTPSource {
 public:
  static SimpleRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                    unsigned rtpTimestampFrequency, char const* mimeTypeString,
                                    unsigned offset = 0, bool doNormalMBitRule = true);

  char const* MIMEtype() const { return fMIMEtypeString; }

 protected:
  SimpleRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                  unsigned rtpTimestampFrequency, char const* mimeTypeString, unsigned offset,
                  bool doNormalMBitRule);
  ~SimpleRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

 private:
  char* fMIMEtypeString;
  unsigned fOffset;
  bool fUseMBitForFrameEnd;
};
