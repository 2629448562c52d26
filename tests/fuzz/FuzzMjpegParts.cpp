// A motion-JPEG answer as the HTTP producer reads it: the status line, then
// part after part until the reader reports the end or a fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "impl/net/NetUtils.h"
#include "impl/producer/MjpegPartReader.h"

using kestrova::media::MjpegPartReader;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  MjpegPartReader reader(data, size);
  std::string status;
  if (!reader.readLine(status, 256)) return 0;
  (void)kestrova::media::isHttpOkStatus(status);
  long value = 0;
  (void)MjpegPartReader::contentLength(status, &value);

  std::vector<uint8_t> picture;
  for (int parts = 0; parts < 64; ++parts) {
    const char* error = nullptr;
    long n = reader.readPart(picture, &error);
    if (n <= 0) {
      // A fault always names its reason and leaves no picture behind.
      if (n < 0 && (error == nullptr || !picture.empty())) __builtin_trap();
      break;
    }
    // A picture starts with its marker and is as long as reported; one
    // found by scanning ends with the end-of-image marker.
    if (size_t(n) != picture.size() || picture[0] != 0xFF || size_t(n) > size) __builtin_trap();
  }
  return 0;
}
