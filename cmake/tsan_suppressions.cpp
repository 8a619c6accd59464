// Linked into every program of a ThreadSanitizer build. The system's cpp-httplib is a shared
// library built without the sanitizer; two requests served at once draw reports from inside it
// (a two-request program with no code of ours shows them too), which would hide reports in ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
