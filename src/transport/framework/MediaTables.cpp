/*
 * Hangs one set of tables on the environment's liveMediaPriv, which deletes itself once neither
 * registry pointer is set.
 */
#include "transport/framework/MediaTables.h"

#include "transport/framework/MediaLookupTable.h"

MediaTables::MediaTables(UsageEnvironment& env) : mediaTable(nullptr), socketTable(nullptr), fEnv(env) {}

MediaTables::~MediaTables() = default;

MediaTables* MediaTables::getOurTables(UsageEnvironment& env, bool createIfNotPresent) {
  if (env.liveMediaPriv == nullptr && createIfNotPresent) env.liveMediaPriv = new MediaTables(env);
  return static_cast<MediaTables*>(env.liveMediaPriv);
}

void MediaTables::reclaimIfPossible() {
  if (mediaTable != nullptr || socketTable != nullptr) return;
  // Cleared before the delete, so a later getOurTables does not return the deleted object.
  fEnv.liveMediaPriv = nullptr;
  delete this;
}
