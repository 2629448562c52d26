#pragma once
// Makes the packets of a multi-framed source; codec sources supply their own
// factories for their own packet classes.
// Called only on the session's loop thread.

class BufferedPacket;
class MultiFramedRTPSource;

class BufferedPacketFactory {
public:
  BufferedPacketFactory() = default;
  virtual ~BufferedPacketFactory() = default;
  BufferedPacketFactory(BufferedPacketFactory const&) = delete;
  BufferedPacketFactory& operator=(BufferedPacketFactory const&) = delete;

  virtual BufferedPacket* createNewPacket(MultiFramedRTPSource* ourSource);
};
