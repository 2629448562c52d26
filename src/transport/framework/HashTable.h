#pragma once
// A table from keys to untyped values, with text keys (copied) or one-word
// keys (the pointer value itself). Not locked: one thread at a time.

#include <cstdint>
#include <string>
#include <unordered_map>

#define STRING_HASH_KEYS 0
#define ONE_WORD_HASH_KEYS 1

class HashTable {
 private:
  struct Entry {
    void* value;
    char const* wordKey;  // the key as given, for one-word keys
  };

 public:
  explicit HashTable(int keyType);
  static HashTable* create(int keyType) { return new HashTable(keyType); }
  ~HashTable();
  HashTable(HashTable const&) = delete;
  HashTable& operator=(HashTable const&) = delete;

  // Returns the value the key had before (null when new).
  void* Add(char const* key, void* value);
  bool Remove(char const* key);
  void* Lookup(char const* key) const;
  unsigned numEntries() const { return static_cast<unsigned>(fEntries.size()); }
  bool IsEmpty() const { return fEntries.empty(); }

  // Removes some entry and returns its value (null when empty); for emptying
  // a table while deleting the values.
  void* RemoveNext();
  // Some entry's value, null when empty.
  void* getFirst() const;

  // Walks the entries in no particular order. The table must not change
  // during the walk.
  class Iterator {
   public:
    static Iterator* create(HashTable const& hashTable) { return new Iterator(hashTable); }
    explicit Iterator(HashTable const& hashTable);
    // The next value (null at the end), with its key.
    void* next(char const*& key);

   private:
    HashTable const& fTable;
    std::unordered_map<std::string, Entry>::const_iterator fPosition;
  };

 private:
  std::string keyOf(char const* key) const;

  int fKeyType;
  std::unordered_map<std::string, Entry> fEntries;
};
