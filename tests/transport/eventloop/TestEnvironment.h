/*
 * Owns a scheduler and an environment built on it, and releases both at the end of a test, the
 * environment first.
 */
#pragma once
// A scheduler and a standard-error environment for framework tests.

#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/eventloop/BasicTaskScheduler.h"

struct TestEnvironment {
  TestEnvironment() : scheduler(BasicTaskScheduler::createNew()), env(BasicUsageEnvironment::createNew(*scheduler)) {}
  ~TestEnvironment() {
    env->forceReclaim();
    delete scheduler;
  }
  TestEnvironment(TestEnvironment const&) = delete;
  TestEnvironment& operator=(TestEnvironment const&) = delete;

  // Declared before env, because members are initialized in this order and env is created from
  // *scheduler.
  BasicTaskScheduler* scheduler;
  BasicUsageEnvironment* env;
};
