/*
 * Passes decoder calls on to an implementation it owns, and reports failure or does nothing when
 * there is none; createNew returns null, so its callers must check the result.
 */
#include "impl/vda/VDA.h"

#include "impl/vda/VDAImpl.h"

namespace kestrova {
namespace media {

VDA* VDA::createNew() { return nullptr; }

VDA::VDA(VDAImpl* implementation) : impl_(implementation) {}

// Deletes what the constructor took over; deleting null does nothing.
VDA::~VDA() { delete impl_; }

// Without an implementation every operation fails or does nothing.
int VDA::init(int codecId) { return impl_ != nullptr ? impl_->init(codecId) : -1; }

int VDA::setup(void* output1, void* output2, int width, int height, const uint8_t* parameterSets, int length) {
  return impl_ != nullptr ? impl_->setup(output1, output2, width, height, parameterSets, length) : -1;
}

void VDA::copyPicture(AVFrame* destination, const AVFrame* source) {
  if (impl_ != nullptr) impl_->copyPicture(destination, source);
}

void VDA::close() {
  if (impl_ != nullptr) impl_->close();
}

}  // namespace media
}  // namespace kestrova
