// A local AWS stand-in for tests: moto's server (`moto_server`, Python package moto 5.2.1) started
// on a free loopback port, serving the object store and the log service at one address. It takes
// any key pair and checks no signature.
//
// Used by the tests of the object-store and log-service clients. One peer belongs to one test;
// not thread-safe. Header-only so that no program but a test carries it.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/testpeer.h"
#include "pkg/s3ext/s3ext_peer_process_testing.h"

namespace mv::s3ext::testing {

inline constexpr const char* kMotoVersion = "5.2.1";

class MotoPeer {
 public:
  // `program`: the moto_server found at configure time (empty when none was).
  explicit MotoPeer(std::string program) : program_(std::move(program)) {}
  ~MotoPeer() { Stop(); }
  MotoPeer(const MotoPeer&) = delete;
  MotoPeer& operator=(const MotoPeer&) = delete;

  // True when the configure step found a moto_server. scripts/install-deps cannot install it, so
  // its absence skips a test even under CI; a moto_server that is there must be the one we need.
  bool Installed() const { return !program_.empty() && std::filesystem::exists(program_); }

  // Why the peer cannot run here, or empty when it can.
  std::string Unavailable() const {
    if (program_.empty() || !std::filesystem::exists(program_)) {
      return "moto_server is not installed (pip package moto[server] 5.2.1)";
    }
    const std::string version = Version();
    if (version != kMotoVersion) {
      return "moto " + std::string(kMotoVersion) + " is needed, found \"" + version + "\"";
    }
    return "";
  }

  // Starts the server with `env` added to its environment. False when it did not answer within a
  // minute. A port another program took between its choice and the server's start makes the
  // server exit; it is started again on another port, a few times at most.
  bool Start(const std::map<std::string, std::string>& env = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testport::FreePort();
      if (port_ == 0) return false;
      // Quiet: the request log would only clutter the test output.
      if (process_.Start(port_, {program_, "-H", "127.0.0.1", "-p", std::to_string(port_)}, env,
                         /*quiet=*/true, testwait::ScaledWait(std::chrono::seconds(60)))) {
        return true;
      }
      process_.Stop();
    }
    return false;
  }

  void Stop() { process_.Stop(); }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // moto's version as the Python beside the program reports it.
  std::string Version() const {
    const std::filesystem::path python = std::filesystem::path(program_).parent_path() / "python3";
    if (!std::filesystem::exists(python)) return "unknown (no python3 beside moto_server)";
    const std::string cmd =
        "'" + python.string() + "' -c 'import moto; print(moto.__version__)' 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "unknown";
    std::array<char, 64> buf{};
    std::string out;
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string program_;
  int port_ = 0;
  PeerProcess process_;
};

}  // namespace mv::s3ext::testing

// Skips the calling test when moto_server is not installed, and when the one installed cannot
// serve the tests (MV_SKIP_WITHOUT_PEER: a failure under CI).
#define MV_SKIP_WITHOUT_MOTO(peer)                                                              \
  if (const std::string mv_moto_why_ = (peer).Unavailable(); !mv_moto_why_.empty())             \
  return GTEST_MESSAGE_AT_(                                                                     \
             __FILE__, __LINE__, "",                                                            \
             (peer).Installed() ? ::mv::testpeer::Missing() : ::testing::TestPartResult::kSkip) \
         << ((peer).Installed() ? ::mv::testpeer::MissingText(mv_moto_why_) : mv_moto_why_)
