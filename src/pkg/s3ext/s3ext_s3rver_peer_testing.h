// A local object store for tests: the npm package s3rver, started with node on a free loopback
// port over a temporary folder, with one bucket made at start. It checks SigV4 signatures of the
// key pair "S3RVER"/"S3RVER".
//
// Used by the tests of this package and of every package that writes objects through it. One
// peer belongs to one test; not thread-safe. Header-only so that no program but a test carries it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/eventually.h"
#include "base/free_port.h"
#include "pkg/s3ext/s3ext_peer_process_testing.h"

namespace mv::s3ext::testing {

inline constexpr const char* kPeerKey = "S3RVER";

class S3rverPeer {
 public:
  S3rverPeer(std::string node, std::string peers_dir)
      : node_(std::move(node)), script_(peers_dir + "/s3rver/bin/s3rver.js") {}
  ~S3rverPeer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  S3rverPeer(const S3rverPeer&) = delete;
  S3rverPeer& operator=(const S3rverPeer&) = delete;

  // Why the peer cannot run here, or empty when it can.
  std::string Unavailable() const {
    if (node_.empty()) return "node is not installed (Debian package nodejs)";
    if (!std::filesystem::exists(script_)) {
      return "the npm test peer s3rver is not installed (scripts/install-deps installs it)";
    }
    return "";
  }

  // Starts the server with `bucket`, on a new free port the first time and on the same port and
  // folder after a `Stop`. False when it did not answer within a minute.
  bool Start(const std::string& bucket) {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/s3rver-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return false;
      dir_ = tmpl;
    }
    if (port_ == 0) port_ = testport::FreePort();
    if (port_ == 0) return false;
    return process_.Start(
        port_,
        {node_, script_, "-d", dir_, "-a", "127.0.0.1", "-p", std::to_string(port_), "-s",
         "--no-vhost-buckets", "--configure-bucket", bucket},
        /*env=*/{}, /*quiet=*/false, testwait::ScaledWait(std::chrono::seconds(60)));
  }

  void Stop() { process_.Stop(); }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::string node_;
  std::string script_;
  std::string dir_;
  int port_ = 0;
  PeerProcess process_;
};

}  // namespace mv::s3ext::testing
