#pragma once
// A TaskScheduler whose delayed tasks run only when a test advances its
// clock. No event loop, no sockets, no triggers. One test thread.
#include <cstdint>
#include <map>
#include <utility>

#include "transport/eventloop/TaskScheduler.h"

namespace kestrova {
namespace media {
namespace test {

class ManualTaskScheduler : public TaskScheduler {
public:
  TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override {
    TaskToken token = reinterpret_cast<TaskToken>(++lastToken_);
    tasks_[token] = Task{now_ + (microseconds < 0 ? 0 : microseconds), proc, clientData};
    return token;
  }
  void unscheduleDelayedTask(TaskToken& prevTask) override {
    tasks_.erase(prevTask);
    prevTask = nullptr;
  }
  void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc, void* clientData) override {
    unscheduleDelayedTask(task);
    task = scheduleDelayedTask(microseconds, proc, clientData);
  }
  void turnOnBackgroundReadHandling(int, BackgroundHandlerProc*, void*) override {}
  void turnOffBackgroundReadHandling(int) override {}
  void doEventLoop(char volatile*) override {}
  EventTriggerId createEventTrigger(TaskFunc*) override { return 0; }
  void deleteEventTrigger(EventTriggerId) override {}
  void triggerEvent(EventTriggerId, void*) override {}

  // Runs, in time order, every task due up to now + microseconds.
  void advance(int64_t microseconds) {
    int64_t until = now_ + microseconds;
    for (;;) {
      auto next = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->second.due <= until && (next == tasks_.end() || it->second.due < next->second.due)) next = it;
      if (next == tasks_.end()) break;
      Task task = next->second;
      tasks_.erase(next);
      now_ = task.due;
      task.proc(task.clientData);
    }
    now_ = until;
  }
  size_t pending() const { return tasks_.size(); }
  // Microseconds until the earliest task, or -1 without one.
  int64_t nextDue() const {
    int64_t best = -1;
    for (const auto& t : tasks_)
      if (best < 0 || t.second.due - now_ < best) best = t.second.due - now_;
    return best;
  }

private:
  struct Task {
    int64_t due;
    TaskFunc* proc;
    void* clientData;
  };
  std::map<TaskToken, Task> tasks_;
  int64_t now_ = 0;
  uintptr_t lastToken_ = 0;
};

}  // namespace test
}  // namespace media
}  // namespace kestrova
