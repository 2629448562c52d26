#pragma once
// The jitter buffer: holds a player's frames until they span the configured
// length, then releases them one by one, earliest first, to the
// controller's deliverFrame from a timer thread of its own, spaced by the
// differences of the frames' own times on a monotonic playout clock. While
// it holds fewer than two frames the controller reports BUFFERING; when it
// runs over its length by more than a second it discards the earliest
// frames and then waits for a key frame.
//
// Threads: addFrame on the thread that feeds the consumers (under the
// controller's playout mutex); setPaused, clear, drain and close on host
// threads inside control calls; the release steps on the buffer's own
// thread, which plays the frames (decoding and host callbacks included).
// No buffer lock is held while the controller is called. close waits for
// the buffer's thread, so it is never called on that thread: stop ends the
// loop there and join waits for it later, on another thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "impl/frame/CPMediaFrame.h"
#include "impl/playback/PlayoutList.h"

namespace kestrova {
namespace media {

class AudioVideoPlaybackController;

class PlayoutBuffer {
public:
  // Monotonic microseconds.
  using Clock = std::function<int64_t()>;

  // Releases from a thread of its own on the steady clock.
  PlayoutBuffer(AudioVideoPlaybackController* controller, unsigned milliseconds);
  // With `ownThread` false nothing releases by itself: a test advances its
  // clock and calls runDue.
  PlayoutBuffer(AudioVideoPlaybackController* controller, unsigned milliseconds, Clock clock, bool ownThread);
  ~PlayoutBuffer();
  PlayoutBuffer(const PlayoutBuffer&) = delete;
  PlayoutBuffer& operator=(const PlayoutBuffer&) = delete;

  // Takes a frame. True when the caller must report BUFFERING (once it
  // holds no lock).
  bool addFrame(CPMediaFrame& frame);
  void setPaused(bool paused);
  // Empties the lists (a jump).
  void clear();
  // Gives every held frame, earliest first, to deliverFrame with live
  // false, on the calling thread. After close or stop.
  void drain();
  // Makes the next released video frame a key frame.
  void setSkipToKey(bool on);
  // Cancels the release timer, ends the loop and waits for the thread.
  // Not on the buffer's own thread.
  void close();
  // Cancels the release timer and ends the loop without waiting.
  void stop();
  // As stop, and the buffer's own thread then plays what it still holds
  // as drain does, after the step it may be in: for a change made inside a
  // play on another thread, which must not wait for this thread (it may be
  // waiting for that play to end).
  void stopAndDrain();
  // Waits for a stopped buffer's thread. Not on that thread.
  void join();
  bool onOwnThread() const;

  unsigned length() const { return static_cast<unsigned>(length_ / 1000); }
  // Without a thread: the time the next release is due, -1 when none, and
  // one release step when it is due now (false when none ran).
  int64_t dueAt() const;
  bool runDue();

private:
  void run();
  void step();
  // What a step threw: STOPPED with the text as the reason.
  void failed(const char* text);
  // With the mutex held.
  void scheduleLocked(int64_t at);
  void cancelLocked() { armed_ = false; }

  AudioVideoPlaybackController* controller_;
  const int64_t length_;  // microseconds
  Clock clock_;
  PlayoutList list_;

  // Guards everything below. The list has a mutex of its own, taken
  // inside this one or alone.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;     // a release is due at due_
  int64_t due_ = 0;
  bool stepping_ = false;  // a release step runs: counts as pending
  bool skipToKey_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool drainOnExit_ = false;
  int64_t playoutClock_ = 0;  // when the next frame is due
  std::thread thread_;
};

}  // namespace media
}  // namespace kestrova
