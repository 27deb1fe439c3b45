// The engine behind a real forward proxy (squid), as players behind a company's proxy use it:
// plain HTTP forwarded by the proxy, and HTTPS through its CONNECT tunnels to nginx with the
// test's own certificate authority. The proxy is named as players name it, in http_proxy and
// https_proxy; CTest starts the TLS server (tests/support/https_server.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/client_release.h"
#include "support/folder_snapshot.h"
#include "support/nginx_server.h"
#include "support/release_publisher.h"
#include "support/squid_server.h"
#include "support/temp_folder.h"
#include "support/test_signing.h"
#include "support/update_road.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/network/http_source.h"

namespace zm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Text that compresses little, so that packs and objects span many chunks.
std::string Noise(std::size_t size, uint32_t seed) {
  std::string text(size, ' ');
  for (char& c : text) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('!' + (seed >> 24) % 90);
  }
  return text;
}

const FileSpecs kReleaseA = {
    {"zelvomarun", FileSpec::Exec(Noise(200000, 1) + "client A")},
    {"data/common.pak", FileSpec::File(Noise(300000, 2))},
    {"data/old.pak", FileSpec::File("only in A")},
};
const FileSpecs kReleaseB = {
    {"zelvomarun", FileSpec::Exec(Noise(200000, 1) + "client B")},
    {"data/common.pak", FileSpec::File(Noise(300000, 2))},
    {"data/new.pak", FileSpec::File("only in B")},
};

// One way to the server: where it is, and how the proxy carries the requests.
struct Route {
  const char* intent;
  bool tunnel;  // HTTPS through CONNECT; else plain HTTP that the proxy forwards
};
void PrintTo(const Route& route, std::ostream* out) { *out << route.intent; }

