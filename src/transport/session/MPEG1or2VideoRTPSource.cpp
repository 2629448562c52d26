#include "transport/session/MPEG1or2VideoRTPSource.h"

#include "transport/session/CodecPacketFactory.h"
#include "transport/session/MPEG1or2VideoRTPPayload.h"
#include "transport/rtp/BufferedPacket.h"

namespace {

// Start codes that open a picture: sequence header, GOP, picture.
bool opensPicture(uint8_t code) { return code == 0xB3 || code == 0xB8 || code == 0x00; }

// Picture duration in microseconds for a sequence header's frame rate code.
unsigned durationOfRateCode(unsigned code) {
  static unsigned const kDurations[] = {0, 41708, 41667, 40000, 33367, 33333, 20000, 16683, 16667};
  return code < sizeof kDurations / sizeof kDurations[0] ? kDurations[code] : 0;
}

int64_t microseconds(struct timeval const& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

struct timeval timevalOf(int64_t us) {
  struct timeval t;
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return t;
}

}  // namespace

// A packet whose frames are the pieces of the pictures it carries.
class MPEG1or2VideoBufferedPacket : public BufferedPacket {
 public:
  explicit MPEG1or2VideoBufferedPacket(MPEG1or2VideoRTPSource& source) : fSource(source) {}
  void getNextEnclosedFrameParameters(unsigned char*& framePtr, unsigned dataSize, unsigned& frameSize,
                                      unsigned& frameDurationInMicroseconds) override {
    frameSize = fSource.nextPiece(framePtr, dataSize, frameDurationInMicroseconds);
  }

 private:
  MPEG1or2VideoRTPSource& fSource;
};

MPEG1or2VideoRTPSource* MPEG1or2VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                          unsigned char rtpPayloadFormat,
                                                          unsigned rtpTimestampFrequency) {
  return new MPEG1or2VideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

MPEG1or2VideoRTPSource::MPEG1or2VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs,
                                               unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency,
                           new CodecPacketFactory<MPEG1or2VideoBufferedPacket, MPEG1or2VideoRTPSource>) {}

MPEG1or2VideoRTPSource::~MPEG1or2VideoRTPSource() = default;

bool MPEG1or2VideoRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  MPEG1or2VideoRTPPayload::Header header;
  if (!MPEG1or2VideoRTPPayload::parse(packet->data(), packet->dataSize(), header)) return false;
  fCurSeqNo = packet->rtpSeqNo();
  fCurMarker = packet->rtpMarkerBit();
  // The frame state holds only while every packet since the frame began was
  // taken in: after a loss or a dropped packet the frame is broken anyway.
  bool const contiguous = fHaveScanned && fCurSeqNo == uint16_t(fLastScannedSeqNo + 1);
  if (!contiguous) fPictureInFrame = false;
  // The bytes held back from the end of the packet before, which may begin
  // a start code, go in front of the data (in the header's place: the
  // header has at least four bytes, there are at most three).
  unsigned char* payload = packet->data();
  unsigned start = header.specialHeaderSize;
  if (contiguous) {
    start -= fCarrySize;
    for (unsigned i = 0; i < fCarrySize; ++i) payload[start + i] = fCarry[i];
  }
  fCarrySize = 0;
  fCarryPending = false;
  unsigned const size = packet->dataSize() - start;
  unsigned char const* data = payload + start;
  bool const beginsPicture = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && opensPicture(data[3]);
  // A packet that begins a picture while the frame holds one already ends
  // that frame first, with a piece of its own.
  fCloseFrameFirst = beginsPicture && fPictureInFrame;
  fCurrentPacketBeginsFrame = beginsPicture && !fCloseFrameFirst;
  fCurrentPacketCompletesFrame = fCloseFrameFirst || fCurMarker;

  // Packets of one time stamp carry pictures one after the other: each
  // picture gets the time of the one before it plus a picture's duration.
  struct timeval packetTime = packet->presentationTime();
  fNewGroupTimeUs = -1;
  if (contiguous && packet->rtpTimestamp() == fGroupTimestamp) {
    packetTime = timevalOf(fPictureTimeUs);
  } else {
    fGroupTimestamp = packet->rtpTimestamp();
    if (fCloseFrameFirst && fPictureTimeUs >= 0) {
      // The frame that ends here keeps the time of its own group.
      fNewGroupTimeUs = microseconds(packetTime);
      packetTime = timevalOf(fPictureTimeUs);
    } else {
      fPictureTimeUs = microseconds(packetTime);
    }
  }
  packet->assignMiscParams(packet->rtpSeqNo(), packet->rtpTimestamp(), packetTime,
                           packet->hasBeenSynchronizedUsingRTCP(), packet->rtpMarkerBit(), packet->timeReceived());
  if (fCloseFrameFirst) {
    // The frame in hand ends with one zero byte (stuffing before a start
    // code), made of a header byte: a frame needs a byte.
    payload[--start] = 0;
  }
  resultSpecialHeaderSize = start;
  return true;
}

