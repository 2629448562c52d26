#pragma once
// Periodic reception report of one RTP video stream: ten seconds after
// creation the receive rate, then every eight seconds whether the loss since
// the previous report stayed at most 7 %, with the packets lost and the
// damaged pictures passed on since the start. Reporting ends for good when a
// report finds no source with packets since the last RTCP reset.
// Runs entirely on the producer's event-loop thread, which also updates the
// statistics it reads.
#include <sys/time.h>

#include <cstdint>

#include "transport/eventloop/TaskScheduler.h"

class RTPReceptionStatsDB;
class RTPSource;
class UsageEnvironment;

namespace kestrova {
namespace media {

class MediaStreamHandler;
struct StreamDescription;

class StreamStats {
public:
  static constexpr int64_t kFirstReportDelay = 10000000;  // microseconds
  static constexpr int64_t kReportInterval = 8000000;

  StreamStats(UsageEnvironment& env, RTPSource* source, const StreamDescription* stream,
              MediaStreamHandler* handler);
  virtual ~StreamStats();

  StreamStats(const StreamStats&) = delete;
  StreamStats& operator=(const StreamStats&) = delete;

  // One report step over `stats`; false when reporting ends.
  bool report(RTPReceptionStatsDB& stats);

private:
  static void reportTask(void* clientData);

  UsageEnvironment& env_;
  RTPSource* source_;
  const StreamDescription* stream_;
  MediaStreamHandler* handler_;
  TaskToken pendingTask_;
  int lastPacketsReceived_;
  int lastLoss_;
  float lastKBytes_;
  struct timeval lastReportTime_;
};

}  // namespace media
}  // namespace kestrova
