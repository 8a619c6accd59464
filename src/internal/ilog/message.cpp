#include "internal/ilog/message.h"

#include "base/sprintf.h"

namespace mv::ilog {

Bytes MakeBytes(std::string data) {
  if (data.empty()) return nullptr;
  return std::make_shared<const std::string>(std::move(data));
}

double Message::Size() const {
  if (Data && !Data->empty()) return static_cast<double>(Data->size());
  return static_cast<double>(CustomSize);
}

Log LogFromMessage(const Message& msg, std::string source_id) {
  Log log;
  log.SourceID = std::move(source_id);
  log.Timestamp = msg.Timestamp;
  log.OriginalByteSize = msg.Size();
  log.RawData = msg.Data;
  log.Fields = msg.Fields;
  return log;
}

std::string Quote(std::string_view s) { return base::Quote(s); }

std::string MapText(const FieldMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string Log::String() const {
  std::string out = "SourceID=";
  out += Quote(SourceID);
  out += ",RawData=";
  out += Quote(Raw());
  out += ",Fields=";
  out += MapText(Fields);
  out += ",Metadata=";
  out += MapText(Metadata);
  return out;
}

}  // namespace mv::ilog
