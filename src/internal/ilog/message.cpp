#include "internal/ilog/message.h"

#include <cstring>
#include <new>

#include "base/sprintf.h"

namespace mv::ilog {

Bytes Bytes::Made(size_t n, char*& data) {
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + n));
  new (&block->refs) RefCount(1);
  block->size = n;
  data = block->Data();
  Bytes out;
  out.block_ = block;
  return out;
}

Bytes Bytes::Of(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  if (n == 0) return nullptr;
  char* at = nullptr;
  Bytes out = Made(n, at);
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

Bytes Bytes::Line(std::string_view line) {
  char* at = nullptr;
  Bytes out = Made(line.size() + 1, at);
  if (!line.empty()) std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\n';
  return out;
}

void Bytes::Free(Block* block) {
  block->refs.~RefCount();
  ::operator delete(block);
}

Bytes MakeBytes(std::string_view data) { return Bytes::Of({data}); }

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
