/*
 * Builds packets in one fixed array, addressed by fPacketStart and an offset from it. enqueue
 * writes at the end and advances it, while insert and extract work at positions relative to the
 * packet start. The end, fPacketStart + fCurOffset, is kept within fLimit by cutting lengths to
 * the room left.
 */
#include "transport/framework/OutPacketBuffer.h"

#include <cstring>

unsigned OutPacketBuffer::maxSize = 60000;

OutPacketBuffer::OutPacketBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned maxBufferSize)
    : fPacketStart(0), fCurOffset(0), fPreferred(preferredPacketSize), fMax(maxPacketSize) {
  if (maxBufferSize == 0) maxBufferSize = maxSize;
  // Rounds up to whole packets: 60000 bytes with packets of 1456 give 61455 / 1456 = 42 packets,
  // so fLimit becomes 61152.
  unsigned maxNumPackets = maxPacketSize == 0 ? 1 : (maxBufferSize + maxPacketSize - 1) / maxPacketSize;
  if (maxNumPackets == 0) maxNumPackets = 1;
  fLimit = maxNumPackets * maxPacketSize;
  // With a packet size of 0 the limit is 0 and nothing fits, but one byte is still allocated so
  // that the pointers have an array to refer to.
  fBuf = new unsigned char[fLimit == 0 ? 1 : fLimit];
}

OutPacketBuffer::~OutPacketBuffer() { delete[] fBuf; }

void OutPacketBuffer::increment(unsigned numBytes) {
  unsigned available = totalBytesAvailable();
  fCurOffset += numBytes > available ? available : numBytes;
}

void OutPacketBuffer::enqueue(unsigned char const* from, unsigned numBytes) {
  unsigned available = totalBytesAvailable();
  if (numBytes > available) numBytes = available;
  // Data already written in place at curPtr() needs no copy, only the advance below.
  if (curPtr() != from) std::memmove(curPtr(), from, numBytes);
  increment(numBytes);
}

void OutPacketBuffer::enqueueWord(uint32_t word) {
  unsigned char bytes[4] = {static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
                            static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
  enqueue(bytes, 4);
}

void OutPacketBuffer::insert(unsigned char const* from, unsigned numBytes, unsigned toPosition) {
  unsigned realToPosition = fPacketStart + toPosition;
  if (realToPosition >= fLimit) return;
  if (realToPosition + numBytes > fLimit) numBytes = fLimit - realToPosition;
  std::memmove(&fBuf[realToPosition], from, numBytes);
  // Inserting overwrites and shifts nothing. The packet grows only when the written bytes pass its
  // end: 4 bytes at position 18 of a 20-byte packet make it 22 long.
  if (toPosition + numBytes > fCurOffset) fCurOffset = toPosition + numBytes;
}

void OutPacketBuffer::insertWord(uint32_t word, unsigned toPosition) {
  unsigned char bytes[4] = {static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
                            static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
  insert(bytes, 4, toPosition);
}

void OutPacketBuffer::extract(unsigned char* to, unsigned numBytes, unsigned fromPosition) const {
  unsigned realFromPosition = fPacketStart + fromPosition;
  // The bound is the buffer, not the packet's end, so a read past the packet yields whatever the
  // buffer holds there.
  if (realFromPosition >= fLimit) return;
  if (realFromPosition + numBytes > fLimit) numBytes = fLimit - realFromPosition;
  std::memmove(to, &fBuf[realFromPosition], numBytes);
}

uint32_t OutPacketBuffer::extractWord(unsigned fromPosition) const {
  // Bytes that extract cannot deliver stay 0.
  unsigned char bytes[4] = {0, 0, 0, 0};
  extract(bytes, 4, fromPosition);
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

void OutPacketBuffer::skipBytes(unsigned numBytes) { increment(numBytes); }

void OutPacketBuffer::adjustPacketStart(unsigned numBytes) {
  fPacketStart += numBytes;
  if (fPacketStart > fLimit) fPacketStart = fLimit;
  // The end stays where it was: with start 0 and offset 100, moving by 40 gives start 40 and
  // offset 60.
  fCurOffset = fCurOffset > numBytes ? fCurOffset - numBytes : 0;
}

void OutPacketBuffer::resetPacketStart() {
  // Adding the old start keeps the end in place, so the packet now spans everything from the
  // buffer's beginning.
  fCurOffset += fPacketStart;
  fPacketStart = 0;
}
