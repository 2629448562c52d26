/*
 * Maps generated names to the media of one environment and manages its own lifetime. ourMedia
 * creates the registry on first need, while existingMedia only looks. When remove or forget takes
 * out the last entry, releaseIfEmpty detaches the registry from the tables, deletes it and lets
 * the tables go too.
 */
#include "transport/framework/MediaLookupTable.h"

#include <cstdio>

#include "transport/framework/MediaTables.h"
#include "transport/framework/Medium.h"

MediaLookupTable::MediaLookupTable(UsageEnvironment& env)
    : fEnv(env), fTable(HashTable::create(STRING_HASH_KEYS)), fNameGenerator(0) {}

MediaLookupTable::~MediaLookupTable() { delete fTable; }

MediaLookupTable* MediaLookupTable::ourMedia(UsageEnvironment& env) {
  MediaTables* tables = MediaTables::getOurTables(env);
  if (tables->mediaTable == nullptr) tables->mediaTable = new MediaLookupTable(env);
  return tables->mediaTable;
}

MediaLookupTable* MediaLookupTable::existingMedia(UsageEnvironment& env) {
  MediaTables* tables = MediaTables::getOurTables(env, false);
  return tables == nullptr ? nullptr : tables->mediaTable;
}

Medium* MediaLookupTable::lookup(char const* name) const {
  return static_cast<Medium*>(fTable->Lookup(name));
}

void MediaLookupTable::addNew(Medium* medium, char* mediumName, unsigned maxLen) {
  // The count starts at 0 in each new registry, so names repeat once an emptied registry has been
  // replaced.
  std::snprintf(mediumName, maxLen, "liveMedia%u", fNameGenerator++);
  fTable->Add(mediumName, medium);
}

void MediaLookupTable::remove(char const* name) {
  Medium* medium = lookup(name);
  if (medium == nullptr) return;
  fTable->Remove(name);
  // This may delete the registry, so only the local medium is used afterwards.
  releaseIfEmpty();
  // Last: the destructor may close further media of this environment.
  delete medium;
}

void MediaLookupTable::forget(Medium* medium) {
  MediaLookupTable* table = existingMedia(medium->envir());
  // When remove started the deletion, the entry is already gone and the destructor's call ends
  // here.
  if (table == nullptr || table->lookup(medium->name()) != medium) return;
  table->fTable->Remove(medium->name());
  table->releaseIfEmpty();
}

void MediaLookupTable::releaseIfEmpty() {
  if (!fTable->IsEmpty()) return;
  MediaTables* tables = MediaTables::getOurTables(fEnv, false);
  tables->mediaTable = nullptr;
  delete this;
  tables->reclaimIfPossible();
}
