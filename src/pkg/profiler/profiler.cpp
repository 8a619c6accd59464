/*
 * Serves CPU profiles, heap samples, the command line and symbol names under /debug/pprof/. Handle
 * adds the routes to a given server; Start, through internal::Serve, creates a separate server,
 * adds the same routes and hands it to one process-wide holder. A CPU profile request goes through
 * ServeProfile to internal::CPUProfile, which samples into a temporary file and returns its bytes,
 * blocking the request's thread until it ends. The heap route depends on a sampler installed with
 * SetHeapSampler and answers 501 without one. Mutexes guard the sampler and the holder, and cpu_mu
 * admits one profile at a time.
 */
#include "pkg/profiler/profiler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/httpserver/served.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/log/log.h"

namespace mv::profiler {
namespace {

constexpr std::chrono::seconds kDefaultProfileSeconds{30};
// Longest sleep between two looks at the client, so a client seen to leave frees the profiler
// within about this time.
constexpr std::chrono::milliseconds kClientCheck{100};

std::mutex heap_mu;
// Allocated once and not deleted, so a request still running while the process exits finds it
// intact.
HeapSampler& HeapFn() {
  static HeapSampler* fn = new HeapSampler();
  return *fn;
}

// The CPU profiler is one per process: a second profile waits for nothing and is refused.
std::mutex cpu_mu;
// Atomic because CPUProfileRunning reads it without taking cpu_mu.
std::atomic<bool> cpu_running{false};

// The kernel ends each argument with a NUL; the last one is dropped and those between the
// arguments stay as separators.
std::string CmdLineText() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// A name that is not a mangled C++ one, such as that of a C function, comes back unchanged.
// __cxa_demangle allocates its result with malloc, hence free.
std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void NoCache(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

void Refuse(httplib::Response& res, int status, const std::string& text) {
  NoCache(res);
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

const char kIndex[] =
    "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "Profiles:<br>\n<table>\n"
    "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of this program, its "
    "arguments separated by NUL bytes.</td></tr>\n"
    "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>CPU profile in the pprof format. "
    "Give the duration in seconds with the seconds parameter (30 by default).</td></tr>\n"
    "<tr><td><a href=\"heap\">heap</a></td><td>A sample of the memory in use, in the pprof heap "
    "format; tcmalloc samples the heap when TCMALLOC_SAMPLE_PARAMETER (bytes between samples, "
    "for example 524288) is set before the program starts.</td></tr>\n"
    "<tr><td><a href=\"symbol\">symbol</a></td><td>Looks up the program counters given as "
    "0x-prefixed numbers joined by '+' (query or POST body).</td></tr>\n"
    "</table>\n<p>Execution traces are not available in this runtime.</p>\n</body>\n</html>\n";

// The accepted socket of a request. The server library does not hand it to handlers, so it is
// found among the process's sockets by the connection's two ports; -1 when not found.
int FindConnection(const httplib::Request& req) {
  if (req.remote_port <= 0 || req.local_port <= 0) return -1;
  const auto port_of = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err != std::errc() || fd < 0) continue;
    sockaddr_storage peer{}, self{};
    socklen_t plen = sizeof(peer), slen = sizeof(self);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) continue;
    // Both ports must match in their roles: when the client lives in this same process, its own
    // end has them swapped and is passed over.
    if (port_of(peer) == req.remote_port && port_of(self) == req.local_port) return fd;
  }
  return -1;
}

// The peer closed its end: a peek reads the end of the stream (or the connection broke).
bool PeerGone(int fd) {
  char c;
  // The peek leaves any byte in place for the server to read, and MSG_DONTWAIT keeps a silent
  // client from blocking the profile loop.
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void ServeProfile(const httplib::Request& req, httplib::Response& res,
                  std::chrono::seconds write_timeout) {
  std::chrono::nanoseconds duration = kDefaultProfileSeconds;
  if (req.has_param("seconds")) {
    const std::string v = req.get_param_value("seconds");
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // The whole value must be a positive number: "10s" stops before the end, and one too large for
    // 64 bits sets ec.
    if (ec != std::errc() || p != v.data() + v.size() || secs <= 0) {
      Refuse(res, 400, "invalid seconds");
      return;
    }
    // The server would drop an answer that comes after its write time-out, while the profiler,
    // one per process, stayed taken for the whole duration.
    if (secs > write_timeout.count()) {
      Refuse(res, 400, "profile duration exceeds server's WriteTimeout");
      return;
    }
    duration = std::chrono::seconds(secs);
  }
  // Found once, before the profile starts; with -1 the client is never taken as gone and the
  // profile runs its full length.
  const int fd = FindConnection(req);
  auto profile = internal::CPUProfile(duration, [fd] { return fd >= 0 && PeerGone(fd); });
  if (!profile) {
    Refuse(res, 500, profile.error().String());
    return;
  }
  NoCache(res);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(*profile), "application/octet-stream");
}

void ServeHeap(const httplib::Request&, httplib::Response& res) {
  HeapSampler fn;
  {
    // The function is copied under the lock and called outside it, so a slow sample does not hold
    // up SetHeapSampler.
    std::lock_guard lock(heap_mu);
    fn = HeapFn();
  }
  if (!fn) {
    Refuse(res, 501, "heap profiles need tcmalloc, which this build of the program does not use");
    return;
  }
  NoCache(res);
  res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
  res.set_content(fn(), "application/octet-stream");
}

void ServeSymbol(const httplib::Request& req, httplib::Response& res) {
  std::string text = req.method == "POST" ? req.body : std::string();
  if (req.method != "POST") {
    // Read from the raw target, as decoding the query would turn the '+' between the addresses
    // into spaces.
    auto q = req.target.find('?');
    if (q != std::string::npos) text = req.target.substr(q + 1);
  }
  NoCache(res);
  res.set_content(internal::Symbols(text), "text/plain; charset=utf-8");
}

struct ServerState {
  std::mutex mu;
  base::ServedHTTP served;
};
ServerState& S() {
  static ServerState* s = new ServerState();
  return *s;
}

}  // namespace

