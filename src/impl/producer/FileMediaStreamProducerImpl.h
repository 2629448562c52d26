#pragma once
// The producer of "file://" URLs: plays the video track of one ".mov" file
// (in a loop) or of an archive of 30-second chunks, paced by the frames' own
// time stamps, through the controller and a video consumer.
//
// Threads: built on the host thread that opens the player (under a mutex of
// its own); open, the event loop, the read and deliver tasks and every
// chunk change on the open thread; control operations on host threads.
// Control calls work under the producer's lock and hand their scheduling to
// the loop through an event trigger: only the loop thread touches the delay
// queue. No producer lock is held while frames or states reach the host.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "impl/Mutex.h"
#include "impl/producer/ArchiveWalk.h"
#include "impl/producer/FramePacer.h"
#include "impl/producer/KeyFrameSearch.h"
#include "impl/producer/MediaStreamProducerImpl.h"
#include "transport/eventloop/TaskScheduler.h"

struct AVFormatContext;
struct AVPacket;

namespace kestrova {
namespace media {

class VideoFrameConsumer;

class FileMediaStreamProducerImpl : public MediaStreamProducerImpl {
public:
  static const int64_t kPausePollMicroseconds = 50000;

  FileMediaStreamProducerImpl(MediaStreamHandler* handler, const std::string& url, int cacheBytes, int reserved,
                              float speed);
  ~FileMediaStreamProducerImpl() override;

  bool sessionCreated() const override { return controller_ != nullptr; }
  void open() override;
  void play() override;
  void pause() override;
  void stop() override;
  void close() override;
  void setDirection(int direction) override;
  void setStepMode(bool on) override;
  void setPlaybackSpeed(float speed) override;
  void setJitterBufferLen(unsigned) override {}
  void jumpToTimestamp(time_t target, bool lookInCacheFirst) override;

private:
  struct FrameTime {
    int64_t seconds = -1;
    int64_t micros = -1;
    bool none() const { return seconds < 0; }
  };

  // One file open (steps of the first open and of every chunk change);
  // false when it ended in STOPPED. On the open thread, no lock held.
  bool openFile();
  void openInput();
  void closeFileLocked();
  FrameTime frameTime(int64_t pts) const;
  // Positions the file at the key frame at or before `target` (seconds
  // since the epoch); false, with the file and the clock left as they
  // were, when there is none. The frame waiting for delivery is dropped and
  // the decoder forgets what it holds: nothing from before the jump shows
  // after it.
  bool seekToKeyLocked(int64_t target);
  // Where the file is read next, for putting it back after a failed search.
  KeyFrameSearch::Position positionLocked() const;
  // After reading the current packet backward: positions the file at the
  // key frame before it and schedules the next read; false at the start.
  bool readPrevKeyLocked();
  // Hands the window of the walk (start, end, direction) to the
  // controller. Open thread only: the controller reads it there.
  void publishWindowLocked();

  static void readTask(void* self);
  static void deliverTask(void* self);
  static void kickHandler(void* self);
  void onRead();
  void onDeliver();
  void onKick();
  void requestRead();
  // On the loop thread: closes the file and opens the chunk holding the
  // jump target asked for meanwhile, landing there.
  void jumpToOtherChunk();
  // End of the file: next or previous chunk, the loop, or the end.
  void endOfFile();

  VideoFrameConsumer* consumer_;
  std::string currentPath_;
  AVFormatContext* input_;
  int videoIndex_;
  int codecId_;
  int timeBaseNum_;
  int timeBaseDen_;
  int direction_;
  TaskToken readToken_;
  TaskToken deliverToken_;
  EventTriggerId kickTrigger_;
  bool readWanted_;
  EngineMutex lock_;
  int64_t clipStart_;
  bool discard_;
  int64_t lastReadPts_;
  PacketInfo lastRead_;
  bool hasLastRead_;
  int64_t startPts_;  // display time of the track's first frame
  std::vector<uint8_t> mpeg4Header_;
  AVPacket* packet_;
  FrameTime current_;
  FramePacer pacer_;
  // A jump was made: the decoder drops what it holds before the next frame.
  bool flushDecoder_;
  // The parameter sets last given to the consumer (Annex B, no leading
  // start code): in-band sets that differ replace them.
  std::vector<uint8_t> lastSets_;
  std::map<std::string, std::string> metadata_;
  bool backwardEnd_;
  bool firstOpen_;
  // A chunk change is under way on the open thread: host calls leave the
  // file alone.
  bool changing_;
  std::string objectId_;
  std::string root_;
  ArchiveWalk walk_;
  int64_t jumpToTimestamp_;
  // A jump into another chunk waiting for the loop thread (0: none).
  int64_t chunkJump_;
  float hostSpeed_;  // the speed last asked for, kept across files
};

}  // namespace media
}  // namespace kestrova
