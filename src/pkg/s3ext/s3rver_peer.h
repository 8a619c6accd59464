// A local object store for tests: the npm package s3rver, started with node on a free loopback
// port over a temporary folder, with one bucket made at start. It checks SigV4 signatures of the
// key pair "S3RVER"/"S3RVER".
//
// Used by the tests of this package and of every package that writes objects through it. One
// peer belongs to one test; not thread-safe. Header-only so that no program but a test carries it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  // folder after a `Stop`. False when it did not answer within 20 s.
  bool Start(const std::string& bucket) {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/s3rver-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return false;
      dir_ = tmpl;
    }
    if (port_ == 0) port_ = FreePort();
    if (port_ == 0) return false;
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {node_,
                                     script_,
                                     "-d",
                                     dir_,
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     port,
                                     "-s",
                                     "--no-vhost-buckets",
                                     "--configure-bucket",
                                     bucket};
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(node_.c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Accepts()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
  }

  std::string node_;
  std::string script_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mv::s3ext::testing
