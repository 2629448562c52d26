/*
 * Makes a new BufferedPacket per call, ignoring the source passed in.
 */
#include "transport/BufferedPacketFactory.h"

#include "transport/BufferedPacket.h"

BufferedPacket* BufferedPacketFactory::createNewPacket(MultiFramedRTPSource* /*ourSource*/) {
  return new BufferedPacket;
}
