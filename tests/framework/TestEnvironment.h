/*
 * Builds an environment on a scheduler of its own for a test's lifetime, and reclaims the
 * environment before deleting the scheduler it was built on.
 */
#pragma once
// A scheduler and a standard-error environment for framework tests.

#include "framework/BasicUsageEnvironment.h"
#include "transport/BasicTaskScheduler.h"

struct TestEnvironment {
  TestEnvironment() : scheduler(BasicTaskScheduler::createNew()), env(BasicUsageEnvironment::createNew(*scheduler)) {}
  ~TestEnvironment() {
    env->forceReclaim();
    delete scheduler;
  }
  TestEnvironment(TestEnvironment const&) = delete;
  TestEnvironment& operator=(TestEnvironment const&) = delete;

  // Declared before env because members are initialised in declaration order and env is built from
  // it.
  BasicTaskScheduler* scheduler;
  BasicUsageEnvironment* env;
};
