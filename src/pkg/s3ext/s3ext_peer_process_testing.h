// The process behind a local test peer: a program started as a child on a loopback port, waited
// for until the port accepts connections, and killed when the peer is done with it.
//
// The peers (s3ext_s3rver_peer_testing.h, s3ext_moto_peer_testing.h) hold one each and add what is
// their own: the program, its arguments, the check whether it is installed. One process belongs to
// one test; not thread-safe. Header-only so that no program but a test carries it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mv::s3ext::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // True when a connection to `port` on loopback is accepted.
  static bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
  }

  // The inodes of the sockets listening on `port` (IPv4 and IPv6), as /proc/net lists them.
  static std::set<std::string> ListeningInodes(int port) {
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) out.insert(inode);
      }
    }
    return out;
  }

  // The parent of process `pid`, or 0 when it cannot be read.
  static pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');  // the command's name may hold blanks and parentheses
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  }

  // True when `root` or a process below it holds a socket listening on `port`: the port answers
  // for this child, not for another program that took the same free port in the meantime.
  static bool ListensOn(pid_t root, int port) {
    const std::set<std::string> inodes = ListeningInodes(port);
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
      if (pid <= 0) continue;
      bool below = false;
      for (pid_t p = pid, depth = 0; p > 1 && depth < 32; p = ParentOf(p), ++depth) {
        if (p == root) {
          below = true;
          break;
        }
      }
      if (!below) continue;
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (target.starts_with("socket:[") && target.size() > 9 &&
            inodes.contains(target.substr(8, target.size() - 9))) {
          return true;
        }
      }
    }
    return false;
  }

  // Runs the program `args[0]` with `args` (the child dies with the test), `env` added to its
  // environment and, when `quiet`, its standard output and error thrown away. Then waits until
  // the child (or a process of its own) listens on `port`: false when the child exits first or
  // `timeout` passes. A child that is still starting at the time-out keeps running until `Stop`.
  bool Start(int port, std::vector<std::string> args, const std::map<std::string, std::string>& env,
             bool quiet, std::chrono::milliseconds timeout) {
    if (args.empty()) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (quiet) {
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
          dup2(fileno(null), 1);
          dup2(fileno(null), 2);
        }
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(args[0].c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Accepts(port) && ListensOn(pid_, port)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Kills the child and reaps it; nothing when none runs.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace mv::s3ext::testing
