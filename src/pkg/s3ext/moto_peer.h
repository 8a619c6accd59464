// A local AWS stand-in for tests: moto's server (`moto_server`, Python package moto 5.2.1) started
// on a free loopback port, serving the object store and the log service at one address. It takes
// any key pair and checks no signature.
//
// Used by the tests of the object-store and log-service clients. One peer belongs to one test;
// not thread-safe. Header-only so that no program but a test carries it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mv::s3ext::testing {

inline constexpr const char* kMotoVersion = "5.2.1";

class MotoPeer {
 public:
  // `program`: the moto_server found at configure time (empty when none was).
  explicit MotoPeer(std::string program) : program_(std::move(program)) {}
  ~MotoPeer() { Stop(); }
  MotoPeer(const MotoPeer&) = delete;
  MotoPeer& operator=(const MotoPeer&) = delete;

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

  // Starts the server with `env` added to its environment. False when it did not answer in 30 s.
  bool Start(const std::map<std::string, std::string>& env = {}) {
    port_ = FreePort();
    if (port_ == 0) return false;
    std::vector<std::string> args = {program_, "-H", "127.0.0.1", "-p", std::to_string(port_)};
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // Quiet: the request log would only clutter the test output.
      if (std::FILE* null = std::fopen("/dev/null", "w")) {
        dup2(fileno(null), 1);
        dup2(fileno(null), 2);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program_.c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

  std::string program_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mv::s3ext::testing
