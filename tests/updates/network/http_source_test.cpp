#include "updates/network/http_source.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/nginx_server.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"

namespace zm {
namespace {

using namespace std::chrono_literals;
using test::HttpFault;
using test::TempFolder;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

Bytes Pattern(std::size_t size, uint8_t seed = 7) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 11));
  return bytes;
}

// The source's time as the test moves it: a wait between attempts is recorded and passes at
// once (moving the clock on by its length), and a limit runs out only when the test moves the
// clock past it.
class TestTime {
 public:
  HttpSource::SteadyClock Clock() {
    return [this] {
      std::lock_guard lock(mutex_);
      if (running_out_) now_ += run_out_step_;
      return now_;
    };
  }
  HttpSource::Sleeper Sleeper() {
    return [this](std::chrono::milliseconds delay, const std::stop_token&) {
      std::lock_guard lock(mutex_);
      running_out_ = false;
      waits_.push_back(delay);
      now_ += delay;
    };
  }
  // Until the next wait between attempts, every look at the clock finds it `step` further on:
  // an attempt waiting for data sees its limit run out at its next look, whatever it re-armed
  // the limit to just before, and the attempt after it starts on a still clock.
  void RunOutUntilNextWait(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    running_out_ = true;
    run_out_step_ = step;
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_ = Clock::now();
  bool running_out_ = false;
  std::chrono::milliseconds run_out_step_{0};
  std::vector<std::chrono::milliseconds> waits_;
};

using Waits = std::vector<std::chrono::milliseconds>;

class HttpSourceTest : public ::testing::Test {
 protected:
  // Limits on the steady clock; the waits between attempts pass at once and land in time_.
  HttpSource Source(std::chrono::milliseconds read_limit = 5s, std::chrono::milliseconds stall_limit = 5s) {
    return HttpSource(server_.BaseUrl(), nullptr, HttpSource::DefaultRetryDelay, read_limit, stall_limit, {},
                      time_.Sleeper());
  }
  // Every limit and wait as the system has them, on time_ alone.
  HttpSource TimedSource() {
    return HttpSource(server_.BaseUrl(), nullptr, HttpSource::DefaultRetryDelay, HttpSource::DefaultReadLimit,
                      HttpSource::DefaultStallLimit, time_.Clock(), time_.Sleeper());
  }

  // Runs fn and returns the exception it raises (failing the test when it raises none).
  template <typename E>
  E Raises(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const E& error) {
      return error;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "raised another error: " << other.what();
      throw;
    }
    ADD_FAILURE() << "raised nothing";
    throw std::logic_error("no error");
  }

  TestHttpServer server_;
  TempFolder temp_;
  std::stop_source stop_;
  TestTime time_;
};

TEST_F(HttpSourceTest, ReadCeiling) {
  struct Case {
    const char* intent;
    std::size_t body;
    int64_t max;
    bool declared;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"a declared length of exactly the ceiling passes", 200000, 200000, true, true},
      {"a declared length one byte over fails before the body is read", 200001, 200000, true, false},
      {"an undeclared body of exactly the ceiling passes", 200000, 200000, false, true},
      {"an undeclared body one byte over fails at that chunk", 200001, 200000, false, false},
      {"an empty body under a ceiling of 0 passes", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string path = "files/" + std::to_string(c.body) + (c.declared ? "d" : "u");
    server_.Serve(path, Pattern(c.body));
    HttpFault fault;
    fault.no_length = !c.declared;
    // The body is held back until the server stops: a refusal of the declared length cannot
    // wait for it.
    fault.held = c.declared && !c.passes;
    server_.SetFault(path, fault);
    HttpSource source = Source();
    if (c.passes) {
      EXPECT_EQ(source.ReadAsync(path, c.max, stop_.get_token()), Pattern(c.body));
    } else {
      auto error = Raises<InvalidDataError>([&] { source.ReadAsync(path, c.max, stop_.get_token()); });
      EXPECT_STREQ(error.what(), (path + " is bigger than " + std::to_string(c.max) + " bytes").c_str());
    }
    EXPECT_EQ(server_.RequestsFor(path).size(), 1u) << "a size refusal is not retried";
  }
}

