// HTTPS through the engine's own client against nginx with a certificate authority of the
// test's own: what is trusted, what is refused, and that a refused server is not retried into
// a success. CTest starts the server (tests/support/https_server.sh) and names its folder in
// ZM_TEST_HTTPS_DIR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/network/http_source.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HttpsTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("ZM_TEST_HTTPS_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "ZM_TEST_HTTPS_DIR names no server (run through ctest)";
    dir_ = dir;
    std::ifstream(dir_ / "port") >> port_;
    ASSERT_FALSE(port_.empty()) << "the server wrote no port into " << dir_.string();
  }

  HttpSource Source(const std::string& host, const std::string& ca) const {
    return HttpSource("https://" + host + ":" + port_ + "/", HttpSource::CreateClient(dir_ / ca), 1ms, 20s, 20s);
  }

  fs::path dir_;
  std::string port_;
};

TEST_F(HttpsTest, TheServersOwnAuthorityIsTrustedAndTheBodyArrives) {
  HttpSource source = Source("localhost", "ca.pem");
  EXPECT_EQ(source.ReadAsync("hello.txt", 1000, {}), ToBytes("hello over tls"));

  test::TempFolder temp;
  const fs::path part = temp / "hello.part";
  source.DownloadAsync("hello.txt", part, 14, nullptr, {});
  EXPECT_EQ(ReadFileBytes(part), ToBytes("hello over tls"));
}

TEST_F(HttpsTest, ServersTheAuthorityCannotVouchForAreRefused) {
  struct Case {
    const char* intent;
    const char* host;
    const char* ca;
  };
  const Case cases[] = {
      {"a certificate that another authority signed", "localhost", "other-ca.pem"},
      {"a certificate for another name than the one asked for", "127.0.0.1", "ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    HttpSource source = Source(c.host, c.ca);
    try {
      source.ReadAsync("hello.txt", 1000, {});
      ADD_FAILURE() << "the read succeeded";
    } catch (const HttpRequestError& error) {
      EXPECT_NE(std::string(error.what()).find("GET hello.txt: "), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace zm
