/*
 * Delivers MPEG-4 video packets without stripping anything, and cuts a packet with the marker bit
 * into one piece per VOP. processSpecialHeader sets the two frame flags first; the packet class
 * then reads them each time it is asked for the next piece, and firstFrameSize finds the cut.
 */
#include "transport/session/MPEG4ESVideoRTPSource.h"

#include "transport/session/CodecPacketFactory.h"
#include "transport/rtp/BufferedPacket.h"

namespace {
constexpr uint8_t kVOPStartCode = 0xB6;

// Start codes that open a new picture: visual object sequence, group of
// VOPs, visual object, VOP, and video object / object layer (0x00-0x2F).
bool beginsPicture(uint8_t code) {
  return code == 0xB0 || code == 0xB3 || code == 0xB5 || code == kVOPStartCode || code <= 0x2F;
}
}  // namespace

size_t MPEG4ESVideoRTPSource::firstFrameSize(uint8_t const* data, size_t size, bool insideVOP) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    uint8_t code = data[i + 3];
    // Cuts only once a VOP has been seen, so headers stay with the VOP after them: with B3 at 0,
    // B6 at 7 and B6 at 40, the first piece is 40 bytes. Requiring i > 0 rules out an empty piece.
    if (insideVOP && beginsPicture(code) && i > 0) return i;
    if (code == kVOPStartCode) insideVOP = true;
    // With the loop's own step this lands on the code byte, which may itself be the first zero of
    // another start code.
    i += 2;
  }
  return size;
}

class MPEG4ESBufferedPacket : public BufferedPacket {
 public:
  explicit MPEG4ESBufferedPacket(MPEG4ESVideoRTPSource& source) : fSource(source) {}
  unsigned nextEnclosedFrameSize(unsigned char*& framePtr, unsigned dataSize) override {
    // A packet that leaves its last VOP unfinished is one piece of a frame.
    if (!fSource.fCurrentPacketCompletesFrame) return dataSize;
    // Only the first piece of a packet can continue an earlier VOP; later ones start at the start
    // code where the last cut was made.
    bool insideVOP = useCount() == 0 && !fSource.fCurrentPacketBeginsFrame;
    return static_cast<unsigned>(MPEG4ESVideoRTPSource::firstFrameSize(framePtr, dataSize, insideVOP));
  }

 private:
  MPEG4ESVideoRTPSource& fSource;
};

MPEG4ESVideoRTPSource* MPEG4ESVideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                        unsigned char rtpPayloadFormat,
                                                        unsigned rtpTimestampFrequency) {
  return new MPEG4ESVideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

MPEG4ESVideoRTPSource::MPEG4ESVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs,
                                             unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency,
                           new CodecPacketFactory<MPEG4ESBufferedPacket, MPEG4ESVideoRTPSource>) {}

MPEG4ESVideoRTPSource::~MPEG4ESVideoRTPSource() = default;

bool MPEG4ESVideoRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  unsigned char const* data = packet->data();
  unsigned size = packet->dataSize();
  if (size == 0) return false;
  // Any start code counts here, not just those beginsPicture accepts.
  fCurrentPacketBeginsFrame = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1;
  fCurrentPacketCompletesFrame = packet->rtpMarkerBit();
  resultSpecialHeaderSize = 0;
  return true;
}
