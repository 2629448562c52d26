/*
 * Returns a new plain packet, whose enclosed frame is all its data.
 */
#include "transport/rtp/BufferedPacketFactory.h"

#include "transport/rtp/BufferedPacket.h"

BufferedPacket* BufferedPacketFactory::createNewPacket(MultiFramedRTPSource* /*ourSource*/) {
  return new BufferedPacket;
}
