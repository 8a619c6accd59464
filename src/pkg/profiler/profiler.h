// The profiling pages: the process's own CPU and heap profiles in the pprof format, its command
// line and a symbol lookup, served under "/debug/pprof/" by the profiling server and by the local
// metrics endpoint alike.
//
// CPU profiles come from the gperftools sampling profiler (one at a time per process; a second
// request while one runs is refused). Heap profiles need tcmalloc in the executable: the program
// that links it installs a sampler with `SetHeapSampler`; without one the heap page says so.
// Sampling of the heap follows tcmalloc's own setting ("TCMALLOC_SAMPLE_PARAMETER", in bytes
// between samples, read by tcmalloc when the process starts; 0 or unset samples nothing).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace mv::profiler {

// The write time-out of the profiling server and of the local metrics endpoint: the time a peer
// has to take an answer (see base::ServeLimits for the other deadlines of their connections).
inline constexpr std::chrono::seconds kServerTimeout{60};

// Puts the profiling routes on `srv`: "/debug/pprof/" (the index), "cmdline", "profile",
// "heap", "symbol" and "trace". A CPU profile longer than `write_timeout` (the server's) is
// refused, since the server would drop the answer; a profile whose client has gone ends early.
void Handle(httplib::Server& srv, std::chrono::seconds write_timeout = kServerTimeout);

// A function that gives the current heap sample in the pprof text form.
using HeapSampler = std::function<std::string()>;
void SetHeapSampler(HeapSampler fn);

// Starts the profiling server when `flag` is set or "PROFILER_PORT" is non-empty.
void CheckAndStart(bool flag);
// Starts the profiling server on "PROFILER_PORT" (6060 when empty) of the listen address
// (127.0.0.1 unless "MV_LISTEN_ADDRESS" names another), in a task of its own that outlives
// everything else; a port that cannot be served ends the process with
// "Can not start pprof webserver, err: %v".
void Start();

// The profiler's own pieces, for the pages and their tests.
namespace internal {
// Runs one CPU profile of `duration` and returns the profile's bytes. `gone`, when given, is
// asked every 100 ms whether the client went away; the profile then ends with an error.
base::Result<std::string> CPUProfile(std::chrono::nanoseconds duration,
                                     const std::function<bool()>& gone = nullptr);
// True while a CPU profile is being taken.
bool CPUProfileRunning();
// The answer of the symbol page for the addresses in `text` ("0x1234+0x5678").
std::string Symbols(const std::string& text);
// Binds the profiling server to `host` and `port` and serves it on a thread of its own; the
// bound port, or the error. Used by `Start` with the default listen address (empty `host`).
base::Result<int> Serve(const std::string& host, const std::string& port);
void StopForTest();
}  // namespace internal

}  // namespace mv::profiler
