#include "impl/frame/CPMediaFrame.h"

namespace kestrova {
namespace media {

CPMediaFrame::CPMediaFrame(MediaFrame* frame) : rep_(nullptr) { reset(frame); }

CPMediaFrame::CPMediaFrame(const CPMediaFrame& other) : rep_(other.rep_) {
  if (rep_ != nullptr) rep_->count.fetch_add(1, std::memory_order_relaxed);
}

CPMediaFrame& CPMediaFrame::operator=(const CPMediaFrame& other) {
  if (rep_ != other.rep_) {
    if (other.rep_ != nullptr) other.rep_->count.fetch_add(1, std::memory_order_relaxed);
    drop();
    rep_ = other.rep_;
  }
  return *this;
}

CPMediaFrame& CPMediaFrame::operator=(CPMediaFrame&& other) noexcept {
  if (this != &other) {
    drop();
    rep_ = other.rep_;
    other.rep_ = nullptr;
  }
  return *this;
}

void CPMediaFrame::reset(MediaFrame* frame) {
  drop();
  if (frame == nullptr) return;
  try {
    rep_ = new Rep{frame, {1}};
  } catch (...) {
    delete frame;  // the handle owned it from the call on
    throw;
  }
}

long CPMediaFrame::count() const {
  return rep_ != nullptr ? rep_->count.load(std::memory_order_acquire) : 0;
}

void CPMediaFrame::drop() {
  if (rep_ == nullptr) return;
  // acq_rel: every write a holder made to the frame happens before its
  // destruction on whichever thread lets go last.
  if (rep_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete rep_->frame;
    delete rep_;
  }
  rep_ = nullptr;
}

}  // namespace media
}  // namespace kestrova
