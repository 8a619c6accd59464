/*
 * Reads the arguments in one pass from left to right, ending early at a help request or the first
 * error. Values gather in a local flag set that is handed over only when the pass succeeds, so a
 * caller never gets half-read settings. Help and errors both carry the usage text back for the
 * caller to print.
 */
#include "cmd/morvantis/flags.h"

#include "base/sprintf.h"

namespace mv::cmd {

std::string Usage(const std::string& program) {
  return base::Sprintf(
      "Usage of %s:\n"
      "  -c string\n"
      "    \tConfig file path (default \"config.yml\")\n"
      "  -i\tInteractive non-service mode\n"
      "  -p\tEnable pprof webserver\n"
      "  -s string\n"
      "    \tService control command: start, stop, restart, install, uninstall\n",
      program);
}

namespace {

// Matching is exact: "tRUE" or an empty value gives nullopt, which becomes a parse error.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  Flags f;
  const std::string program = args.empty() ? "morvantis" : args[0];
  auto bad = [&](const std::string& msg) {
    out.exit_code = 2;
    out.err_output = msg + "\n" + Usage(program);
    return out;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    // One or two dashes mean the same; "---s" leaves "-s", which is refused below.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad(base::Sprintf("bad flag syntax: %s", a));
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so "-c=a=b" gives the value "a=b", and "-c=" gives an empty value
    // without taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.exit_code = 0;
      out.err_output = Usage(program);
      return out;
    }
    if (name == "i" || name == "p") {
      bool b = true;
      // The next argument is not consumed: in "-i false" the flag turns on and "false" ends the
      // flags.
      if (value.has_value()) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return bad(base::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
        }
        b = *parsed;
      }
      (name == "i" ? f.interactive : f.pprof) = b;
      continue;
    }
    if (name == "s" || name == "c") {
      if (!value.has_value()) {
        if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
        // Taken even when it starts with a dash: "-c -i" sets the path to "-i".
        value = args[++i];
      }
      (name == "s" ? f.service_command : f.conf_path) = *value;
      continue;
    }
    return bad("flag provided but not defined: -" + name);
  }
  out.flags = f;
  return out;
}

}  // namespace mv::cmd
