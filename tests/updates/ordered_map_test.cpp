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

}  // namespace
}  // namespace zm
