// What the tests that run the built program share: where the program is and how its output
// files are read, launchers of the program in a working directory, free loopback ports and an
// HTTP receiver that keeps what is posted to it.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/free_port.h"

namespace mv::cmd::testing {

// The morvantis program built beside the running test program.
inline std::string Binary() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "morvantis").string();
}

// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A port nothing listens on right now.
using testport::FreePort;

// One run of the program in `dir` with `args` and only the environment `env` (plus
// MV_REGISTRY_FILE naming a file of `dir` that is not there), its output in `dir`/`log_name`.
// Killed at destruction unless it ended. Not thread-safe: one test thread drives it.
class Program {
 public:
  Program(const std::filesystem::path& dir, std::vector<std::string> args,
          std::vector<std::string> env, const std::string& log_name)
      : out_(dir / log_name) {
    std::ofstream{out_};  // exists and is empty before the child starts
    std::string bin = Binary();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      env.push_back("MV_REGISTRY_FILE=" + (dir / "none.reg").string());
      // The sanitizers' settings go along, so that a race in the program is reported where the
      // test run collects the reports.
      for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
      }
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code (128 + the signal when one ended it), or -1 when it still runs after `bound`.
  int Wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Output() const { return Slurp(out_); }
  // How many times `part` occurs in the output so far.
  size_t Count(const std::string& part) const {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
    return n;
  }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// One run of the program as `morvantis -i` in `dir` (which holds its config.yml), with the backend
// disabled, the log on the console and no cloud metadata service, its output in `dir`/`log_name`.
class Agent : public Program {
 public:
  Agent(const std::filesystem::path& dir, std::vector<std::string> env,
        const std::string& log_name = "agent.log")
      : Program(dir, {"-i"}, WithAgentDefaults(std::move(env)), log_name) {}

 private:
  static std::vector<std::string> WithAgentDefaults(std::vector<std::string> env) {
    env.push_back("MORVANTIS_AS_DOCKER=");
    env.push_back("MV_BACKEND_DISABLED=1");
    env.push_back("AWS_EC2_METADATA_DISABLED=true");
    return env;
  }
};

// Keeps the bodies posted to `path` on a loopback port and answers 200, after a delay when one is
// set.
// Thread-safe: the server's threads add, the test reads.
class Receiver {
 public:
  explicit Receiver(std::string path = "/alert") : path_(std::move(path)) {
    srv_.Post(path_, [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mu_);
        delay = delay_;
      }
      // A slow destination: the post is taken only once the answer is sent.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Receiver() {
    srv_.stop();
    thread_.join();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }
  // Every later post is answered (and kept) only after `delay`.
  void SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  std::vector<std::string> Bodies() { return BodiesFrom(0); }
  // The bodies from the `first`th on (counted from 0), so that a reader can take only new ones.
  std::vector<std::string> BodiesFrom(size_t first) {
    std::lock_guard lock(mu_);
    if (first >= bodies_.size()) return {};
    return {bodies_.begin() + static_cast<std::ptrdiff_t>(first), bodies_.end()};
  }

 private:
  const std::string path_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace mv::cmd::testing
