#pragma once
// Sits between a producer's frame consumers and their playing side: keeps the
// player's state and reports its changes, drops video after a jump until the
// next key frame, appends live frames to the frame cache, decides whether a
// frame may reach the host and hands it to the consumer of its media type.
//
// Threads: addFrame on the producer's receiving thread; deliverFrame there,
// on the jitter buffer's thread or on a thread replacing the jitter buffer;
// setState, setPaused, seekCache and the setters from host threads inside
// control calls; a replay of the cache (CacheReplay) on the host thread that
// resumes. No controller lock is held while the handler or a consumer
// runs. State reports reach the host in the order they were decided: a
// report decided while another thread is delivering is handed to that
// thread, which delivers it next (the deciding thread waits for that when
// its handler asks it to); otherwise the deciding thread delivers it.
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/framework/Medium.h"
#include "impl/frame/CPMediaFrame.h"
#include "impl/playback/CacheReplay.h"
#include "impl/Mutex.h"
#include "impl/OperationResult.h"
#include "impl/TimeRange.h"
#include "impl/consumer/PlaybackPort.h"
#include "impl/playback/ControlledProducer.h"
#include "impl/record/RecordingControl.h"

namespace kestrova {
namespace media {

class Cache;
class FrameConsumer;
class FrameMemoryCounter;
class MediaStreamHandler;
class PlayoutBuffer;
class Recorder;

class AudioVideoPlaybackController : public Medium, public PlaybackPort {
public:
  // Keeps a consumer from being deleted while a thread plays into it: the
  // controller's removeConsumer waits until every lease on it has ended.
  // A lease is ended on the thread that took it.
  class ConsumerLease {
  public:
    ConsumerLease() : controller_(nullptr), consumer_(nullptr) {}
    ConsumerLease(ConsumerLease&& other) noexcept;
    ConsumerLease& operator=(ConsumerLease&& other) noexcept;
    ~ConsumerLease() { end(); }
    ConsumerLease(const ConsumerLease&) = delete;
    ConsumerLease& operator=(const ConsumerLease&) = delete;

    FrameConsumer* get() const { return consumer_; }
    FrameConsumer* operator->() const { return consumer_; }
    explicit operator bool() const { return consumer_ != nullptr; }
    void end();

  private:
    friend class AudioVideoPlaybackController;
    ConsumerLease(AudioVideoPlaybackController* controller, FrameConsumer* consumer)
        : controller_(controller), consumer_(consumer) {}
    AudioVideoPlaybackController* controller_;
    FrameConsumer* consumer_;
  };

  AudioVideoPlaybackController(UsageEnvironment& env, ControlledProducer* producer,
                               MediaStreamHandler* handler, int cacheBytes, int jitterBufferMs);
  ~AudioVideoPlaybackController() override;

  // The state machine: decides whether the new state is stored and reported,
  // ends recordings and stops the producer on entering STOPPED.
  virtual void setState(int state, int code);
  // Stores and reports a state without the rules of setState.
  virtual void reportState(int state, int code);
  int state() const;
  int resultCode() const;

  // Intake of every new frame from a consumer.
  void addFrame(CPMediaFrame& frame) override;
  // Hands one frame to its consumer. `live`: the frame comes from the server
  // (directly or after the jitter buffer).
  void deliverFrame(CPMediaFrame& frame, bool live);

  void setPaused(bool paused);
  bool isPaused() const override { return paused_.load(); }
  // A jump: true when the target second is held and the cache cursor now
  // points at it.
  bool seekCache(int64_t targetSeconds, bool archive);
  void markCache();

