#include "transport/rtp/BufferedPacket.h"

#include <cstring>
#include <netinet/in.h>

#include "transport/rtp/RTPInterface.h"

BufferedPacket::BufferedPacket() : fPacketSize(PACKET_SIZE), fBuf(new unsigned char[PACKET_SIZE]) {}

BufferedPacket::~BufferedPacket() {
  // Iteratively, so a long reorder list cannot exhaust the stack.
  BufferedPacket* next = fNextPacket;
  while (next != nullptr) {
    BufferedPacket* after = next->fNextPacket;
    next->fNextPacket = nullptr;
    delete next;
    next = after;
  }
  delete[] fBuf;
}

void BufferedPacket::reset() {
  fHead = fTail = 0;
  fUseCount = 0;
  fHeaderNoted = false;
}

void BufferedPacket::noteHeader(unsigned specialHeaderSize, bool beginsFrame, bool completesFrame) {
  fHeaderNoted = true;
  fSpecialHeaderSize = specialHeaderSize;
  fBeginsFrame = beginsFrame;
  fCompletesFrame = completesFrame;
}

unsigned BufferedPacket::nextEnclosedFrameSize(unsigned char*& /*framePtr*/, unsigned dataSize) {
  return dataSize;
}

void BufferedPacket::getNextEnclosedFrameParameters(unsigned char*& framePtr, unsigned dataSize,
                                                    unsigned& frameSize,
                                                    unsigned& frameDurationInMicroseconds) {
  frameSize = nextEnclosedFrameSize(framePtr, dataSize);
  frameDurationInMicroseconds = 0;
}

bool BufferedPacket::fillInData(RTPInterface& rtpInterface) {
  reset();
  unsigned numBytesRead = 0;
  struct sockaddr_in fromAddress;
  if (!rtpInterface.handleRead(&fBuf[fTail], fPacketSize - fTail, numBytesRead, fromAddress))
    return false;
  fTail += numBytesRead;
  return true;
}

void BufferedPacket::assignMiscParams(uint16_t rtpSeqNo, uint32_t rtpTimestamp,
                                      struct timeval presentationTime,
                                      bool hasBeenSyncedUsingRTCP, bool rtpMarkerBit,
                                      struct timeval timeReceived) {
  fRTPSeqNo = rtpSeqNo;
  fRTPTimestamp = rtpTimestamp;
  fPresentationTime = presentationTime;
  fHasBeenSyncedUsingRTCP = hasBeenSyncedUsingRTCP;
  fRTPMarkerBit = rtpMarkerBit;
  fTimeReceived = timeReceived;
}

void BufferedPacket::skip(unsigned numBytes) {
  fHead += numBytes;
  if (fHead > fTail) fHead = fTail;
}

void BufferedPacket::removePadding(unsigned numBytes) {
  if (numBytes > fTail - fHead) numBytes = fTail - fHead;
  fTail -= numBytes;
}

void BufferedPacket::appendData(unsigned char const* newData, unsigned numBytes) {
  unsigned room = fPacketSize - fTail;
  if (numBytes > room) numBytes = room;
  std::memmove(&fBuf[fTail], newData, numBytes);
  fTail += numBytes;
}

void BufferedPacket::use(unsigned char* to, unsigned toSize, unsigned& bytesUsed,
                         unsigned& bytesTruncated, uint16_t& rtpSeqNo, uint32_t& rtpTimestamp,
                         struct timeval& presentationTime, bool& hasBeenSyncedUsingRTCP,
                         bool& rtpMarkerBit) {
  unsigned char* origFramePtr = &fBuf[fHead];
  unsigned char* newFramePtr = origFramePtr;
  unsigned frameSize = 0, frameDurationInMicroseconds = 0;
  getNextEnclosedFrameParameters(newFramePtr, fTail - fHead, frameSize,
                                 frameDurationInMicroseconds);
  // A codec packet class may move the frame start past a per-frame header;
  // neither it nor the frame may reach past the data that is there.
  unsigned char* end = &fBuf[fTail];
  if (newFramePtr < origFramePtr || newFramePtr > end) newFramePtr = end;
  unsigned available = unsigned(end - newFramePtr);
  if (frameSize > available) frameSize = available;

  if (frameSize > toSize) {
    bytesTruncated = frameSize - toSize;
    bytesUsed = toSize;
  } else {
    bytesTruncated = 0;
    bytesUsed = frameSize;
  }
  if (bytesUsed > 0) std::memmove(to, newFramePtr, bytesUsed);
  fHead = unsigned(newFramePtr - fBuf) + frameSize;
  // A frame of no bytes would leave the packet stuck on the same spot.
  if (frameSize == 0) fHead = fTail;
  ++fUseCount;

  rtpSeqNo = fRTPSeqNo;
  rtpTimestamp = fRTPTimestamp;
  presentationTime = fPresentationTime;
  hasBeenSyncedUsingRTCP = fHasBeenSyncedUsingRTCP;
  // The marker belongs to the packet's last unit: the units an aggregate
  // carries before it (an H.264 STAP-A of slices) do not end the picture.
  rtpMarkerBit = fRTPMarkerBit && !hasUsableData();

  // The next frame in the same packet follows this one.
  fPresentationTime.tv_usec += frameDurationInMicroseconds;
  if (fPresentationTime.tv_usec >= 1000000) {
    fPresentationTime.tv_sec += fPresentationTime.tv_usec / 1000000;
    fPresentationTime.tv_usec %= 1000000;
  }
}
