/*
 * Reads the fixed header for its flags and picture type, then looks at the first data bytes to
 * tell whether a picture opens there.
 */
#include "transport/session/MPEG1or2VideoRTPPayload.h"

bool MPEG1or2VideoRTPPayload::parse(uint8_t const* payload, size_t size, Header& header) {
  header = Header();
  if (size < 4) return false;
  bool extension = (payload[0] & 0x04) != 0;  // T bit: an MPEG-2 header follows
  header.specialHeaderSize = extension ? 8 : 4;
  // At least one data byte must follow: with the extension, 8 bytes are refused and 9 pass.
  if (size <= header.specialHeaderSize) return false;
  header.sequenceHeaderPresent = (payload[2] & 0x20) != 0;
  header.beginsSlice = (payload[2] & 0x10) != 0;
  header.endsSlice = (payload[2] & 0x08) != 0;
  header.pictureType = payload[2] & 0x07;
  uint8_t const* data = payload + header.specialHeaderSize;
  size_t dataSize = size - header.specialHeaderSize;
  if (dataSize >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
    uint8_t code = data[3];
    header.beginsPicture = code == 0xB3 || code == 0xB8 || code == 0x00;
  }
  return true;
}
