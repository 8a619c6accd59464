// Split function that cuts a byte stream into records by a regular expression.
//
// The container log tailer and the syslog port tailer hand it to their `Scanner` when a source
// has a "line_pattern". A record is cut right before each match of the pattern, so a pattern that
// marks where a record starts (such as \d{4}-\d\d-\d\d) begins every record but the first. When
// the match itself begins with a line break (patterns such as \n or \n\d{4}- that mark where a
// record ends), the line break ("\n" or "\r\n") stays with the record before it. A match at the
// very start of the unconsumed data does not cut, and once the input has ended the bytes left are
// the last record.
//
// Records do not depend on how the stream was read: a match that reaches the end of the bytes held
// is trusted only when more bytes could not change it (for patterns with $, \z, \b or \B it waits
// for more bytes or the end of the input). Not covered: an alternation whose earlier-starting
// alternative is still unfinished at the end of the bytes held (a.*b|c) may cut at the later one.
// A record longer than the scanner's limit is handed on in pieces of that limit (see
// `SplitResult::pieces`).
//
// The returned function keeps no state besides the compiled pattern, which RE2 lets any number of
// threads search at once, so one function may serve the scanners of many connections.
#pragma once

#include <string_view>

#include "base/error.h"
#include "pkg/bufioext/scanner.h"

namespace mv::bufioext {

// Compiles `pattern` as written (RE2 syntax, no anchor added). Fails with the compiler's error.
base::Result<SplitFunc> SplitLinesByRegexFunc(std::string_view pattern);

}  // namespace mv::bufioext
