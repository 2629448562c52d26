#pragma once
// The platform's in-band frame header, "KSTime: %ld.%d;Size: %d;ObjsSize: %d"
// followed by a NUL byte and ObjsSize bytes of object metadata (or the short
// form "KSTime: %ld.%d" and a NUL). Plain functions over a byte range that
// never read outside it and never write it; any thread.
#include <cstddef>
#include <cstdint>

namespace kestrova {
namespace media {

class InBandHeader {
public:
  static const char kTag[];  // "KSTime: "
  static const size_t kTagLength = 8;
  // Longest header text that is parsed; longer texts are cut for parsing.
  static const size_t kMaxText = 255;

  struct Fields {
    int count = 0;  // fields read: 4 full form, 2 short form, else malformed
    int64_t seconds = 0;
    int64_t microseconds = 0;
    int size = 0;      // MJPEG: declared size of the whole image
    int objsSize = 0;  // metadata bytes after the NUL
    size_t textLength = 0;  // header text bytes before the NUL
    bool terminated = false;  // a NUL ends the text inside the range
  };

  // First tag starting at 0 .. length - 9; -1 when there is none.
  static long findForward(const uint8_t* data, size_t length);
  // Last tag starting at length - 8 down to 1 (position 0 is not tried);
  // -1 when there is none.
  static long findBackward(const uint8_t* data, size_t length);
  // First tag starting inside data[0 .. min(length, limit)); -1 when none.
  static long findNear(const uint8_t* data, size_t length, size_t limit);

  // Reads the header that starts at data[0] and may extend to data[length].
  static Fields parse(const uint8_t* data, size_t length);
  // Like parse, but stops after the time (short form only).
  static Fields parseTime(const uint8_t* data, size_t length);

  // The header text as a NUL-terminated copy (at most kMaxText bytes), for
  // messages.
  static void text(const uint8_t* data, size_t length, char (&out)[kMaxText + 1]);

private:
  static Fields read(const uint8_t* data, size_t length, bool timeOnly);
};

}  // namespace media
}  // namespace kestrova
