// Syslog records: the parts of one parsed message, the choice between RFC 5424 and RFC 3164, the
// two parsers and the line of key:value pairs that the syslog port tailer hands on.
//
// The syslog server (server.h) parses every record it cuts from a connection or a datagram with
// `ParseRecord` and hands the `Parts` to the tailer, which turns them into text with
// `FormatLine`. A record is never dropped for being malformed: whatever cannot be read is left
// empty, as the comments on the parsers say. Octet counts (RFC 6587) are not decoded: a record
// that starts with one is read as RFC 3164 with the count in its text.
//
// Thread-safety: free functions over values; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mv::input::net {

// A message's time together with the zone it was written in, so that it prints with its own
// offset.
struct SyslogTime {
  enum class Zone {
    kZero,   // no time: prints as 0001-01-01 00:00:00 +0000 UTC
    kUTC,    // "Z", or a time written without a zone
    kLocal,  // the time of receipt, in the local zone
    kFixed,  // a numeric offset, which names the zone ("+0200 +0200")
  };
  std::chrono::system_clock::time_point time{};
  Zone zone = Zone::kZero;
  int offset_seconds = 0;  // for kFixed

  bool operator==(const SyslogTime&) const = default;
};

// The parts of one message. `rfc5424` tells which set is filled: priority, facility, severity,
// timestamp and hostname always; version, app_name, proc_id, msg_id, message and
// structured_data for RFC 5424; tag and content for RFC 3164. The server adds the sender's
// address ("client") and, on TLS ports, the peer's name.
struct Parts {
  bool rfc5424 = false;
  int priority = 0;
  int facility = 0;
  int severity = 0;
  int version = 0;
  SyslogTime timestamp;
  std::string hostname;
  std::string app_name;
  std::string proc_id;
  std::string msg_id;
  std::string message;
  std::string structured_data;
  std::string tag;
  std::string content;
  std::string client;
  std::string tls_peer;
};

// True when the record is to be read as RFC 5424: it starts with "<", a PRI, ">", one digit and
// a blank, and what comes before its first blank is not a decimal number (an octet count).
bool IsRFC5424(std::string_view record);

// RFC 5424. A record whose header cannot be read has every part empty (texts empty, numbers 0,
// no time); one whose structured data cannot be read keeps its header parts and leaves the
// message and structured data empty. Nil values ("-") stay as they are written. A well-formed
// timestamp outside what the time point holds (before 1677-09-21 or after 2262-04-11, such as
// year 1000) gets the time of receipt: `now` rounded to the second, in the local zone.
Parts ParseRFC5424(std::string_view record, std::chrono::system_clock::time_point now);

// RFC 3164. The timestamp is "Mmm dd hh:mm:ss" in the current year (of `now`) and UTC, or RFC
// 3339 with seconds and a zone. Without a readable PRI the record gets priority 13, its whole
// text as content and `now` rounded to the second, in the local zone; with a PRI but no readable
// timestamp it gets that time, no hostname, no tag and the text after the PRI as content. A
// well-formed timestamp outside what the time point holds gets that time too, and the rest of
// the record is read as usual.
Parts ParseRFC3164(std::string_view record, std::chrono::system_clock::time_point now);

// Detection, then the chosen parser.
Parts ParseRecord(std::string_view record, std::chrono::system_clock::time_point now);

// The default text of a message's time ("2003-10-11 22:14:15.003 +0000 UTC").
std::string FormatSyslogTime(const SyslogTime& t);
void AppendSyslogTime(const SyslogTime& t, std::string* out);

// Appends the line handed on for `p`, with its newline: RFC 5424 messages carry the client
// between hostname and facility, RFC 3164 ones do not carry it.
void AppendLine(const Parts& p, std::string* out);

}  // namespace mv::input::net
