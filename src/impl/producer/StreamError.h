#pragma once
// The failure of a file or archive playback step: a result code (a
// KS_RESULT_CODE, or 0) with its text. Thrown and caught inside the file
// producer only.
#include <stdexcept>

namespace kestrova {
namespace media {

class StreamError : public std::runtime_error {
public:
  StreamError(int code, const char* text);
  int code;
};

}  // namespace media
}  // namespace kestrova
