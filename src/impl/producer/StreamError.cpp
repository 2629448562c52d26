/*
 * Fills the exception's message and code.
 */
#include "impl/producer/StreamError.h"

namespace kestrova {
namespace media {

// runtime_error copies text, which must not be null.
StreamError::StreamError(int resultCode, const char* text) : std::runtime_error(text), code(resultCode) {}

}  // namespace media
}  // namespace kestrova
