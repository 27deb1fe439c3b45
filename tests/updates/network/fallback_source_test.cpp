#include "updates/network/fallback_source.h"

#include <gtest/gtest.h>

#include <vector>

namespace zm {
namespace {

// A source that answers with its own name and records the calls it gets.
class NamedSource final : public IReleaseSource {
 public:
  explicit NamedSource(std::string name) : name_(std::move(name)) {}
  std::string Describe() const override { return name_; }
  Bytes ReadAsync(std::string_view path, int64_t, std::stop_token) override {
    calls.push_back("read " + std::string(path));
    return ToBytes(name_);
  }
  void DownloadAsync(std::string_view path, const std::filesystem::path&, int64_t, const ByteProgress& progress,
                     std::stop_token) override {
    calls.push_back("download " + std::string(path));
    if (progress) progress(1);
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

TEST(FallbackSourceTest, ForwardsToTheCurrentSourceDownToTheLast) {
  auto saved = std::make_shared<NamedSource>("https://saved/");
  auto built_in = std::make_shared<NamedSource>("https://default/");
  FallbackSource source(saved, built_in);
  EXPECT_EQ(source.Current(), saved) << "the saved address serves until the channel read settles";
  EXPECT_FALSE(source.Settled());
  EXPECT_EQ(source.Describe(), "https://saved/");
  EXPECT_EQ(source.ReadAsync("channels/stable.json", 10, {}), ToBytes("https://saved/"));

  source.SetCurrent(source.Fallback());
  source.SetSettled(true);
  EXPECT_EQ(source.Describe(), "https://default/");
  int64_t reported = 0;
  source.DownloadAsync("objects/ab/x", "x.part", 1, [&](int64_t n) { reported += n; }, {});
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(saved->calls, std::vector<std::string>{"read channels/stable.json"});
  EXPECT_EQ(built_in->calls, std::vector<std::string>{"download objects/ab/x"});

  // A fallback source in front of another forwards through it.
  auto inner = std::make_shared<FallbackSource>(saved, built_in);
  FallbackSource outer(inner, std::make_shared<NamedSource>("https://other/"));
  EXPECT_EQ(outer.Describe(), "https://saved/");
  inner->SetCurrent(built_in);
  EXPECT_EQ(outer.ReadAsync("x", 10, {}), ToBytes("https://default/"));
}

}  // namespace
}  // namespace zm