  // Replays the frame cache from its cursor on the calling thread (see
  // CacheReplay::run). Stores the direction first. False when the replay
  // ended because the player was paused or stopped: setPaused(true),
  // endReplays and the destructor end a paced wait at once. While a replay
  // plays, live frames are neither played nor cached; a replayed frame
  // reports PLAY_FROM_BUFFER first and plays into the consumer of its type.
  // Forward while the stream plays live (not paused, receiving) nothing is
  // replayed.
  bool playFromBuffer(int direction);
  bool isReplaying() const { return replay_.isReplaying(); }
  // While held, live frames are neither played nor reported, as during a
  // replay, and setState reports no PLAY_FROM_SERVER: a resume holds them
  // from before its unpause until its replay has run, so that no live frame
  // plays (or reports PLAY_FROM_SERVER) ahead of the replay. Releasing it
  // after video was held back makes video wait for a key frame.
  void holdLive(bool on);
  // The session ends: a running replay stops at its next step or wait, and
  // none starts any more. Does not wait for it.
  void endReplays();
  // Monotonic microseconds, and a paced wait of the given microseconds.
  using ReplayClock = CacheReplay::Clock;
  using ReplayWait = CacheReplay::Wait;
  // For tests: the replay reads `clock` and calls `wait` for each paced
  // wait instead of waiting itself (nothing interrupts such a wait).
  void setReplayClock(ReplayClock clock, ReplayWait wait);
  // Replaces or removes the jitter buffer: the old one is closed first
  // (its thread joined, with no controller lock held), then what it held is
  // played with live false, so the two never play at once. From the
  // buffer's own thread (a host callback) the old buffer is drained in
  // place and joined later by another thread.
  void setJitterBufferLen(unsigned milliseconds);
  unsigned jitterBufferLen() const { return jitterBufferLen_.load(); }
  // Ends the jitter buffer's thread; frames it held are dropped. Before
  // the controller goes (a subclass's destructor calls it first).
  void closeJitterBuffer();
  bool hasJitterBuffer();

  void setConsumer(FrameConsumer* consumer, int mediaType);
  // The offset between the sender's clock and the player's frame times,
  // one for all of the player's RTP streams, so that their times keep the
  // distance the sender's reports give them. The first stream that RTCP
  // synchronises fixes it with `offset`/`add` (an offset of exactly {0, 0}
  // fixes nothing); a later one gets the fixed offset back in its place.
  void shareSenderTimeOffset(struct timeval& offset, bool& add) override;
  // Returns once no thread plays into the consumer any more (other than the
  // calling one), so that the owner may delete it.
  void removeConsumer(FrameConsumer* consumer);
  ConsumerLease leaseConsumer(int mediaType);
  bool hasConsumers() const;

  bool isStepMode() const override;
  // Speeds of 0 or below are refused (false) and the speed stays as it was.
  bool setSpeed(float speed);
  float speed() const { return speed_.load(); }
  void setDirection(int direction) { direction_.store(direction < 0 ? -1 : 1); }
  int direction() const { return direction_.load(); }
  void setReceiving(bool on) { receiving_.store(on); }
  bool isReceiving() const { return receiving_.load(); }
  void setServerPaused(bool on) { serverPaused_.store(on); }
  bool isServerPaused() const override { return serverPaused_.load(); }
  bool isWaitingForKeyFrame() const { return waitingForKeyFrame_.load(); }

  // Recording (see RecordingControl): refused unless the player plays, and
  // with decoding off (decoder mode 0), then with an ERROR report carrying
  // kDecodingOffReason.
  static constexpr const char* kDecodingOffReason =
      "Recording needs decoding: the player's decoder mode is 0 (decoding off), so no frame would be recorded";
  bool startRecording(const char* fileName, const std::map<std::string, std::string>& metadata);
  // True when any recorder existed. With `abort` (the player stops) the
  // files are finished as well, ENDED with "Playback was stopped".
  bool endRecording(bool abort);
  bool isRecording() const { return recording_.isRecording(); }
  // The recorder that takes a video frame of the given seconds (0: no chunk
  // rotation). Called with the recorder mutex held.
  Recorder* recorderFor(int64_t frameSeconds) override;
  // Hands the recorders' queued reports to the host and deletes finished
  // recorders. Called with no lock of the player held (the video consumer
  // calls it after each recorded frame).
  void deliverRecordingReports() override;
  // True while the calling thread plays a replayed frame (not recorded
  // again: it was recorded when it arrived).
  static bool playingReplay();
  bool playingReplayOnThisThread() const override { return playingReplay(); }