unsigned MPEG1or2VideoRTPSource::nextPiece(unsigned char const* data, unsigned size,
                                           unsigned& durationInMicroseconds) {
  durationInMicroseconds = 0;
  fHaveScanned = true;
  fLastScannedSeqNo = fCurSeqNo;
  if (fCarryPending) {
    // The held-back bytes: dropped here, they come with the next packet.
    fCarryPending = false;
    fCurrentPacketCompletesFrame = false;
    return 0;
  }
  if (fCloseFrameFirst) {
    fCloseFrameFirst = false;
    fPictureInFrame = false;
    fCurrentPacketCompletesFrame = true;
    fCurrentPacketBeginsFrame = true;  // the piece after this one
    if (fNewGroupTimeUs >= 0) {
      int64_t step = fNewGroupTimeUs - fPictureTimeUs;
      durationInMicroseconds = step > 0 && step < INT64_C(10000000) ? unsigned(step) : 0;
      fPictureTimeUs = fNewGroupTimeUs;
    } else {
      durationInMicroseconds = fPictureDuration;
      fPictureTimeUs += fPictureDuration;
    }
    return 1;  // the stuffing byte
  }
  for (unsigned i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    uint8_t code = data[i + 3];
    if (opensPicture(code) && fPictureInFrame) {
      // The next picture begins in this packet.
      fPictureInFrame = false;
      fCurrentPacketCompletesFrame = true;
      fCurrentPacketBeginsFrame = true;
      durationInMicroseconds = fPictureDuration;
      fPictureTimeUs += fPictureDuration;
      return i;
    }
    if (code == 0x00) fPictureInFrame = true;
    if (code == 0xB3 && i + 7 < size) {
      unsigned duration = durationOfRateCode(data[i + 7] & 0x0F);
      if (duration != 0) fPictureDuration = duration;
    }
    i += 3;
  }
  fCurrentPacketCompletesFrame = fCurMarker;
  if (fCurMarker) {
    if (fPictureInFrame) fPictureTimeUs += fPictureDuration;
    fPictureInFrame = false;
    return size;
  }
  // A start code cut by the end of the packet would not be seen: its first
  // bytes wait for the next packet.
  unsigned carry = 0;
  if (size >= 3 && data[size - 3] == 0 && data[size - 2] == 0 && data[size - 1] == 1) {
    carry = 3;
  } else if (size >= 2 && data[size - 2] == 0 && data[size - 1] == 0) {
    carry = 2;
  } else if (size >= 1 && data[size - 1] == 0) {
    carry = 1;
  }
  for (unsigned i = 0; i < carry; ++i) fCarry[i] = data[size - carry + i];
  fCarrySize = carry;
  // Unless nothing else is left, the held-back bytes are one more piece,
  // inside the frame.
  fCarryPending = carry > 0 && carry < size;
  fCurrentPacketBeginsFrame = false;
  return size - carry;
}