// The profile route captures write_timeout by value, so it must match the time-out the server
// really uses: with a larger one ServeProfile would accept profiles whose answer is then dropped.
void Handle(httplib::Server& srv, std::chrono::seconds write_timeout) {
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    NoCache(res);
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    NoCache(res);
    res.set_content(CmdLineText(), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile",
          [write_timeout](const httplib::Request& req, httplib::Response& res) {
            ServeProfile(req, res, write_timeout);
          });
  srv.Get("/debug/pprof/heap", ServeHeap);
  srv.Get("/debug/pprof/symbol", ServeSymbol);
  srv.Post("/debug/pprof/symbol", ServeSymbol);
  srv.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    Refuse(res, 501, "execution traces are not available in this runtime");
  });
}

// May be called while requests are served; an empty function makes the heap route answer 501
// again.
void SetHeapSampler(HeapSampler fn) {
  std::lock_guard lock(heap_mu);
  HeapFn() = std::move(fn);
}

void CheckAndStart(bool flag) {
  const char* port = std::getenv("PROFILER_PORT");
  if (flag || (port != nullptr && *port != '\0')) Start();
}

void Start() {
  const char* env = std::getenv("PROFILER_PORT");
  const std::string port = env != nullptr && *env != '\0' ? env : "6060";
  log::Info("Starting pprof webserver on port:%s", port);
  if (auto bound = internal::Serve("", port); !bound) {
    log::Fatal("Can not start pprof webserver, err: %v", bound.error());
  }
}

namespace internal {

base::Result<std::string> CPUProfile(std::chrono::nanoseconds duration,
                                     const std::function<bool()>& gone) {
  // Held until the function returns, so the file is read and removed before another profile can
  // begin.
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return base::Fail("Could not enable CPU profiling: cpu profiling already in use");
  }
  std::string path = (std::filesystem::temp_directory_path() / "mv-cpu-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    return base::Fail(
        base::Sprintf("Could not enable CPU profiling: %s", std::string(std::strerror(errno))));
  }
  // From here on the unique name that mkstemp put into path is enough, as ProfilerStart opens the
  // file itself.
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    std::filesystem::remove(path);
    return base::Fail("Could not enable CPU profiling: the profiler did not start");
  }
  cpu_running = true;
  bool client_gone = false;
  const auto end = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    if (gone && gone()) {
      client_gone = true;
      break;
    }
    // The remaining time caps the last sleep: a 250 ms profile sleeps about 100, 100 and 50 ms,
    // with a client check before each.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kClientCheck));
  }
  // Writes out the remaining samples and closes the file, so it must come before the read below.
  ProfilerStop();
  cpu_running = false;
  if (client_gone) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return base::Fail("CPU profile ended early: the client went away");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Also covers a file that could not be opened, which reads as empty.
  if (bytes.empty()) return base::Fail("Could not read the CPU profile");
  return bytes;
}

bool CPUProfileRunning() { return cpu_running; }

// Answers with one line of address and name per address found; words that are not hexadecimal and
// addresses without a known symbol are left out without an error.
std::string Symbols(const std::string& text) {
  // One symbol table is always there: the program's own.
  std::string out = "num_symbols: 1\n";
  for (const std::string& word : base::Split(text, "+")) {
    std::string_view w = word;
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    uintptr_t pc = 0;
    // from_chars with base 16 does not accept the 0x prefix, hence its removal above; "12zz" stops
    // early and is skipped.
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), pc, 16);
    if (w.empty() || ec != std::errc() || p != w.data() + w.size()) continue;
    Dl_info info{};
    // dladdr can succeed for an address inside a loaded object and still have no symbol name for
    // it.
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    out += base::Sprintf("%#x %s\n", pc, Demangled(info.dli_sname));
  }
  return out;
}

base::Result<int> Serve(const std::string& host, const std::string& port_text) {
  int port = -1;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size()) {
    return base::Fail(base::Sprintf("listen tcp: address %s: invalid port", port_text));
  }
  auto srv = std::make_unique<httplib::Server>();
  srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    log::Debug("%s %s %s", req.remote_addr, req.method, req.target);
    // Unhandled lets the request go on to its route, so this handler adds a log line and nothing
    // more.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Handle(*srv);
  base::ServeLimits limits;
  limits.write = kServerTimeout;
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  return s.served.Serve(std::move(srv), host, port, limits);
}

void StopForTest() {
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  s.served.Stop();
}

}  // namespace internal
}  // namespace mv::profiler