  // Held by the video consumer while it plays a frame, released around host
  // callbacks.
  Mutex& frameMutex() override { return frameMutex_; }
  Mutex& recorderMutex() override { return recording_.mutex(); }

  // The frame cache's range; zeros when it holds nothing.
  TimeRange cacheRange() override;
  Cache* cache() const { return cache_; }
  FrameMemoryCounter* memoryCounter() const override { return memoryCounter_; }
  MediaStreamHandler* handler() const override { return handler_; }
  ControlledProducer* producer() const override { return producer_; }

protected:
  // endReplays, then waits until a replay on another thread has returned.
  // Before the controller goes (a subclass's destructor calls it first).
  void finishReplays();

  ControlledProducer* producer_;

private:
  struct Report {
    int state;
    OperationResult result;
  };
  // Stores a state and queues its report; called with the state mutex held.
  void storeLocked(int state, int code, int savedErrno);
  void deliverReports();
  bool deliverFlag(const MediaFrame& frame, bool live) const;
  // Plays a frame into a leased consumer under its play lock.
  void playInto(FrameConsumer* consumer, CPMediaFrame& frame, bool deliver);
  bool hasConsumer(int mediaType) const;
  void endLease(FrameConsumer* consumer);
  // Joins buffers that ended on their own thread; keeps the calling
  // thread's own for later.
  void joinEnded(std::vector<std::unique_ptr<PlayoutBuffer>>& ended);

  MediaStreamHandler* handler_;
  // The recordings; the destructor finishes them first.
  RecordingControl recording_;
  std::atomic<bool> paused_;
  std::atomic<bool> serverPaused_;
  std::atomic<bool> receiving_;
  FrameMemoryCounter* memoryCounter_;
  Cache* cache_;
  std::atomic<float> speed_;
  std::atomic<int> direction_;
  std::atomic<bool> waitingForKeyFrame_;

  // A live frame while a replay plays or live frames are held: true when it
  // is dropped.
  bool droppedForReplay(const CPMediaFrame& frame);
  // droppedForReplay for a live frame, which is then still recorded.
  bool droppedLive(CPMediaFrame& frame);
  // Records a live video frame that does not play.
  void recordHeldBack(CPMediaFrame& frame);

  // The replay of the cache and what it asks of this controller.
  class ReplayPlayer;
  std::unique_ptr<ReplayPlayer> replayPlayer_;
  CacheReplay replay_;
  // See holdLive; set under stateMutex_, where setState decides whether a
  // live frame's PLAY_FROM_SERVER is reported.
  std::atomic<bool> liveHeld_{false};
  std::atomic<bool> heldDropped_{false};

  // Guards the state, the queued reports and who delivers them; never held
  // across a call out.
  mutable std::mutex stateMutex_;
  int state_;
  int resultCode_;
  bool stopping_;  // an entry into STOPPED is under way
  std::deque<Report> reports_;
  bool delivering_;
  std::thread::id deliverer_;
  // Reports queued and delivered so far, and the signal of each delivery.
  uint64_t queuedReports_ = 0;
  uint64_t deliveredReports_ = 0;
  std::condition_variable reportDelivered_;

  // Guards the consumer table and the leases on it; never held while a
  // consumer runs.
  mutable std::mutex consumerMutex_;
  std::condition_variable leaseEnded_;
  FrameConsumer* consumers_[2];
  std::map<FrameConsumer*, int> leases_;

  // The player's sender-time offset (shareSenderTimeOffset).
  std::mutex senderOffsetMutex_;
  struct timeval senderOffset_ = {0, 0};  // {0, 0}: not fixed yet
  bool senderOffsetAdd_ = true;

  Mutex frameMutex_;
  // Guards the jitter buffer pointer and the buffers ended on their own
  // thread that still wait for their join; only held to reach a buffer,
  // never while one is closed, drained or plays.
  Mutex playoutMutex_;
  std::unique_ptr<PlayoutBuffer> playout_;
  std::vector<std::unique_ptr<PlayoutBuffer>> retiredPlayouts_;
  std::atomic<unsigned> jitterBufferLen_;
};

}  // namespace media
}  // namespace kestrova
