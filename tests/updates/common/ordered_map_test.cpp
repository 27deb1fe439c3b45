#include "updates/common/ordered_map.h"

#include "updates/plan/fetch_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zm {
namespace {

std::vector<std::string> Keys(const OrderedMap<int>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(OrderedMapTest, RepeatedKeyKeepsFirstPlaceAndTakesLaterValue) {
  OrderedMap<int> map;
  map.Set("b", 1);
  map.Set("a", 2);
  map.Set("b", 3);
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*map.Find("b"), 3);
}

TEST(OrderedMapTest, KeysCompareExactly) {
  OrderedMap<int> map{{"Data/x", 1}};
  EXPECT_EQ(map.Find("data/x"), nullptr);
  EXPECT_NE(map.Find("Data/x"), nullptr);
}

TEST(OrderedMapTest, RemoveKeepsOrderAndIndex) {
  OrderedMap<int> map{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_TRUE(map.Remove("a"));
  EXPECT_FALSE(map.Remove("a"));
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(*map.Find("c"), 3);
  map.Set("a", 4);
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"b", "c", "a"}));
}

// Enough keys to grow the index several times, then removals from its middle: every key is
// still found at its place and a removed one is gone.
TEST(OrderedMapTest, ManyKeysThroughGrowthAndRemoval) {
  OrderedMap<int> map;
  for (int i = 0; i < 5000; ++i) map.Set("k" + std::to_string(i), i);
  for (int i = 0; i < 5000; i += 3) map.Set("k" + std::to_string(i), -i);
  ASSERT_EQ(map.size(), 5000u);
  for (int i = 0; i < 5000; i += 2) EXPECT_TRUE(map.Remove("k" + std::to_string(i)));
  std::vector<std::string> expected;
  for (int i = 1; i < 5000; i += 2) expected.push_back("k" + std::to_string(i));
  EXPECT_EQ(Keys(map), expected);
  for (int i = 0; i < 5000; ++i) {
    const int* value = map.Find("k" + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(value, nullptr) << i;
    } else {
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(*value, i % 3 == 0 ? -i : i) << i;
    }
  }
  OrderedMap<int> copy = map;
  EXPECT_EQ(copy, map);
  copy.Set("k0", 0);
  EXPECT_EQ(*copy.Find("k0"), 0);
  EXPECT_EQ(map.Find("k0"), nullptr);
}

// SetEach loads the index slots of a few entries at once before it sets them: the result must
// be that of Set one by one, repeated keys in one batch and across batches included.
TEST(OrderedMapTest, SetEachIsSetForEachEntryInTurn) {
  OrderedMap<int> one_by_one;
  OrderedMap<int> batched;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::string, int>> batch;
    for (int i = 0; i < 37; ++i) {
      // Every seventh key repeats one of an earlier round, and a few repeat within the batch.
      const int key = i % 7 == 0 ? round * 3 : i % 11 == 5 ? round * 37 + i - 1 : round * 37 + i;
      batch.emplace_back("k" + std::to_string(key), round * 100 + i);
    }
    for (const auto& [key, value] : batch) one_by_one.Set(key, value);
    batched.SetEach(batch);
  }
  ASSERT_EQ(Keys(batched), Keys(one_by_one));
  for (const auto& [key, value] : one_by_one) EXPECT_EQ(*batched.Find(key), value) << key;
  OrderedMap<int> shared = batched;
  std::vector<std::pair<std::string, int>> more{{"k0", -1}, {"new", 1}};
  shared.SetEach(more);
  EXPECT_EQ(*shared.Find("k0"), -1);
  EXPECT_NE(*batched.Find("k0"), -1) << "a copy that sets changes apart";
  EXPECT_EQ(batched.Find("new"), nullptr);
}

// Copies share their entries until one changes: a change of any kind, to either side, must
// reach that side alone.
TEST(OrderedMapTest, CopiesChangeApart) {
  struct Case {
    const char* intent;
    void (*change)(OrderedMap<int>&);
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"a new key", [](OrderedMap<int>& m) { m.Set("d", 4); }, {"a", "b", "c", "d"}},
      {"a new value", [](OrderedMap<int>& m) { m.Set("b", 20); }, {"a", "b", "c"}},
      {"a removal", [](OrderedMap<int>& m) { m.Remove("a"); }, {"b", "c"}},
      {"a reserve, then a key", [](OrderedMap<int>& m) { m.reserve(100); m.Set("e", 5); }, {"a", "b", "c", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    for (const bool change_copy : {true, false}) {
      OrderedMap<int> original{{"a", 1}, {"b", 2}, {"c", 3}};
      OrderedMap<int> copy = original;
      c.change(change_copy ? copy : original);
      const OrderedMap<int>& changed = change_copy ? copy : original;
      const OrderedMap<int>& kept = change_copy ? original : copy;
      EXPECT_EQ(Keys(changed), c.keys);
      EXPECT_EQ(Keys(kept), (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_EQ(*kept.Find("b"), 2);
      EXPECT_EQ(kept.Find("d"), nullptr);
      EXPECT_NE(kept.Find("a"), nullptr);
      EXPECT_FALSE(changed == kept);
    }
  }
  const OrderedMap<int> empty;
  OrderedMap<int> from_empty = empty;
  from_empty.Set("x", 1);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
}

// A plan's fetch list picks entries of the release's list by position: it must give them in
// ordinal path order, once each, and a change to it must never reach the list it picks from.
TEST(FetchListTest, PicksEntriesInPathOrderAndChangesApartFromTheList) {
  const FileMap files{{"b", FileEntry(1, "b1", 1)},
                      {"a/x", FileEntry(2, "ax", 2)},
                      {"c", FileEntry(3, "c1", 3)},
                      {"a", FileEntry(4, "a1", 4)},
                      {"B", FileEntry(5, "B1", 5)}};
  const auto keys = [](const FetchList& list) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : list) out.push_back(path);
    return out;
  };

  FetchList fetch(files, {2, 0, 3, 0, 4});
  EXPECT_EQ(keys(fetch), (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(fetch.at("b"), *files.Find("b"));
  EXPECT_EQ(fetch.Find("a/x"), nullptr) << "in the release's list, not picked";
  EXPECT_THROW(fetch.at("a/x"), std::out_of_range);

  const FetchList before = fetch;
  fetch.Set("a/x", FileEntry(20, "ax2", 20));
  fetch.Set("b", FileEntry(10, "b2", 10));
  fetch.Set("d", FileEntry(6, "d1", 6));
  EXPECT_EQ(keys(fetch), (std::vector<std::string>{"B", "a", "a/x", "b", "c", "d"}));
  EXPECT_EQ(fetch.at("b").Size(), 10);
  EXPECT_TRUE(fetch.Remove("a"));
  EXPECT_FALSE(fetch.Remove("a"));
  EXPECT_FALSE(fetch.Remove("zz"));
  EXPECT_EQ(keys(fetch), (std::vector<std::string>{"B", "a/x", "b", "c", "d"}));

  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(files.Find("b")->Size(), 1);
  EXPECT_EQ(files.Find("d"), nullptr);
  EXPECT_EQ(keys(before), (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(before.at("b").Size(), 1);
}

}  // namespace
}  // namespace zm
