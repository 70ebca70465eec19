// Reading back the gzip files that log rotation leaves, for the log tests.
#ifndef MONITOR_TESTS_UNIT_LOG_GUNZIP_H_
#define MONITOR_TESTS_UNIT_LOG_GUNZIP_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "temp_dir.h"

namespace monitor::log {

// Decompresses a whole gzip file. A missing or unreadable file, a broken
// stream, a wrong CRC or length and bytes after the end each fail the
// calling test.
inline std::string Gunzip(const std::string& path) {
  const std::string packed = ::monitor::testing::ReadFile(path);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);  // gzip only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << path;
  EXPECT_EQ(z.avail_in, 0u) << "trailing bytes in " << path;
  inflateEnd(&z);
  return out;
}

}  // namespace monitor::log

#endif  // MONITOR_TESTS_UNIT_LOG_GUNZIP_H_