class ProxyTest : public testing::TestWithParam<Route> {
 protected:
  static void SetUpTestSuite() {
    if (!SquidServer::Available() || !NginxServer::Available()) return;
    proxy_ = new SquidServer();
    // Nothing may pass the proxy by, whatever the machine's own settings say.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) ::unsetenv(name);
    ::setenv("http_proxy", proxy_->Address().c_str(), 1);
    ::setenv("https_proxy", proxy_->Address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    delete proxy_;
    proxy_ = nullptr;
  }

  void SetUp() override {
    ZM_SKIP_WITHOUT_SQUID();
    ZM_SKIP_WITHOUT_NGINX();
    if (GetParam().tunnel) {
      const char* dir = std::getenv("ZM_TEST_HTTPS_DIR");
      if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "ZM_TEST_HTTPS_DIR names no server (run through ctest)";
      https_dir_ = dir;
      std::string port;
      std::ifstream(https_dir_ / "port") >> port;
      ASSERT_FALSE(port.empty()) << "the TLS server wrote no port into " << https_dir_.string();
      // The TLS server serves its www folder; each test publishes into a folder of its own there.
      const std::string folder = "proxy-" + std::to_string(::getpid()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name();
      std::string name = folder;
      for (char& c : name)
        if (c == '/') c = '-';
      root_ = https_dir_ / "www" / name;
      fs::remove_all(root_);
      fs::create_directories(root_);
      base_ = "https://localhost:" + port + "/" + name + "/";
      tunnel_target_ = "CONNECT localhost:" + port;
    } else {
      owned_root_.emplace();
      root_ = owned_root_->Path();
      nginx_ = std::make_unique<NginxServer>(root_);
      base_ = nginx_->BaseUrl();
    }
    publisher_.emplace(root_);
  }

  void TearDown() override {
    nginx_.reset();
    if (GetParam().tunnel && !root_.empty()) fs::remove_all(root_);
  }

  // A source over a client of its own: its first request opens a new connection (and, through
  // the proxy, a new tunnel).
  std::shared_ptr<HttpSource> Source() const {
    auto client = GetParam().tunnel ? HttpSource::CreateClient(https_dir_ / "ca.pem") : HttpSource::CreateClient();
    return std::make_shared<HttpSource>(base_, client, 10ms, 20s, 20s);
  }

  fs::path client() const { return client_root_.Path() / "client"; }
  TreeSnapshot ClientTree() const { return SnapshotTree(client(), {.leave_out = {".zm"}, .empty_folders = false}); }

  UpdatePlan Update(Installer& installer) { return UpdateFolder(installer, client()); }

  // What the proxy carried: its log names every forwarded address, and every tunnel once it is
  // closed, a moment after the client let go of it.
  void ExpectThroughTheProxy() const {
    const std::string wanted = GetParam().tunnel ? tunnel_target_ : "GET " + base_;
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::string log = proxy_->AccessLog();
    while (log.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      log = proxy_->AccessLog();
    }
    EXPECT_NE(log.find(wanted), std::string::npos) << log;
  }

  static SquidServer* proxy_;
  fs::path https_dir_;
  std::optional<TempFolder> owned_root_;
  fs::path root_;
  std::string base_;
  std::string tunnel_target_;
  std::unique_ptr<NginxServer> nginx_;
  std::optional<ReleasePublisher> publisher_;
  TempFolder client_root_;
};

SquidServer* ProxyTest::proxy_ = nullptr;

TEST_P(ProxyTest, FirstInstallAfterACutPackThenAPatchUpdate) {
  publisher_->Publish({.version = "2025.1.1.1", .files = kReleaseA, .packs = 1});
  publisher_->Publish({.version = "2025.2.1.1", .files = kReleaseB, .deltas_from = {"2025.1.1.1"}});
  publisher_->WriteChannel({.version = "2025.1.1.1", .serial = 1});

  // An earlier run was cut in the middle of the pack: half of it waits in its part file.
  const PackRef& pack = publisher_->ManifestOf("2025.1.1.1").Packs()->front();
  const Bytes pack_bytes = ReadFileBytes(publisher_->PathOf(Format::PackPath(pack.Sha256())));
  const fs::path part =
      ClientLayout::StagingRoot(client()) / "2025.1.1.1" / "download" / (pack.Sha256() + ".pack.part");
  client_root_.Write(part.lexically_relative(client_root_.Path()).string(), ByteView(pack_bytes).first(pack_bytes.size() / 2));

  {
    Installer installer(Source(), "linux-x64", TestReleaseKeys());
    Update(installer);
    EXPECT_EQ(ClientTree(), TreeOf(kReleaseA));
    EXPECT_GT(EngineOf(installer).FromPacks(), 0);
    EXPECT_LT(EngineOf(installer).Downloaded(), static_cast<int64_t>(pack_bytes.size()))
        << "the cut pack was fetched again instead of continued";

    publisher_->WriteChannel({.version = "2025.2.1.1", .serial = 2});
    Update(installer);
    EXPECT_EQ(ClientTree(), TreeOf(kReleaseB));
    EXPECT_EQ(EngineOf(installer).Patched(), 1) << "the client executable comes as a patch";
  }
  ExpectThroughTheProxy();
}

TEST_P(ProxyTest, ADownloadCutMidBodyResumesIntoTheRightFile) {
  // Cut after its first chunk, as a dropped tunnel cuts it; the resume opens a new connection
  // (through CONNECT: a new tunnel, whose own answer comes before the server's).
  const std::string path = "objects/ab/cut";
  const std::string content = Noise(1 << 20, 3);
  publisher_->Put(path, content);
  const fs::path part = client_root_ / "cut.part";
  std::stop_source cut;
  try {
    Source()->DownloadAsync(path, part, static_cast<int64_t>(content.size()), [&](int64_t) { cut.request_stop(); },
                            cut.get_token());
    ADD_FAILURE() << "the download was not cut";
  } catch (const CancelledError&) {
  }
  const auto have = static_cast<int64_t>(fs::file_size(part));
  ASSERT_GT(have, 0);
  ASSERT_LT(have, static_cast<int64_t>(content.size()));

  int64_t resumed = 0;
  Source()->DownloadAsync(path, part, static_cast<int64_t>(content.size()), [&](int64_t n) { resumed += n; }, {});
  EXPECT_EQ(ReadFileBytes(part), ToBytes(content));
  EXPECT_EQ(resumed, static_cast<int64_t>(content.size()) - have) << "the resume did not continue after the cut";
  ExpectThroughTheProxy();
}

INSTANTIATE_TEST_SUITE_P(Routes, ProxyTest,
                         testing::Values(Route{"plain HTTP forwarded", false}, Route{"HTTPS through CONNECT", true}),
                         [](const testing::TestParamInfo<Route>& info) {
                           return std::string(info.param.tunnel ? "Connect" : "Forwarded");
                         });

}  // namespace
}  // namespace zm::test
