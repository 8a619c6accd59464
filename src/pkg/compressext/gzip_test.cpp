/*
 * Checks the gzip output from two sides: the header bytes one by one, and the content through the
 * system's `gzip` command.
 */
#include "pkg/compressext/gzip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mv::compressext {
namespace {

// Decompresses with the system's gunzip, the reader archive consumers use.
std::string Gunzip(const std::string& gz) {
  char path[] = "/tmp/mv_gzip_testXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
  close(fd);
  std::string cmd = std::string("gzip -dc < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  return out;
}

TEST(GzipTest, GunzipReadsItBackWithTheFixedHeader) {
  std::string big;
  // 208,890 bytes of input, against the 16 KiB output buffer of `MakeGzip`.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  for (const std::string& in : {std::string(), std::string("hello\n"), big}) {
    // Taken before the call, and compared with a second reading after it, so a clock tick in
    // between does not fail the test.
    const std::time_t before = std::time(nullptr);
    Gzipped gz = MakeGzip(in);
    ASSERT_TRUE(gz.status);
    // Ten fixed header bytes plus the nine-letter name and its terminating NUL.
    ASSERT_GE(gz.bytes.size(), 20u);
    const auto* b = reinterpret_cast<const unsigned char*>(gz.bytes.data());
    EXPECT_EQ(b[0], 0x1f);
    EXPECT_EQ(b[1], 0x8b);
    EXPECT_EQ(b[3], 0x08) << "only the name flag";
    // Little-endian; the top byte is widened to unsigned first so that its shift cannot reach an
    // int's sign bit.
    const uint32_t mtime = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
    EXPECT_GE(mtime, static_cast<uint32_t>(before));
    EXPECT_LE(mtime, static_cast<uint32_t>(std::time(nullptr)));
    EXPECT_EQ(b[8], 0);
    EXPECT_EQ(b[9], 255);
    EXPECT_EQ(std::string(gz.bytes.data() + 10), "morvantis");
    EXPECT_EQ(Gunzip(gz.bytes), in);
  }
}

}  // namespace
}  // namespace mv::compressext
