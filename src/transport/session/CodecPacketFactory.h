#pragma once
// Packet factory of a codec source whose packet class reads the source's
// state of the current packet (constructed with a reference to the source).
// Session loop thread only.

#include "transport/rtp/BufferedPacketFactory.h"

template <class Packet, class Source>
class CodecPacketFactory : public BufferedPacketFactory {
 public:
  BufferedPacket* createNewPacket(MultiFramedRTPSource* ourSource) override {
    return new Packet(*static_cast<Source*>(ourSource));
  }
};
