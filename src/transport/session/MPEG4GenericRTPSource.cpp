/*
 * Turns RFC 3640 RTP packets into access units. For each packet, processSpecialHeader parses the
 * AU headers into fAUSizes, reports how many bytes they take and sets the frame flags; the packet
 * class then looks up its frame lengths there. The sizes are held by the source, not the packet,
 * so they describe only the packet parsed last.
 */
#include "transport/session/MPEG4GenericRTPSource.h"

#include "transport/framework/strDup.h"
#include "transport/session/CodecPacketFactory.h"
#include "transport/rtp/BufferedPacket.h"

// A packet whose frames are the access units its AU headers announce.
class MPEG4GenericBufferedPacket : public BufferedPacket {
 public:
  explicit MPEG4GenericBufferedPacket(MPEG4GenericRTPSource& source) : fSource(source) {}
  unsigned nextEnclosedFrameSize(unsigned char*& /*framePtr*/, unsigned dataSize) override {
    unsigned index = useCount();
    // Without an announced size for this index, the rest of the payload counts as one frame.
    if (index >= fSource.fAUSizes.size()) return dataSize;
    unsigned size = fSource.fAUSizes[index];
    // Capped at the bytes left: a fragment that announces 3000 bytes with 1400 present gives 1400.
    return size < dataSize ? size : dataSize;
  }

 private:
  MPEG4GenericRTPSource& fSource;
};

MPEG4GenericRTPSource* MPEG4GenericRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                        unsigned char rtpPayloadFormat,
                                                        unsigned rtpTimestampFrequency, char const* mediumName,
                                                        char const* mode, unsigned sizeLength,
                                                        unsigned indexLength, unsigned indexDeltaLength) {
  return new MPEG4GenericRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, mediumName, mode,
                                   sizeLength, indexLength, indexDeltaLength);
}

MPEG4GenericRTPSource::MPEG4GenericRTPSource(UsageEnvironment& env, Groupsock* RTPgs,
                                             unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency,
                                             char const* mediumName, char const* mode, unsigned sizeLength,
                                             unsigned indexLength, unsigned indexDeltaLength)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency,
                           new CodecPacketFactory<MPEG4GenericBufferedPacket, MPEG4GenericRTPSource>),
      fMediumName(strDup(mediumName)),
      fMode(strDup(mode)),
      fLayout{sizeLength, indexLength, indexDeltaLength} {}

MPEG4GenericRTPSource::~MPEG4GenericRTPSource() {
  delete[] fMediumName;
  delete[] fMode;
}

bool MPEG4GenericRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  size_t sectionSize = 0;
  if (!MPEG4GenericAUHeaders::parse(packet->data(), packet->dataSize(), fLayout, sectionSize, fAUSizes)) {
    // Sizes from a failed parse must not serve as frame lengths.
    fAUSizes.clear();
    return false;
  }
  // A fragmented AU: the packet after the one with the marker starts a new AU.
  fCurrentPacketBeginsFrame = fCurrentPacketCompletesFrame;
  // Must follow the line above, which needs the previous packet's marker. With markers 0, 0, 1, 0,
  // the fourth packet begins a frame because the third completed one.
  fCurrentPacketCompletesFrame = packet->rtpMarkerBit();
  resultSpecialHeaderSize = static_cast<unsigned>(sectionSize);
  return true;
}
