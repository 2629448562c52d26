#pragma once
// The media registry of one environment: medium names to media. Kept in the
// environment's per-environment tables and released with them when the last
// medium is gone. Session thread only.

#include "transport/framework/HashTable.h"
#include "transport/eventloop/UsageEnvironment.h"

class Medium;

class MediaLookupTable {
 public:
  // The environment's registry, created when absent.
  static MediaLookupTable* ourMedia(UsageEnvironment& env);
  // The registry when it exists, else null.
  static MediaLookupTable* existingMedia(UsageEnvironment& env);

  Medium* lookup(char const* name) const;
  // Registers the medium under a newly generated name, written to mediumName.
  void addNew(Medium* medium, char* mediumName, unsigned maxLen);
  // Unregisters the medium and deletes it. When it was the last one the
  // registry itself is released first (and the tables, when nothing else is
  // kept there), so the medium's destructor sees no registry.
  void remove(char const* name);

  // Unregisters a medium that is being deleted without close(); it is not
  // deleted again. Releases the registry when it was the last one.
  static void forget(Medium* medium);

  HashTable const& getTable() const { return *fTable; }

 private:
  friend class MediaTables;
  explicit MediaLookupTable(UsageEnvironment& env);
  ~MediaLookupTable();
  MediaLookupTable(MediaLookupTable const&) = delete;
  MediaLookupTable& operator=(MediaLookupTable const&) = delete;

  void releaseIfEmpty();

  UsageEnvironment& fEnv;
  HashTable* fTable;
  unsigned fNameGenerator;
};
