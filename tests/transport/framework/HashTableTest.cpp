/*
 * Checks both kinds of key a hash table takes: strings, which it copies, and single words, which
 * it compares by value. The stored values are plain pointers to locals of the test, and the table
 * is emptied through Remove() or RemoveNext().
 */
#include "transport/framework/HashTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(HashTableTest, StringKeysAreCopiedAndWordKeysCompareByValue) {
  HashTable strings(STRING_HASH_KEYS);
  int one = 1, two = 2;
  char key[] = "name";
  EXPECT_EQ(strings.Add(key, &one), nullptr);
  key[0] = 'g';  // the table holds its own copy
  EXPECT_EQ(strings.Lookup("name"), &one);
  // Adding under an existing key replaces the value and returns the old one. A new key returned
  // null above.
  EXPECT_EQ(strings.Add("name", &two), &one);
  EXPECT_EQ(strings.Lookup("name"), &two);
  EXPECT_EQ(strings.Lookup("game"), nullptr);
  EXPECT_TRUE(strings.Remove("name"));
  EXPECT_FALSE(strings.Remove("name"));
  EXPECT_TRUE(strings.IsEmpty());

  HashTable words(ONE_WORD_HASH_KEYS);
  // The numbers themselves are passed as pointer values; in this mode the key is not read as text.
  for (intptr_t socketNum : {3, 1500, 70000}) words.Add(reinterpret_cast<char const*>(socketNum), &one);
  EXPECT_EQ(words.Lookup(reinterpret_cast<char const*>(1500)), &one);
  EXPECT_EQ(words.Lookup(reinterpret_cast<char const*>(1501)), nullptr);
  EXPECT_EQ(words.numEntries(), 3u);

  std::map<intptr_t, void*> seen;
  HashTable::Iterator iter(words);
  char const* k;
  while (void* v = iter.next(k)) seen[reinterpret_cast<intptr_t>(k)] = v;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(70000), 1u);

  // RemoveNext() gives the removed value, and null once the table is empty. The loop relies on the
  // stored values not being null.
  int removed = 0;
  while (words.RemoveNext() != nullptr) ++removed;
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(words.getFirst(), nullptr);
}

}  // namespace
