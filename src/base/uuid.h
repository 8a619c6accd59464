// Random identifiers in the canonical 36-character UUID form (version 4, RFC 4122 variant).
//
// Used for object keys, invocation ids and anything else that must not collide across hosts.
// Each thread draws from its own generator, seeded from the operating system's entropy source;
// safe from any thread.
#pragma once

#include <string>

namespace mv::base {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hexadecimal, y one of 8, 9, a, b.
std::string NewUUID();

}  // namespace mv::base
