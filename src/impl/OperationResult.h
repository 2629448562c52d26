#pragma once
// A result code with its text: given with state changes, and returned by the
// socket and HTTP helpers.

#include <string>

namespace kestrova {
namespace media {

struct OperationResult {
    int code = 0;
    std::string message;
};

}  // namespace media
}  // namespace kestrova
