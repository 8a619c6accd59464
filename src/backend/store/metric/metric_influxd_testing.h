// Tests only: influxd (1.6, the Debian package) run for the tests that read back what was written
// to a real time-series store. MV_INFLUXD names the program; empty when it is not installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/free_port.h"
#include "pkg/cleanhttp/cleanhttp.h"

extern char** environ;

namespace mv::metric::testing {

// influxd in a new temporary folder on free loopback ports, with reporting, its own stores,
// subscriptions and continuous queries off. Ended (SIGTERM) and its folder removed at Stop or
// destruction.
class InfluxdProcess {
 public:
  InfluxdProcess() = default;
  InfluxdProcess(const InfluxdProcess&) = delete;
  InfluxdProcess& operator=(const InfluxdProcess&) = delete;
  ~InfluxdProcess() { Stop(); }

  // Starts influxd in a folder named after `folder_prefix`, with `http_settings` (lines of its
  // [http] section) and waits until it answers /ping. Empty when it does, else why not.
  std::string Start(const std::string& folder_prefix, const std::string& http_settings = "") {
    std::string tmpl = folder_prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return "no temporary folder";
    dir_ = tmpl;
    port_ = testport::FreePort();
    const std::string conf = dir_ + "/influxdb.conf";
    std::ofstream(conf) << "reporting-disabled = true\n"
                        << "bind-address = \"127.0.0.1:" << testport::FreePort() << "\"\n"
                        << "[meta]\n  dir = \"" << dir_ << "/meta\"\n"
                        << "[data]\n  dir = \"" << dir_ << "/data\"\n  wal-dir = \"" << dir_
                        << "/wal\"\n  query-log-enabled = false\n"
                        << "[monitor]\n  store-enabled = false\n"
                        << "[subscriber]\n  enabled = false\n"
                        << "[continuous_queries]\n  enabled = false\n"
                        << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                        << "  log-enabled = false\n"
                        << http_settings
                        << "[logging]\n  level = \"error\"\n  suppress-logo = true\n";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/influxd.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string prog = MV_INFLUXD;
    std::vector<char*> argv{prog.data(), const_cast<char*>("run"), const_cast<char*>("-config"),
                            const_cast<char*>(conf.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return "influxd did not start";
    const bool answered = testwait::Eventually(
        [&] {
          auto r = Send("GET", "/ping", "");
          return r && r->status == 204;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    return answered ? "" : "influxd did not answer /ping within a minute";
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  int port() const { return port_; }

  // A request to `path` (with its query) of the server.
  cleanhttp::Request NewRequest(std::string method, const std::string& path) const {
    cleanhttp::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return req;
  }
  base::Result<cleanhttp::Response> Do(const cleanhttp::Request& req) { return client_->Do(req); }
  base::Result<cleanhttp::Response> Send(std::string method, const std::string& path,
                                         std::string body) {
    cleanhttp::Request req = NewRequest(std::move(method), path);
    req.body = std::move(body);
    return Do(req);
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<cleanhttp::Client> client_ = cleanhttp::DefaultClient(std::chrono::seconds(60));
};

}  // namespace mv::metric::testing
