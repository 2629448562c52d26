/*
 * Maps string or one-word keys to untyped pointers by turning both kinds of key into a std::string
 * through keyOf. The values belong to the caller: removing an entry or destroying the table does
 * not free them.
 */
#include "transport/framework/HashTable.h"

HashTable::HashTable(int keyType) : fKeyType(keyType) {}

HashTable::~HashTable() = default;

std::string HashTable::keyOf(char const* key) const {
  if (fKeyType == ONE_WORD_HASH_KEYS) {
    // The bytes of the pointer itself form the key, with an explicit length because they may
    // include zeros.
    uintptr_t word = reinterpret_cast<uintptr_t>(key);
    return std::string(reinterpret_cast<char const*>(&word), sizeof word);
  }
  return key == nullptr ? std::string() : std::string(key);
}

void* HashTable::Add(char const* key, void* value) {
  auto result = fEntries.emplace(keyOf(key), Entry{value, key});
  if (result.second) return nullptr;
  // For a key already present, just the value is replaced. Null means a new key, or one whose old
  // value was null.
  void* previous = result.first->second.value;
  result.first->second.value = value;
  return previous;
}

bool HashTable::Remove(char const* key) { return fEntries.erase(keyOf(key)) > 0; }

void* HashTable::Lookup(char const* key) const {
  auto it = fEntries.find(keyOf(key));
  return it == fEntries.end() ? nullptr : it->second.value;
}

void* HashTable::RemoveNext() {
  if (fEntries.empty()) return nullptr;
  auto it = fEntries.begin();
  void* value = it->second.value;
  fEntries.erase(it);
  return value;
}

void* HashTable::getFirst() const { return fEntries.empty() ? nullptr : fEntries.begin()->second.value; }

HashTable::Iterator::Iterator(HashTable const& hashTable)
    : fTable(hashTable), fPosition(hashTable.fEntries.begin()) {}

void* HashTable::Iterator::next(char const*& key) {
  if (fPosition == fTable.fEntries.end()) {
    key = nullptr;
    return nullptr;
  }
  auto const& entry = *fPosition++;
  // A string key points into the stored entry, so it is valid only while that entry exists.
  key = fTable.fKeyType == ONE_WORD_HASH_KEYS ? entry.second.wordKey : entry.first.c_str();
  return entry.second.value;
}