TEST_F(HttpSourceTest, StatusSequences) {
  struct Case {
    const char* intent;
    std::vector<int> statuses;
    const char* error;  // none: the read succeeds
    std::size_t requests;
    Waits waits;
  };
  const std::vector<Case> cases = {
      {"a 404 fails at once, naming the relative path", {404}, "GET files/a: 404 Not Found", 1, {}},
      {"a 503 four times and then the file succeeds after waits of 2, 4, 6 and 8 s",
       {503, 503, 503, 503}, nullptr, 5, {2s, 4s, 6s, 8s}},
      {"six 503s fail with the last status after 30 s of waiting", {503, 503, 503, 503, 503, 503},
       "GET files/a: 503 Service Unavailable", 6, {2s, 4s, 6s, 8s, 10s}},
      {"a 500 is retried, a 403 after it is not", {500, 403}, "GET files/a: 403 Forbidden", 2, {2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    server_.ClearRequests();
    server_.Serve("files/a", "body");
    server_.SetFault("files/a", HttpFault{c.statuses});
    TestTime time;
    HttpSource source(server_.BaseUrl(), nullptr, HttpSource::DefaultRetryDelay, HttpSource::DefaultReadLimit,
                      HttpSource::DefaultStallLimit, time.Clock(), time.Sleeper());
    if (c.error == nullptr) {
      EXPECT_EQ(source.ReadAsync("files/a", 100, stop_.get_token()), ToBytes("body"));
    } else {
      auto error = Raises<HttpStatusException>([&] { source.ReadAsync("files/a", 100, stop_.get_token()); });
      EXPECT_STREQ(error.what(), c.error);
    }
    EXPECT_EQ(server_.RequestsFor("files/a").size(), c.requests);
    EXPECT_EQ(time.Waits(), c.waits);
  }
}

TEST_F(HttpSourceTest, DownloadsRetryStatusesLikeReads) {
  server_.Serve("objects/ab/x", Pattern(1000));
  server_.SetFault("objects/ab/x", HttpFault{{502, 503}});
  const auto part = temp_ / "x.part";
  Source().DownloadAsync("objects/ab/x", part, 1000, nullptr, stop_.get_token());
  EXPECT_EQ(ReadFileBytes(part), Pattern(1000));
  EXPECT_EQ(server_.RequestsFor("objects/ab/x").size(), 3u);
  EXPECT_EQ(time_.Waits(), (Waits{2s, 4s}));

  server_.SetFault("objects/ab/y", HttpFault{{404}});
  auto error = Raises<HttpStatusException>(
      [&] { Source().DownloadAsync("objects/ab/y", temp_ / "y.part", 10, nullptr, stop_.get_token()); });
  EXPECT_STREQ(error.what(), "GET objects/ab/y: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "y.part"));
}

TEST_F(HttpSourceTest, ResumesFromThePartFile) {
  const Bytes file = Pattern(1000);
  struct Case {
    const char* intent;
    std::optional<std::size_t> part;  // none: no part file
    HttpFault fault;
    std::vector<std::optional<std::string>> ranges;  // the Range header of each request
  };
  const std::vector<Case> cases = {
      {"without a part file the whole file comes without a Range header", std::nullopt, HttpFault(), {std::nullopt}},
      {"a shorter part file is continued by a 206", 100, HttpFault(), {"bytes=100-"}},
      {"a 200 to the range rewrites the part file from the start", 100, HttpFault{.ignore_range = true},
       {"bytes=100-"}},
      {"a 416 deletes the part file and the next attempt asks for the whole file at once", 100,
       HttpFault{.statuses = {416}}, {"bytes=100-", std::nullopt}},
      {"a part file of exactly the size is complete: no request", 1000, HttpFault(), {}},
      {"a longer part file is deleted and the file downloaded from the start", 1500, HttpFault(), {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string path = "objects/00/resume";
    server_.ClearRequests();
    server_.Serve(path, file);
    server_.SetFault(path, c.fault);
    const auto part = temp_ / "resume.part";
    std::filesystem::remove(part);
    if (c.part) {
      // The part file holds what an earlier attempt wrote: the file's own first bytes, and for
      // a longer one something after them.
      Bytes held(file.begin(), file.begin() + std::min(*c.part, file.size()));
      held.resize(*c.part, 0xEE);
      temp_.Write("resume.part", held);
    }
    int64_t reported = 0;
    Source().DownloadAsync(path, part, 1000, [&](int64_t n) { reported += n; }, stop_.get_token());
    EXPECT_EQ(ReadFileBytes(part), file);
    auto requests = server_.RequestsFor(path);
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].Header("Range"), c.ranges[i]);
    const int64_t resumed = c.fault.ignore_range || !c.part || *c.part > 1000 || !c.fault.statuses.empty()
                                ? 0
                                : static_cast<int64_t>(*c.part);
    EXPECT_EQ(reported, 1000 - resumed) << "progress reports the bytes written by this call";
  }
}

TEST_F(HttpSourceTest, NeverGrowsThePartFileBeyondTheSize) {
  struct Case {
    const char* intent;
    bool declared;
    std::optional<std::size_t> part;
    std::vector<std::optional<std::string>> ranges;  // the Range header of each request
  };
  const std::vector<Case> cases = {
      {"a declared length above the size is refused before the body", true, std::nullopt, {std::nullopt}},
      {"an undeclared body that passes the size is refused at that chunk", false, std::nullopt, {std::nullopt}},
      {"a resumed body that would pass the size is asked for whole, then refused", true, 500,
       {"bytes=500-", std::nullopt}},
      {"an undeclared resumed body that passes the size likewise", false, 500, {"bytes=500-", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    server_.ClearRequests();
    server_.Serve("packs/big", Pattern(300000));
    server_.SetFault("packs/big", HttpFault{.no_length = !c.declared});
    const auto part = temp_ / "big.part";
    std::filesystem::remove(part);
    if (c.part) temp_.Write("big.part", ByteView(Pattern(300000)).first(*c.part));
    auto error = Raises<InvalidDataError>(
        [&] { Source().DownloadAsync("packs/big", part, 100000, nullptr, stop_.get_token()); });
    EXPECT_STREQ(error.what(), "packs/big does not match the signed release");
    const auto requests = server_.RequestsFor("packs/big");
    ASSERT_EQ(requests.size(), c.ranges.size()) << "a refusal is not retried";
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].Header("Range"), c.ranges[i]);
    EXPECT_FALSE(std::filesystem::exists(part)) << "bytes of another file stayed for the next run";
  }
}

TEST_F(HttpSourceTest, AResumeThatDoesNotFollowThePartFileFetchesTheWholeFile) {
  const Bytes file = Pattern(1000);
  struct Case {
    const char* intent;
    HttpFault fault;  // applies to the answers of range requests only: the second request has none
  };
  const std::vector<Case> cases = {
      {"a 206 with the whole file from byte 0", HttpFault{.content_range = "bytes 0-999/1000"}},
      {"a 206 with the asked length from byte 0", HttpFault{.content_range = "bytes 0-899/1000"}},
      {"a 206 with a range past the part file", HttpFault{.content_range = "bytes 500-999/1000"}},
      {"a 206 without a range", HttpFault{.content_range = ""}},
      {"a 206 whose body is longer than what is missing", HttpFault{.declared_length = 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string path = "objects/00/moved";
    server_.ClearRequests();
    server_.Serve(path, file);
    const auto part = temp_ / "moved.part";
    temp_.Write("moved.part", ByteView(file).first(100));
    // Only the first request, the resumed one, meets the fault.
    HttpFault fault = c.fault;
    fault.times = 1;
    server_.SetFault(path, fault);
    int64_t reported = 0;
    Source().DownloadAsync(path, part, 1000, [&](int64_t n) { reported += n; }, stop_.get_token());
    EXPECT_EQ(ReadFileBytes(part), file);
    const auto requests = server_.RequestsFor(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=100-");
    EXPECT_EQ(requests[1].Header("Range"), std::nullopt);
    EXPECT_EQ(reported, 1000);
  }
}

TEST_F(HttpSourceTest, BrokenTransfersAreRetriedFromWhatArrived) {
  // The limits run on the test's clock: a stalled attempt ends when the test moves the clock past
  // its limit once the stall has begun, never because a loaded machine paused.
  const Bytes file = Pattern(300000);
  const std::string path = "objects/11/broken";
  constexpr int64_t before_stall = 100000;
  enum class Stall { None, InsideBody, BeforeBody };
  struct Case {
    const char* intent;
    HttpFault fault;
    Stall stall;
    bool resumes;  // the second request continues after the first one's bytes
  };
  const std::vector<Case> cases = {
      {"a body cut short", HttpFault{.times = 1, .cut_after_bytes = before_stall}, Stall::None, true},
      {"a stall inside the body ends the attempt",
       HttpFault{.times = 1, .stall_after_bytes = before_stall, .stall_inside = 60s}, Stall::InsideBody, true},
      {"a stall before the body ends the attempt", HttpFault{.times = 1, .held = true}, Stall::BeforeBody, false},
  };
  const auto past_the_limit = HttpSource::DefaultStallLimit + 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    server_.ClearRequests();
    server_.Serve(path, file);
    server_.SetFault(path, c.fault);
    const auto part = temp_ / "broken.part";
    std::filesystem::remove(part);
    std::jthread held_head;
    if (c.stall == Stall::BeforeBody) {
      held_head = std::jthread([&](std::stop_token stop) {
        if (server_.WaitForRequests(path, 1, stop)) time_.RunOutUntilNextWait(past_the_limit);
      });
    }
    // The server pauses after exactly before_stall bytes, so the attempt has them all when the
    // count reaches it (a later attempt's bytes add to the count past it).
    int64_t arrived = 0;
    auto progress = [&](int64_t n) {
      arrived += n;
      if (c.stall == Stall::InsideBody && arrived == before_stall) time_.RunOutUntilNextWait(past_the_limit);
    };
    TimedSource().DownloadAsync(path, part, 300000, progress, stop_.get_token());
    EXPECT_EQ(ReadFileBytes(part), file);
    auto requests = server_.RequestsFor(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Range"), std::nullopt);
    if (c.resumes) {
      EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(before_stall) + "-");
    } else {
      EXPECT_EQ(requests[1].Header("Range"), std::nullopt);
    }
  }
  EXPECT_EQ(time_.Waits(), (Waits{2s, 2s, 2s})) << "each failed first attempt waits before the second";
}

TEST_F(HttpSourceTest, DataWithinTheStallLimitKeepsADownloadGoing) {
  // The clock moves only with the download: the body comes 50 s after the request, and every
  // chunk adds 50 s more, so the attempt lasts many times the 60 s limit while no gap reaches it.
  // The server pauses in the middle of the body, so that the attempt looks at its limit there.
  const std::string path = "objects/22/slow";
  server_.Serve(path, Pattern(200000));
  server_.SetFault(path, HttpFault{.stall_after_bytes = 100000, .stall_inside = 100ms, .held = true});
  HttpSource source = TimedSource();
  std::jthread before_body([&](std::stop_token stop) {
    if (!server_.WaitForRequests(path, 1, stop)) return;
    time_.Advance(50s);
    server_.ReleaseHeld();
  });
  const Clock::time_point start = time_.Clock()();
  const auto part = temp_ / "slow.part";
  source.DownloadAsync(path, part, 200000, [&](int64_t) { time_.Advance(50s); }, stop_.get_token());
  EXPECT_EQ(ReadFileBytes(part), Pattern(200000));
  EXPECT_EQ(server_.RequestsFor(path).size(), 1u) << "an attempt ended while data still came within the limit";
  EXPECT_GE(time_.Clock()() - start, 4 * HttpSource::DefaultStallLimit);
}

TEST_F(HttpSourceTest, ASlowLinkKeepsItsAttemptWhileBytesArrive) {
  // 10 bytes a second: the clock moves 100 ms for every byte that arrives, so the 2,000 bytes
  // take 200 s of it, far beyond the 60 s limit, while no gap between two bytes comes near it.
  const std::string path = "objects/33/trickle";
  server_.Serve(path, Pattern(2000));
  server_.SetFault(path, HttpFault{.trickle = 1ms});
  const Clock::time_point start = Clock::now();
  std::atomic<int64_t> elapsed_ms{0};
  HttpSource source(server_.BaseUrl(), nullptr, HttpSource::DefaultRetryDelay, 5s, HttpSource::DefaultStallLimit,
                    [&] { return start + std::chrono::milliseconds(elapsed_ms.load()); }, time_.Sleeper());
  const auto part = temp_ / "trickle.part";
  source.DownloadAsync(path, part, 2000, [&](int64_t n) { elapsed_ms += n * 100; }, stop_.get_token());
  EXPECT_EQ(ReadFileBytes(part), Pattern(2000));
  EXPECT_EQ(server_.RequestsFor(path).size(), 1u) << "an attempt ended while bytes still arrived";
  EXPECT_GE(elapsed_ms.load(), 200000);
}

TEST_F(HttpSourceTest, APasswordInTheAddressIsSentButNeverShown) {
  const std::string port = std::to_string(server_.Port());
  HttpSource source("http://player:s3cret@127.0.0.1:" + port + "/updates", nullptr, HttpSource::DefaultRetryDelay, 5s,
                    5s, {}, time_.Sleeper());
  EXPECT_EQ(source.Describe(), "http://player:***@127.0.0.1:" + port + "/updates/");
  server_.Serve("updates/channels/stable.json", "{}");
  EXPECT_EQ(source.ReadAsync("channels/stable.json", 100, stop_.get_token()), ToBytes("{}"));
  const auto requests = server_.RequestsFor("updates/channels/stable.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic cGxheWVyOnMzY3JldA==");  // player:s3cret
}

TEST_F(HttpSourceTest, ReadAttemptsHaveATimeLimitInAll) {
  // Only the test's clock ends an attempt: it moves 60 s once the server has the request and 60 s
  // again, while the first attempt has its head (and for one row part of its body).
  const std::string path = "channels/stable.json";
  struct Case {
    const char* intent;
    HttpFault fault;
  };
  const std::vector<Case> cases = {
      {"a head and no body", HttpFault{.times = 1, .held = true}},
      {"a body that stops half-way", HttpFault{.times = 1, .stall_after_bytes = 1000, .stall_inside = 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TestHttpServer server;
    server.Serve(path, Pattern(2000));
    server.SetFault(path, c.fault);
    TestTime time;
    HttpSource source(server.BaseUrl(), nullptr, HttpSource::DefaultRetryDelay, HttpSource::DefaultReadLimit,
                      HttpSource::DefaultStallLimit, time.Clock(), time.Sleeper());
    std::jthread clock([&](std::stop_token stop) {
      if (!server.WaitForRequests(path, 1, stop)) return;
      time.Advance(60s);
      time.Advance(60s);
    });
    EXPECT_EQ(source.ReadAsync(path, 2000, stop_.get_token()), Pattern(2000));
    EXPECT_EQ(server.RequestsFor(path).size(), 2u);
    EXPECT_EQ(time.Waits(), Waits{2s});
  }
}

TEST_F(HttpSourceTest, AnOperationWhoseEveryAttemptRunsOutOfTimeEndsWithATimeout) {
  // The caller never stops: what reaches it is the limit's own error, not a cancellation. Once
  // the server has an attempt's request, the test's clock runs past the limit until the wait
  // before the next attempt.
  struct Case {
    const char* intent;
    bool download;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a read", false, "GET files/slow: no answer within 120 s"},
      {"a download", true, "GET files/slow: no data for 60 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    TestHttpServer server;
    server.Serve("files/slow", Pattern(100));
    server.SetFault("files/slow", HttpFault{.held = true});
    TestTime time;
    HttpSource source(server.BaseUrl(), nullptr, HttpSource::DefaultRetryDelay, HttpSource::DefaultReadLimit,
                      HttpSource::DefaultStallLimit, time.Clock(), time.Sleeper());
    std::jthread clock([&](std::stop_token stop) {
      for (int attempt = 1; attempt <= HttpSource::MaxAttempts; ++attempt) {
        if (!server.WaitForRequests("files/slow", static_cast<std::size_t>(attempt), stop)) return;
        time.RunOutUntilNextWait(HttpSource::DefaultReadLimit + 1s);
      }
    });
    auto error = Raises<TimeoutError>([&] {
      if (c.download)
        source.DownloadAsync("files/slow", temp_ / "slow.part", 100, nullptr, stop_.get_token());
      else
        source.ReadAsync("files/slow", 100, stop_.get_token());
    });
    EXPECT_EQ(MessageOf(error), c.message);
    EXPECT_EQ(server.RequestsFor("files/slow").size(), 6u);
    EXPECT_EQ(time.Waits(), (Waits{2s, 4s, 6s, 8s, 10s}));
  }
}

TEST_F(HttpSourceTest, ReadsStartOverAfterABrokenBody) {
  struct Case {
    const char* intent;
    HttpFault fault;
  };
  const std::vector<Case> cases = {
      {"a body cut short", HttpFault{.times = 1, .cut_after_bytes = 70000}},
      {"a declared length longer than the body", HttpFault{.times = 1, .declared_length = 250000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    server_.ClearRequests();
    server_.Serve("files/cut", Pattern(200000));
    server_.SetFault("files/cut", c.fault);
    EXPECT_EQ(Source().ReadAsync("files/cut", 300000, stop_.get_token()), Pattern(200000));
    auto requests = server_.RequestsFor("files/cut");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), std::nullopt) << "a read starts from the first byte";
  }
}

TEST_F(HttpSourceTest, CallersStopEndsTheOperationAtOnce) {
  struct Case {
    const char* intent;
    HttpFault fault;
    bool download;
  };
  // Every stall and wait lasts a minute; the stop comes once the server has the request, and the
  // operation must end long before the stall would.
  const std::vector<Case> cases = {
      {"during a wait between attempts", HttpFault{.statuses = {503, 503}}, false},
      {"during a stalled body of a read", HttpFault{.stall_after_bytes = 1000, .stall_inside = 60s}, false},
      {"during a stalled body of a download", HttpFault{.stall_after_bytes = 1000, .stall_inside = 60s}, true},
      {"while waiting for the head", HttpFault{.stall_before_body = 60s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    server_.ClearRequests();
    server_.Serve("files/stop", Pattern(100000));
    server_.SetFault("files/stop", c.fault);
    std::stop_source stop;
    HttpSource source(server_.BaseUrl(), nullptr, 60s, 120s, 120s);
    Clock::time_point stopped_at{};
    std::jthread stopper([&](std::stop_token done) {
      if (!server_.WaitForRequests("files/stop", 1, done)) return;
      // A little later, so that the operation is inside its wait or stall rather than still
      // reading the head.
      std::this_thread::sleep_for(50ms);
      stopped_at = Clock::now();
      stop.request_stop();
    });
    auto error = Raises<CancelledError>([&] {
      if (c.download)
        source.DownloadAsync("files/stop", temp_ / "stop.part", 100000, nullptr, stop.get_token());
      else
        source.ReadAsync("files/stop", 100000, stop.get_token());
    });
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_STREQ(error.what(), "the operation was cancelled");
    EXPECT_LT(ended - stopped_at, 20s) << "the stop did not end the minute-long stall";
    EXPECT_EQ(server_.RequestsFor("files/stop").size(), 1u);
  }
}

TEST_F(HttpSourceTest, RefusedPathMakesNoRequest) {
  auto error = Raises<InvalidDataError>([&] { Source().ReadAsync("../secret", 100, stop_.get_token()); });
  EXPECT_STREQ(error.what(), "refused path \"../secret\": a '..' segment");
  Raises<InvalidDataError>([&] { Source().DownloadAsync("a//b", temp_ / "p.part", 10, nullptr, stop_.get_token()); });
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpSourceTest, RequestsCarryTheUserAgentAndNoCompressionAndEncodeThePath) {
  server_.Serve("releases/2025.5.17.3/notes ü.md", "notes");
  EXPECT_EQ(Source().ReadAsync("releases/2025.5.17.3/notes ü.md", 100, stop_.get_token()), ToBytes("notes"));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/releases/2025.5.17.3/notes%20%C3%BC.md");
  EXPECT_EQ(requests[0].Header("User-Agent"), "ZelvoMarun-updates/1");
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), std::nullopt);
}

TEST_F(HttpSourceTest, ReusesConnectionsAcrossCallsAndThreads) {
  HttpSource source = Source();
  server_.Serve("files/small", "x");
  for (int i = 0; i < 10; ++i) source.ReadAsync("files/small", 10, stop_.get_token());
  EXPECT_EQ(server_.Connections(), 1);

  // Eight workers share one source, as the download of a release does.
  constexpr int Files = 48;
  for (int i = 0; i < Files; ++i) server_.Serve("objects/aa/" + std::to_string(i), Pattern(150000, static_cast<uint8_t>(i)));
  std::atomic<int> next{0};
  std::atomic<int64_t> reported{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < Files;) {
          source.DownloadAsync("objects/aa/" + std::to_string(i), temp_ / (std::to_string(i) + ".part"), 150000,
                               [&](int64_t n) { reported += n; }, stop_.get_token());
        }
      });
    }
  }
  for (int i = 0; i < Files; ++i)
    EXPECT_EQ(ReadFileBytes(temp_ / (std::to_string(i) + ".part")), Pattern(150000, static_cast<uint8_t>(i)));
  EXPECT_EQ(reported, int64_t{Files} * 150000);
  EXPECT_LE(server_.Connections(), 1 + 8);
}

#ifndef _WIN32  // /proc/self/fd; Windows hands a child only the handles it names
std::set<int> InheritableDescriptors() {
  std::set<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != own && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) found.insert(fd);
  }
  ::closedir(dir);
  return found;
}

TEST(HttpSourceDescriptors, LeavesNoDescriptorOpenAcrossExec) {
  // Whatever started the test may have handed down descriptors of its own.
  const std::set<int> inherited = InheritableDescriptors();
  TestHttpServer server;
  server.Serve("files/a", "a");
  HttpSource source(server.BaseUrl());
  source.ReadAsync("files/a", 10, {});
  for (int fd : InheritableDescriptors()) {
    if (inherited.contains(fd)) continue;
    char target[256] = {};
    (void)!::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    ADD_FAILURE() << "descriptor " << fd << " (" << target << ") is inherited";
  }
}

#endif

TEST(HttpSourceRules, TransientAndEnsure) {
  std::stop_source live;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* intent;
    std::function<void()> raise;
    bool stopped;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"a status of 500 and above", [] { throw HttpStatusException("GET a: 503 x", 503); }, false, true},
      {"a status below 500", [] { throw HttpStatusException("GET a: 404 x", 404); }, false, false},
      {"a file system error", [] { throw IoError("disk"); }, false, true},
      {"a broken connection", [] { throw HttpRequestError("reset"); }, false, true},
      {"a per-attempt time limit", [] { throw TimeoutError("GET a: no data for 60 s"); }, false, true},
      {"a time limit after the caller stopped", [] { throw TimeoutError("GET a: no data for 60 s"); }, true, false},
      {"a size refusal", [] { throw InvalidDataError("a is bigger than 1 bytes"); }, false, false},
      {"an access-denied error", [] { throw AccessDeniedError("a.part"); }, false, false},
      {"anything after the caller stopped", [] { throw HttpRequestError("reset"); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    try {
      c.raise();
    } catch (const std::exception& error) {
      EXPECT_EQ(HttpSource::Transient(error, (c.stopped ? stopped : live).get_token()), c.transient);
    }
  }

  EXPECT_NO_THROW(HttpSource::Ensure({204, "No Content"}, "a"));
  try {
    HttpSource::Ensure({302, "Found"}, "channels/stable.json");
    ADD_FAILURE();
  } catch (const HttpStatusException& error) {
    EXPECT_STREQ(error.what(), "GET channels/stable.json: 302 Found");
    EXPECT_FALSE(error.Transient());
  }
  EXPECT_EQ(HttpSource("https://example.test/updates").Describe(), "https://example.test/updates/");
  EXPECT_EQ(HttpSource("https://example.test/updates/").Describe(), "https://example.test/updates/");
}

TEST(HttpSourceNginx, ResumesARealDownloadWithRange) {
  ZM_SKIP_WITHOUT_NGINX();
  TempFolder root;
  const Bytes file = Pattern(3 * 1024 * 1024 + 17);
  root.Write("objects/cd/file", file);
  test::NginxServer nginx(root.Path());
  TempFolder temp;
  temp.Write("file.part", ByteView(file).first(1024 * 1024));
  HttpSource source(nginx.BaseUrl());
  int64_t reported = 0;
  source.DownloadAsync("objects/cd/file", temp / "file.part", static_cast<int64_t>(file.size()),
                       [&](int64_t n) { reported += n; }, {});
  EXPECT_EQ(ReadFileBytes(temp / "file.part"), file);
  EXPECT_EQ(reported, static_cast<int64_t>(file.size()) - 1024 * 1024);

  auto error = [&] {
    try {
      source.ReadAsync("objects/cd/missing", 10, {});
    } catch (const HttpStatusException& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_EQ(error, "GET objects/cd/missing: 404 Not Found");
  std::ifstream log(nginx.AccessLog());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"GET /objects/cd/file HTTP/1.1\" 206 "), std::string::npos) << text;
}

}  // namespace
}  // namespace zm
