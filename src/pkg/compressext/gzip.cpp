/*
 * Compresses the buffer in one pass through zlib, draining the output into a string 16 KiB at a
 * time.
 */
#include "pkg/compressext/gzip.h"

#include <zlib.h>

#include <ctime>

#include "base/sprintf.h"

namespace mv::compressext {

Gzipped MakeGzip(std::string_view data) {
  Gzipped out;
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for a gzip wrapper instead of a zlib one.
  if (int rc = deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    out.status = base::Fail(base::Sprintf("gzip: init failed: %d", rc));
    return out;
  }
  // zlib keeps pointers to the header and the name and reads them during `deflate`, so both must
  // live until the loop ends.
  char name[] = "morvantis";
  gz_header header{};
  header.time = static_cast<uLong>(std::time(nullptr));
  header.os = 255;
  header.name = reinterpret_cast<Bytef*>(name);
  deflateSetHeader(&zs, &header);

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    // `Z_FINISH` is repeated with a fresh buffer until zlib reports the stream's end.
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    // What `avail_out` leaves unused is not output.
    out.bytes.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) out.status = base::Fail(base::Sprintf("gzip: deflate failed: %d", rc));
  return out;
}

}  // namespace mv::compressext
