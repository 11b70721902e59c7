// zbcompress_stress.cc: inflating near the largest in-memory object size (about 1 GiB each).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "zbcompress.h"
#include "zbutil.h"

namespace {

using zembra::ZLIB;

// A raw deflate stream of size zero bytes, built in pieces so that the input never exists whole.
std::string deflate_zeros(size_t size) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char obuf[1 << 16];
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    size_t step = size < chunk.size() ? size : chunk.size();
    size -= step;
    // The mode is chosen after the subtraction, so the piece that brings size to 0 carries
    // Z_FINISH: 2.5 MiB goes in as 1 MiB, 1 MiB and a finishing half, and a size of 0 still makes
    // one pass that ends the stream.
    flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = step;
    // A full output buffer can mean that more is pending, so deflate runs again until it leaves
    // room. Only then is the piece used up and next_in free to go back to the start of the chunk.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(obuf);
      zs.avail_out = sizeof(obuf);
      deflate(&zs, flush);
      out.append(obuf, sizeof(obuf) - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

TEST(ZLIB, OutputBeyondTheLargestObjectFails) {
  // Deflate shrinks data by about 1032 to 1 at best, so the stream for about 1 GiB of zeros stays
  // near 1 MB.
  const std::string small = deflate_zeros(zembra::MEMMAXSIZ + 1);
  ASSERT_LT(small.size(), 2000000u);
  size_t size = 0;
  std::unique_ptr<char[]> out(
      ZLIB::decompress(small.data(), small.size(), &size, ZLIB::ZMODE_RAW_DEFLATE));
  EXPECT_FALSE(out);
}

TEST(ZLIB, OutputOfTheLargestObjectSizeDecompresses) {
  const std::string small = deflate_zeros(zembra::MEMMAXSIZ);
  size_t size = 0;
  std::unique_ptr<char[]> out(
      ZLIB::decompress(small.data(), small.size(), &size, ZLIB::ZMODE_RAW_DEFLATE));
  ASSERT_TRUE(out);
  EXPECT_EQ(size, zembra::MEMMAXSIZ);
  EXPECT_EQ(out[size - 1], '\0');
}

}  // namespace
