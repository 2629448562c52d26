/*
 * Turns a stream's reception counters into reports for the handler. The constructor schedules
 * reportTask, which calls report() and, while that returns true, schedules itself again. Totals
 * kept from one report are the baseline for the next report's differences.
 */
#include "impl/consumer/StreamStats.h"

#include <cstdint>

#include "impl/MediaStreamHandler.h"
#include "impl/StreamStatsReport.h"
#include "transport/rtp/RTPReceptionStats.h"
#include "transport/rtp/RTPReceptionStatsDB.h"
#include "transport/rtp/RTPSource.h"
#include "transport/eventloop/UsageEnvironment.h"

namespace kestrova {
namespace media {

StreamStats::StreamStats(UsageEnvironment& env, RTPSource* source, const StreamDescription* stream,
                         MediaStreamHandler* handler)
    : env_(env),
      source_(source),
      stream_(stream),
      handler_(handler),
      pendingTask_(nullptr),
      lastPacketsReceived_(0),
      lastLoss_(0),
      lastKBytes_(0),
      lastReportTime_{0, 0} {
  pendingTask_ = env_.taskScheduler().scheduleDelayedTask(kFirstReportDelay, reportTask, this);
}

// The scheduled task holds a raw pointer to this object, so it must not outlive it.
StreamStats::~StreamStats() { env_.taskScheduler().unscheduleDelayedTask(pendingTask_); }

void StreamStats::reportTask(void* clientData) {
  StreamStats* self = static_cast<StreamStats*>(clientData);
  // The fired token is spent; if the chain ends below, the destructor sees null instead of a stale
  // token.
  self->pendingTask_ = nullptr;
  if (self->source_ == nullptr || !self->report(self->source_->receptionStatsDB())) return;
  self->pendingTask_ = self->env_.taskScheduler().scheduleDelayedTask(kReportInterval, reportTask, self);
}

bool StreamStats::report(RTPReceptionStatsDB& stats) {
  RTPReceptionStatsDB::Iterator iterator(stats);
  RTPReceptionStats* record = iterator.next(false);
  if (record == nullptr) return false;

  // On the stack: the handler's pointer is valid only during onStatistics.
  StreamStatsReport report;
  report.stream = stream_;
  // Always taken as 90 kHz ticks, whatever the stream's clock rate.
  report.jitter = static_cast<int>(static_cast<uint64_t>(record->jitter()) * 1000000 / 90000);
  report.rate = 0;
  report.good = 0;
  if (source_ != nullptr) {
    report.lostPackets = source_->packetsLost();
    report.damagedPictures = source_->damagedPictures();
  }
  // A zero time marks the first report.
  if (lastReportTime_.tv_sec == 0 && lastReportTime_.tv_usec == 0) {
    // Average over the first ten seconds, fraction dropped: 1250 KB gives 125, while under 10 KB
    // gives 0 and no callback.
    report.rate = static_cast<int>(record->totalKBytesReceived() / 10.0);
    report.good = 1;
    if (report.rate != 0 && handler_ != nullptr) handler_->onStatistics(&report);
  } else {
    int received = static_cast<int>(record->totNumPacketsReceived()) - lastPacketsReceived_;
    // Without new packets there is nothing to divide by, so the handler isn't called.
    if (received != 0) {
      int lost = record->senderReportedLoss() - lastLoss_;
      // With 200 received, 10 lost gives 0.05 and counts as good; 20 lost gives 0.10 and does not.
      float ratio = static_cast<float>(lost) / static_cast<float>(received);
      report.good = ratio <= 0.07f ? 1 : 0;
      if (handler_ != nullptr) handler_->onStatistics(&report);
    }
  }
  // Set even when the handler was not called, so the first-report branch runs only once.
  gettimeofday(&lastReportTime_, nullptr);
  lastPacketsReceived_ = static_cast<int>(record->totNumPacketsReceived());
  lastLoss_ = record->senderReportedLoss();
  lastKBytes_ = static_cast<float>(record->totalKBytesReceived());
  return true;
}

}  // namespace media
}  // namespace kestrova
