// Fake data for synthetic log lines: addresses, URLs, user agents, user names, words, HTTP
// methods and status codes, Apache error-log levels and a few kinds of phrases.
//
// Used by the line makers of this package and by the demo tailer. The vocabularies are this
// project's own small lists; what matters is the shape of each value, not its variety.
//
// Thread-safety: every function draws from the shared generator (rand.h) and keeps no state.
#pragma once

#include <string>

namespace mv::flog::fake {

std::string IPv4Address();   // dotted decimal, such as 10.4.200.17
std::string URL();           // http(s)://<domain>/<word>[/<word>]
std::string UserAgent();     // a browser-like or tool-like agent text
std::string Username();      // a mixed-case user name, such as Mira.Tolvan42
std::string Word();          // one lower-case word
std::string HTTPMethod();    // GET, POST, ...
int HTTPStatusCode();        // one of the general status codes
std::string LogLevel();      // an Apache error-log level
std::string HackerPhrase();  // a sentence of made-up technical jargon
std::string DomainName();    // such as velmora.example
std::string BuzzPhrase();    // a few words of business jargon, with blanks

}  // namespace mv::flog::fake
