// Test helpers: the local peers of the event hub tests, started as child processes of node
// (the AMQP hub script on rhea and the azurite blob store), on loopback ports they choose.
//
// Header-only and used by tests alone. Each peer is stopped (SIGTERM, then waited for) when its
// object goes. Not thread-safe: one test thread drives a peer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "pkg/eventhubs/auth.h"

namespace mv::eventhubs::testing {

// Why the node peers cannot run here, or empty when they can.
inline std::string NodePeersMissing(const char* node_program, const char* peers_dir) {
  // An empty program path stands for node not being there; the two directory checks then look for
  // the packages under `peers_dir`.
  if (std::string(node_program).empty()) return "node is not installed (Debian package nodejs)";
  if (!std::filesystem::exists(std::filesystem::path(peers_dir) / "rhea")) {
    return "the npm test peers are not installed in tests/peers (npm ci)";
  }
  if (!std::filesystem::exists(std::filesystem::path(peers_dir) / "azurite")) {
    return "the npm test peer azurite is not installed in tests/peers (npm ci)";
  }
  return "";
}

// Runs one program with its standard input and output on pipes, so a test can talk to it in lines.
// The object owns the process and both pipe ends, and is not copyable because two owners would
// close and kill twice.
class ChildProcess {
 public:
  // `argv[0]` must be a path, since `execve` does not search PATH. `env_add` is appended to the
  // inherited environment, and an empty `cwd` keeps the current directory.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
               const std::string& cwd = "") {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the started program. Without it the child
    // would hold the write end of its own input and not see it end when the parent closes `in_`.
    // On failure `pid_` stays -1 and `Started` is false.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& e : env_add) env.push_back(e);
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by `dup2` do not carry close-on-exec, so descriptors 0 and 1 survive
      // `execve` while the originals are closed by it.
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> a, ev;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
      // Both arrays must end in a null pointer, which is how `execve` finds their length.
      ev.push_back(nullptr);
      execve(a[0], a.data(), ev.data());
      // Reached when `execve` failed. `_exit` skips the exit handlers and buffered output copied
      // from the parent, which would otherwise run a second time in the child.
      _exit(127);
    }
    close(in[0]);
    // The parent must drop its copy of the child's write end, or `ReadLine` would not see the end
    // of the output once the child is gone.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    // Ends the child's input first, then asks it to stop. The `waitpid` blocks until the child has
    // exited and reaps it, so no zombie is left behind.
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Tells that the fork worked, not that the program runs: a failed `execve` shows up later as the
  // end of output in `ReadLine`.
  bool Started() const { return pid_ > 0; }

  // The next line of the child's output, waiting at most `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    // A fixed deadline, so output arriving in pieces without a newline does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read may bring several lines; the rest stays in `buf_` and is served before the pipe
      // is read again.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the deadline check decides
      // whether to give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // End of output or a read error. An unfinished last line is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool WriteLine(const std::string& line) {
    const std::string data = line + "\n";
    // A partial write counts as a failure.
    return write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The rhea hub script of tests/eventhub_hub.
class TestHub {
 public:
  // Returns when the script has printed its port. If it did not start or ended early, `Port` stays
  // 0, which a test can check.
  TestHub(const std::string& node, const std::string& source_dir, const std::string& peers_dir,
          std::string hub, std::string key_name, std::string key, int partitions = 2)
      : hub_(std::move(hub)), key_name_(std::move(key_name)), key_(std::move(key)) {
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{node, source_dir + "/tests/eventhub_hub/hub.js", "--hub", hub_,
                                 "--key-name", key_name_, "--key", key_, "--partitions",
                                 std::to_string(partitions)},
        std::vector<std::string>{"NODE_PATH=" + peers_dir});
    if (!proc_->Started()) return;
    // Skips up to 49 other lines before the port line; a timeout or the end of output stops the
    // search sooner.
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      auto line = proc_->ReadLine(testwait::ScaledWait(std::chrono::seconds(60)));
      if (!line) break;
      // The 5 is the length of "port ", so "port 40123" gives 40123.
      if (line->starts_with("port ")) port_ = std::atoi(line->c_str() + 5);
    }
  }

  int Port() const { return port_; }
  std::string Url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }
  // A connection string of this hub under a made-up namespace.
  std::string ConnectionString(const std::string& ns = "mvtestns") const {
    return "Endpoint=sb://" + ns + ".servicebus.windows.net/;SharedAccessKeyName=" + key_name_ +
           ";SharedAccessKey=" + key_ + ";EntityPath=" + hub_;
  }

  // One JSON line out, one line back, so commands must not overlap. A failed write or a missing
  // reply gives a null value; a reply that is not JSON gives nlohmann's discarded value, because
  // exceptions are switched off in the parse.
  nlohmann::json Command(const nlohmann::json& cmd) {
    if (!proc_->WriteLine(cmd.dump())) return nlohmann::json();
    auto line = proc_->ReadLine(testwait::ScaledWait(std::chrono::seconds(60)));
    if (!line) return nlohmann::json();
    return nlohmann::json::parse(*line, nullptr, false);
  }
  nlohmann::json Send(const std::string& partition, const std::string& body) {
    return Command({{"op", "send"}, {"partition", partition}, {"body", body}});
  }
  nlohmann::json Detach(const std::string& partition) {
    return Command({{"op", "detach"}, {"partition", partition}});
  }
  nlohmann::json Stats() { return Command({{"op", "stats"}}); }

 private:
  std::string hub_, key_name_, key_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

// azurite's blob service with one account of a key made for the test.
class TestBlobStore {
 public:
  TestBlobStore(const std::string& node, const std::string& peers_dir, const std::string& work_dir,
                std::string account = "mvtest")
      : account_(std::move(account)) {
    std::string raw(32, '\0');
    for (auto& c : raw) c = static_cast<char>(std::rand());
    // Base64 makes the bytes printable, as the key travels in an environment variable, where a
    // null byte would end the value.
    key_ = Base64Encode(NewUUID() + raw);
    // Blob port 0 lets the system choose a free port, which is then read from the output.
    // `work_dir` becomes the child's current directory.
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{node, peers_dir + "/azurite/dist/src/blob/main.js", "--silent",
                                 "--inMemoryPersistence", "--disableTelemetry",
                                 "--skipApiVersionCheck", "--blobHost", "127.0.0.1", "--blobPort",
                                 "0"},
        std::vector<std::string>{"AZURITE_ACCOUNTS=" + account_ + ":" + key_}, work_dir);
    if (!proc_->Started()) return;
    const std::string marker = "listens on http://127.0.0.1:";
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      auto line = proc_->ReadLine(testwait::ScaledWait(std::chrono::seconds(60)));
      if (!line) break;
      if (size_t p = line->find(marker); p != std::string::npos) {
        // Reads the digits right after the marker; `atoi` stops at the first character that is not
        // a digit.
        port_ = std::atoi(line->c_str() + p + marker.size());
      }
    }
  }
  int Port() const { return port_; }
  const std::string& Account() const { return account_; }
  const std::string& Key() const { return key_; }
  // The path-style endpoint of the account.
  std::string Endpoint() const {
    // The account is part of the path rather than of the host name, so no name lookup per account
    // is needed.
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + account_;
  }

 private:
  std::string account_, key_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace mv::eventhubs::testing
