/*
 * Tests OrderedMap<int>: iteration follows first insertion, a repeated Set replaces the value in
 * place, lookups match keys exactly, removal keeps the other keys in order, and copies are
 * independent. Keys gathers the iteration order so each test compares it whole.
 */
#include "updates/ordered_map.h"

#include <gtest/gtest.h>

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
  // "b" is set again, so it keeps its place before "a" and its value becomes 3.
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
  // A removed key that is set again goes to the end, not back to its old place.
  map.Set("a", 4);
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"b", "c", "a"}));
}

// Enough keys to grow the index several times, then removals from its middle: every key is
// still found at its place and a removed one is gone.
TEST(OrderedMapTest, ManyKeysThroughGrowthAndRemoval) {
  OrderedMap<int> map;
  for (int i = 0; i < 5000; ++i) map.Set("k" + std::to_string(i), i);
  // Every third key (k0, k3, ...) is overwritten with its negative, so size stays 5000.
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
      // For example, k3 is odd and a multiple of 3, so it holds -3, while k5 holds 5.
      EXPECT_EQ(*value, i % 3 == 0 ? -i : i) << i;
    }
  }
  OrderedMap<int> copy = map;
  EXPECT_EQ(copy, map);
  // k0 stays absent from map, so the copy has its own entries and index.
  copy.Set("k0", 0);
  EXPECT_EQ(*copy.Find("k0"), 0);
  EXPECT_EQ(map.Find("k0"), nullptr);
}

}  // namespace
}  // namespace zm
