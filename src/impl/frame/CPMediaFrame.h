#pragma once
// Counted handle of a MediaFrame. Copies share one representation
// {frame, count}; the count changes atomically, and releasing the last handle
// destroys the frame. A handle may be empty ("no frame"). One handle object is
// used by one thread at a time; copies may live on any threads.
#include <atomic>

#include "impl/frame/MediaFrame.h"

namespace kestrova {
namespace media {

class CPMediaFrame {
public:
  CPMediaFrame() : rep_(nullptr) {}
  // Takes ownership of `frame` (may be null: an empty handle).
  explicit CPMediaFrame(MediaFrame* frame);
  CPMediaFrame(const CPMediaFrame& other);
  CPMediaFrame(CPMediaFrame&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  CPMediaFrame& operator=(const CPMediaFrame& other);
  CPMediaFrame& operator=(CPMediaFrame&& other) noexcept;
  ~CPMediaFrame() { drop(); }

  MediaFrame* get() const { return rep_ != nullptr ? rep_->frame : nullptr; }
  MediaFrame* operator->() const { return get(); }
  MediaFrame& operator*() const { return *get(); }
  bool null() const { return get() == nullptr; }
  explicit operator bool() const { return !null(); }
  // Makes this handle hold `frame` alone (null empties it).
  void reset(MediaFrame* frame = nullptr);
  // Number of handles sharing the frame; 0 for an empty handle.
  long count() const;

private:
  struct Rep {
    MediaFrame* frame;
    std::atomic<long> count;
  };
  void drop();

  Rep* rep_;
};

}  // namespace media
}  // namespace kestrova
