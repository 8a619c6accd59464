// The built-in pattern table. The rows the masking uses keep their texts
// byte for byte; the others are the common named-pattern base set of log
// parsing written in RE2 syntax (no look-around, no atomic groups).
#include "pkg/regexext/patterns.h"

namespace mv::regexext {

// Row texts follow the builder's expansion rules. A plain "%{NAME}" needs a row of exactly that
// name, or loading fails, but that row may come later, as CISCOMAC does after MAC. A field-named
// form such as "%{PROG:program}" is left as literal text and adds no dependency. Expansion pastes
// a text without adding a group, so IPORHOST encloses its own alternatives; that way the ":" in
// HOSTPORT follows either of them. Capturing groups are pasted too: NUMBER gets one from
// BASE10NUM, so a new plain parenthesis in a row shifts the submatch numbers of the patterns that
// refer to it.
const std::vector<PatternRow>& BuiltinPatterns() {
  static const std::vector<PatternRow>* const kTable = new std::vector<PatternRow>{
      {"SQL_QUERY", R"re((?i)[select|\*]\s+(.*)\s+from\s+(.*)\s+where(.*))re"},
      {"DIGITS", R"re((?:[^ \t\r\n\v\f}{)(><}/;]*\d[^ \t\r\n\v\f}{)(></;)]*){2,})re"},
      {"SPECIAL_CHARS", R"re([}{><)(\"'|,;.:\[\]}-])re"},
      {"STARS", R"re(\*[\*| ]*\*)re"},
      {"EXECUTABLE", R"re([a-zA-Z0-9_\-.]+exe)re"},
      {"FQDN", R"re([a-zA-Z0-9_\-.]+\.(?:com|edu|io|org|net|gov)(?:\.[a-z]{2})?)re"},
      {"MULTISPACE", R"re(\s+)re"},
      {"USER_PAIR", R"re(user\s+%{USERNAME})re"},
      {"HEX", R"re(\b(0[xX]?[0-9a-fA-F]{4,})\b)re"},
      {"USERNAME", R"re([a-zA-Z0-9._-]+)re"},
      {"USER", R"re(%{USERNAME})re"},
      {"EMAILLOCALPART", R"re([a-zA-Z][a-zA-Z0-9_.+=:-]+)re"},
      {"EMAILADDRESS", R"re(%{EMAILLOCALPART}@%{HOSTNAME})re"},
      {"HTTPDUSER", R"re(%{EMAILADDRESS}|%{USER})re"},
      {"INT", R"re((?:[+-]?(?:[0-9]+)))re"},
      {"BASE10NUM", R"re(([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))re"},
      {"NUMBER", R"re((?:%{BASE10NUM}))re"},
      {"BASE16NUM", R"re((?:[+-]?(?:0[xX])?(?:[0-9A-Fa-f]+)))re"},
      {"POSINT", R"re(\b(?:[1-9][0-9]*)\b)re"},
      {"NONNEGINT", R"re(\b(?:[0-9]+)\b)re"},
      {"WORD", R"re(\b\w+\b)re"},
      {"NOTSPACE", R"re(\S+)re"},
      {"SPACE", R"re(\s*)re"},
      {"DATA", R"re(.*?)re"},
      {"GREEDYDATA", R"re(.*)re"},
      {"QUOTEDSTRING", R"re((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`))re"},
      {"UUID", R"re([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})re"},
      {"MAC", R"re((?:%{CISCOMAC}|%{WINDOWSMAC}|%{COMMONMAC}))re"},
      {"CISCOMAC", R"re((?:(?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4}))re"},
      {"WINDOWSMAC", R"re((?:(?:[A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2}))re"},
      {"COMMONMAC", R"re((?:(?:[A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2}))re"},
      {"IPV6",
       R"re((?:(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){6}%{IPV4}|)re"
       R"re((?:[0-9A-Fa-f]{1,4}:){1,7}:|(?:[0-9A-Fa-f]{1,4}:){1,6}:[0-9A-Fa-f]{1,4}|)re"
       R"re((?:[0-9A-Fa-f]{1,4}:){1,5}(?::[0-9A-Fa-f]{1,4}){1,2}|)re"
       R"re((?:[0-9A-Fa-f]{1,4}:){1,4}(?::[0-9A-Fa-f]{1,4}){1,3}|)re"
       R"re((?:[0-9A-Fa-f]{1,4}:){1,3}(?::[0-9A-Fa-f]{1,4}){1,4}|)re"
       R"re((?:[0-9A-Fa-f]{1,4}:){1,2}(?::[0-9A-Fa-f]{1,4}){1,5}|)re"
       R"re([0-9A-Fa-f]{1,4}:(?::[0-9A-Fa-f]{1,4}){1,6}|::(?:[fF]{4}(?::0{1,4})?:)?%{IPV4}|)re"
       R"re(:(?:(?::[0-9A-Fa-f]{1,4}){1,7}|:)))re"},
      {"IPV4", R"re((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3})re"
               R"re((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))re"},
      {"IP", R"re((?:%{IPV6}|%{IPV4}))re"},
      {"HOSTNAME",
       R"re(\b(?:[0-9A-Za-z][0-9A-Za-z-]{0,62})(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]{0,62}))*\.?)re"},
      {"HOST", R"re(%{HOSTNAME})re"},
      {"IPORHOST", R"re((?:%{IP}|%{HOSTNAME}))re"},
      {"HOSTPORT", R"re(%{IPORHOST}:%{POSINT})re"},
      {"PATH", R"re((?:%{UNIXPATH}|%{WINPATH}))re"},
      {"UNIXPATH", R"re((/[\w_%!$@:.,-]?/?)(\S+)?)re"},
      {"TTY", R"re((?:/dev/(?:pts|tty(?:[pq])?)(?:\w+)?/?(?:[0-9]+)))re"},
      {"WINPATH", R"re(([A-Za-z]:|\\)(?:\\[^\\?*]*)+)re"},
      {"URIPROTO", R"re([A-Za-z][A-Za-z0-9+\-.]*)re"},
      {"URIHOST", R"re(%{IPORHOST}(?::%{POSINT:port})?)re"},
      {"URIPATH", R"re((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%&_\-]*)+)re"},
      {"URIPARAM", R"re(\?[A-Za-z0-9$.+!*'|(){},~@#%&/=:;_?\-\[\]<>]*)re"},
      {"URIPATHPARAM", R"re(%{URIPATH}(?:%{URIPARAM})?)re"},
      {"URI", R"re(%{URIPROTO}://(?:%{USER}(?::[^@]*)?@)?(?:%{URIHOST})?(?:%{URIPATHPARAM})?)re"},
      {"MONTH", R"re(\b(?:[Jj]an(?:uary)?|[Ff]eb(?:ruary)?|[Mm]ar(?:ch)?|[Aa]pr(?:il)?|[Mm]ay|)re"
                R"re([Jj]un(?:e)?|[Jj]ul(?:y)?|[Aa]ug(?:ust)?|[Ss]ep(?:tember)?|[Oo]ct(?:ober)?|)re"
                R"re([Nn]ov(?:ember)?|[Dd]ec(?:ember)?)\b)re"},
      {"MONTHNUM", R"re((?:0?[1-9]|1[0-2]))re"},
      {"MONTHNUM2", R"re((?:0[1-9]|1[0-2]))re"},
      {"MONTHDAY", R"re((?:(?:0[1-9])|(?:[12][0-9])|(?:3[01])|[1-9]))re"},
      {"DAY", R"re((?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|)re"
              R"re(Sat(?:urday)?|Sun(?:day)?))re"},
      {"YEAR", R"re((?:\d\d){1,2})re"},
      {"HOUR", R"re((?:2[0123]|[01]?[0-9]))re"},
      {"MINUTE", R"re((?:[0-5][0-9]))re"},
      {"SECOND", R"re((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))re"},
      {"TIME", R"re(%{HOUR}:%{MINUTE}(?::%{SECOND}))re"},
      {"DATE_US", R"re(%{MONTHNUM}[/-]%{MONTHDAY}[/-]%{YEAR})re"},
      {"DATE_EU", R"re(%{MONTHDAY}[./-]%{MONTHNUM}[./-]%{YEAR})re"},
      {"ISO8601_TIMEZONE", R"re((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))re"},
      {"ISO8601_SECOND", R"re((?:%{SECOND}|60))re"},
      {"TIMESTAMP_ISO8601",
       R"re(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?)re"
       R"re(%{ISO8601_TIMEZONE}?)re"},
      {"DATE", R"re(%{DATE_US}|%{DATE_EU})re"},
      {"DATESTAMP", R"re(%{DATE}[- ]%{TIME})re"},
      {"TZ", R"re((?:[APMCE][SD]T|UTC))re"},
      {"DATESTAMP_RFC822", R"re(%{DAY} %{MONTH} %{MONTHDAY} %{YEAR} %{TIME} %{TZ})re"},
      {"DATESTAMP_RFC2822",
       R"re(%{DAY}, %{MONTHDAY} %{MONTH} %{YEAR} %{TIME} %{ISO8601_TIMEZONE})re"},
      {"DATESTAMP_OTHER", R"re(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{TZ} %{YEAR})re"},
      {"DATESTAMP_EVENTLOG", R"re(%{YEAR}%{MONTHNUM2}%{MONTHDAY}%{HOUR}%{MINUTE}%{SECOND})re"},
      {"HTTPDERROR_DATE", R"re(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{YEAR})re"},
      {"SYSLOGTIMESTAMP", R"re(%{MONTH} +%{MONTHDAY} %{TIME})re"},
      {"PROG", R"re([\x21-\x5a\x5c\x5e-\x7e]+)re"},
      {"SYSLOGPROG", R"re(%{PROG:program}(?:\[%{POSINT:pid}\])?)re"},
      {"SYSLOGHOST", R"re(%{IPORHOST})re"},
      {"SYSLOGFACILITY", R"re(<%{NONNEGINT:facility}.%{NONNEGINT:priority}>)re"},
      {"HTTPDATE", R"re(%{MONTHDAY}/%{MONTH}/%{YEAR}:%{TIME} %{INT})re"},
      {"QS", R"re(%{QUOTEDSTRING})re"},
      {"SYSLOGBASE",
       R"re(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:logsource} )re"
       R"re(%{SYSLOGPROG}:)re"},
      {"COMMONAPACHELOG",
       R"re(%{IPORHOST:clientip} %{HTTPDUSER:ident} %{USER:auth} \[%{HTTPDATE:timestamp}\] )re"
       R"re("(?:%{WORD:verb} %{NOTSPACE:request}(?: HTTP/%{NUMBER:httpversion})?|)re"
       R"re(%{DATA:rawrequest})" %{NUMBER:response} (?:%{NUMBER:bytes}|-))re"},
      {"COMBINEDAPACHELOG", R"re(%{COMMONAPACHELOG} %{QS:referrer} %{QS:agent})re"},
      {"HTTPD20_ERRORLOG", R"re(\[%{HTTPDERROR_DATE:timestamp}\] \[%{LOGLEVEL:loglevel}\] )re"
                           R"re((?:\[client %{IPORHOST:clientip}\] )?%{GREEDYDATA:errormsg})re"},
      {"HTTPD24_ERRORLOG",
       R"re(\[%{HTTPDERROR_DATE:timestamp}\] \[%{WORD:module}:%{LOGLEVEL:loglevel}\] )re"
       R"re(\[pid %{POSINT:pid}(?::tid %{NUMBER:tid})?\])re"
       R"re((?: \(%{POSINT:proxy_errorcode}\)%{DATA:proxy_errormessage}:)?)re"
       R"re((?: \[client %{IPORHOST:client}:%{POSINT:clientport}\])?)re"
       R"re((?: %{DATA:errorcode}:)? %{GREEDYDATA:message})re"},
      {"HTTPD_ERRORLOG", R"re(%{HTTPD20_ERRORLOG}|%{HTTPD24_ERRORLOG})re"},
      {"LOGLEVEL",
       R"re(([Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo|INFO|)re"
       R"re([Ww]arn?(?:ing)?|WARN?(?:ING)?|[Ee]rr?(?:or)?|ERR?(?:OR)?|[Cc]rit?(?:ical)?|)re"
       R"re(CRIT?(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|EMERG(?:ENCY)?|[Ee]merg(?:ency)?))re"},
  };
  // Hands out the one shared vector without copying it. The rows are const and are not changed
  // after construction, so threads may read them without a lock, and a reference to a row stays
  // valid for the life of the process.
  return *kTable;
}

}  // namespace mv::regexext
