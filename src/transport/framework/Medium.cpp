/*
 * Ties a medium's lifetime to its environment's registry. The constructor registers the object and
 * receives its name; lookups go from name to object and then check the kind. close hands the name
 * to the registry, which unregisters the medium before deleting it, and the destructor covers
 * media deleted directly.
 */
#include "transport/framework/Medium.h"

#include "transport/framework/MediaLookupTable.h"

Medium::Medium(UsageEnvironment& env) : fEnviron(env), fNextTask(nullptr) {
  // The longest name, "liveMedia" with ten digits and the NUL, takes 20 of the 30 bytes. Subclass
  // constructors have not run yet, so the type predicates still give this class's answers.
  MediaLookupTable::ourMedia(env)->addNew(this, fMediumName, kMediumNameMaxLen);
  env.setResultMsg(fMediumName);
}

Medium::~Medium() {
  MediaLookupTable::forget(this);
  // The task must not fire later for a medium that no longer exists.
  envir().taskScheduler().unscheduleDelayedTask(fNextTask);
}

bool Medium::lookupByName(UsageEnvironment& env, char const* mediumName, Medium*& resultMedium) {
  MediaLookupTable* table = MediaLookupTable::existingMedia(env);
  resultMedium = table == nullptr || mediumName == nullptr ? nullptr : table->lookup(mediumName);
  if (resultMedium == nullptr) {
    env.setResultMsg("Medium ", mediumName == nullptr ? "" : mediumName, " does not exist");
    return false;
  }
  return true;
}

bool Medium::findOfKind(UsageEnvironment& env, char const* mediumName, Medium*& resultMedium,
                        bool (*isOfKind)(Medium const&), char const* notOfKind) {
  if (!lookupByName(env, mediumName, resultMedium)) return false;
  if (!isOfKind(*resultMedium)) {
    env.setResultMsg(mediumName, notOfKind);
    // A medium of the wrong kind is not handed out, so the result is null on every failure.
    resultMedium = nullptr;
    return false;
  }
  return true;
}

void Medium::close(UsageEnvironment& env, char const* mediumName) {
  MediaLookupTable* table = MediaLookupTable::existingMedia(env);
  if (table != nullptr && mediumName != nullptr) table->remove(mediumName);
}

void Medium::close(Medium* medium) {
  if (medium == nullptr) return;
  close(medium->envir(), medium->name());
}

bool Medium::isSource() const { return false; }
bool Medium::isSink() const { return false; }
bool Medium::isRTCPInstance() const { return false; }
bool Medium::isRTSPClient() const { return false; }
bool Medium::isRTSPServer() const { return false; }
bool Medium::isMediaSession() const { return false; }
bool Medium::isServerMediaSession() const { return false; }
bool Medium::isDarwinInjector() const { return false; }
