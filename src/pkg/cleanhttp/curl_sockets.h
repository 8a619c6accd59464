// The sockets libcurl opens for the agent are close-on-exec, so that a command the agent starts
// (an exec input, an action trigger) cannot hold or use the agent's connections.
//
// Every place that makes or resets a libcurl easy handle calls `CloseOnExecSockets` on it before
// the transfer; libcurl itself opens its sockets without the flag.
#pragma once

#include <curl/curl.h>

namespace mv::cleanhttp {

// Sets the handle's open-socket callback to one that opens the socket close-on-exec.
void CloseOnExecSockets(CURL* handle);

}  // namespace mv::cleanhttp
