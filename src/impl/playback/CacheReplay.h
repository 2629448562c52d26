#pragma once
// Replays the frame cache from its cursor on the calling thread, paced by
// the frames' own times and the player's speed: forward (video, and audio at
// speed 1.0 outside step mode) until the cache ends or reaches the mark where
// the server stream goes on, or backward over the key frames to the oldest
// one. The player it replays for decides what a replayed frame does.
//
// Threads: run on the thread that asks for a replay (a host thread resuming
// the player); end, wake, finish, startAtKeyFrame, dropsLive and the queries
// from any thread. One replay at a time: a run while another thread replays
// returns at once. The mutex guards who replays and is only held to change
// that or for a paced wait, never while a frame plays or the player is told
// anything.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "impl/frame/CPMediaFrame.h"

namespace kestrova {
namespace media {

class Cache;

class CacheReplay {
public:
  // What a replay needs from the player it plays for. The reads only read
  // flags (a paced wait asks replayPaused with the replay's mutex held); the
  // others run on the replaying thread with no replay lock held.
  class Player {
  public:
    virtual ~Player() = default;
    // A pause ends a replay at its next step or wait.
    virtual bool replayPaused() const = 0;
    // Receiving from the server and not paused: the cursor is at the newest
    // frame, which has been played already.
    virtual bool playingLive() const = 0;
    virtual float replaySpeed() const = 0;
    virtual bool replayStepMode() const = 0;
    virtual bool replayHasVideo() const = 0;
    virtual bool replayWaitsForKeyFrame() const = 0;
    virtual void setReplayWaitsForKeyFrame(bool on) = 0;
    // The replay goes `direction`; `fromCache`: it plays from the cache now
    // (otherwise, forward while live plays, there is nothing to replay).
    virtual void replayStarts(int direction, bool fromCache) = 0;
    // Before the replay's first frame plays (the player reports it).
    virtual void replayReported() = 0;
    // Plays a replayed frame; false when nothing takes frames of its type.
    virtual bool playReplayed(CPMediaFrame& frame) = 0;
    // The cached data ends at a marked frame: the server goes on from there.
    virtual void replayReachedMark(int64_t seconds) = 0;
  };

  // Monotonic microseconds, and a paced wait of the given microseconds.
  using Clock = std::function<int64_t()>;
  using Wait = std::function<void(int64_t)>;

  // Neither is owned; both outlive the replay.
  CacheReplay(Player* player, Cache* cache);
  CacheReplay(const CacheReplay&) = delete;
  CacheReplay& operator=(const CacheReplay&) = delete;

  // Replays from the cursor in `direction` (below 0: backward). False when
  // the replay ended because the player was paused or the replays ended:
  // wake (after a pause), end and finish end a paced wait at once. Once it
  // has played anything, or a live video frame was dropped meanwhile, video
  // waits for a key frame afterwards. A call while another thread replays,
  // or after end, returns false at once. Forward while the stream plays live
  // nothing is replayed (true).
  bool run(int direction);
  bool isReplaying() const { return replaying_.load(); }
  // A live frame while a replay plays: true when it is dropped (then live
  // video goes on at a key frame after the replay).
  bool dropsLive(int mediaType);
  // A jump landed in the cache: the next forward replay starts at a key
  // frame, whatever live frames did to the key-frame wait meanwhile.
  void startAtKeyFrame() { fromKey_.store(true); }
  // The player paused: a paced wait ends at once.
  void wake();
  // The session ends: a running replay stops at its next step or wait, and
  // none starts any more. Does not wait for it.
  void end();
  // end, then waits until a replay on another thread has returned (one on
  // the calling thread is not waited for).
  void finish();
  // For tests: the replay reads `clock` and calls `wait` for each paced
  // wait instead of waiting itself (nothing interrupts such a wait).
  void setClock(Clock clock, Wait wait);

  // True while the calling thread plays a replayed frame.
  static bool playingReplay();

private:
  // The pace of one replay: the stream time of the last frame that set it
  // and how long that frame's play took.
  struct Pace {
    bool started = false;
    int64_t previous = 0;
    int64_t took = 0;
  };
  enum class Played { kEnded, kNoConsumer, kPlayed };

  bool forward();
  bool backward();
  bool ended() const;
  // Reports the replay before its first frame; false when the replay ended
  // meanwhile.
  bool report(bool& reported);
  // Waits for the frame's time when it is `paced` (and not the first),
  // then plays it; `direction` tells which way stream time runs.
  Played playPaced(CPMediaFrame& frame, Pace& pace, bool paced, int direction);
  // The paced wait before a frame `distance` microseconds of stream time
  // after the one played before it, whose play took `took` microseconds.
  void waitPaced(int64_t distance, int64_t took);
  bool play(CPMediaFrame& frame);
  int64_t now() const;

  Player* player_;
  Cache* cache_;
  std::atomic<bool> replaying_{false};
  std::atomic<bool> ended_{false};
  std::thread::id thread_;
  // The replay has played a frame / a live video frame was dropped.
  std::atomic<bool> played_{false};
  std::atomic<bool> liveDropped_{false};
  std::atomic<bool> fromKey_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Clock clock_;
  Wait wait_;
};

}  // namespace media
}  // namespace kestrova
