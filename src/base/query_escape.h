// The query escape of URLs: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte "%XX" in upper-case hexadecimal. One rule for the template function "urlquery" and the
// clients that build query strings. `Out` is anything with `+= char` (a string, or a counter that
// measures the escape before it is built). Pure; safe from any thread.
#pragma once

#include <string_view>

namespace mv::base {

template <typename Out>
void QueryEscapeTo(std::string_view s, Out& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace mv::base
