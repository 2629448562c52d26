/*
 * Ends a loop by a release store to its watch variable.
 */
#include "transport/eventloop/TaskScheduler.h"

void TaskScheduler::stopEventLoop(char volatile* watchVariable) {
  if (watchVariable != nullptr) __atomic_store_n(watchVariable, 1, __ATOMIC_RELEASE);
}
