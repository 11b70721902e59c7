// zbcompress_test.cc: the zlib codec, the LZO and LZMA markers and ArcfourCompressor.
#include "zbcompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"
#include "zbutil.h"

namespace {

using zbtest::hex;
using zembra::ArcfourCompressor;
using zembra::Compressor;
using zembra::LZMA;
using zembra::LZO;
using zembra::ZLIB;

// The result of a codec call as a string, or "<null>"; checks the zero byte after the result.
struct Result {
  bool ok;
  std::string data;
};

// Takes ownership of buf, which must come from new[], and frees it on return, so callers keep only
// the copy. A null buf becomes ok == false, which keeps a failure apart from an empty result. Pass
// terminated only when a zero byte follows the size bytes, since buf[size] is read then.
Result own(char* buf, size_t size, bool terminated) {
  std::unique_ptr<char[]> hold(buf);
  if (!buf) return {false, ""};
  if (terminated) {
    EXPECT_EQ(buf[size], '\0');
  }
  return {true, std::string(buf, size)};
}

Result zcompress(const std::string& data, ZLIB::Mode mode) {
  size_t size = 0;
  char* buf = ZLIB::compress(data.data(), data.size(), &size, mode);
  // The size of a raw result already counts its zero byte, so buf[size] would lie one past it and
  // is not looked at.
  return own(buf, size, mode != ZLIB::ZMODE_RAW_DEFLATE);
}

Result zdecompress(const std::string& data, ZLIB::Mode mode) {
  size_t size = 0;
  char* buf = ZLIB::decompress(data.data(), data.size(), &size, mode);
  return own(buf, size, true);
}

Result comp(Compressor* comp, const std::string& data) {
  size_t size = 0;
  char* buf = comp->compress(data.data(), data.size(), &size);
  // The compressor may be the raw zlib one, whose size includes the zero byte, so no byte after
  // the result is checked for any of them.
  return own(buf, size, false);
}

Result decomp(Compressor* comp, const std::string& data) {
  size_t size = 0;
  char* buf = comp->decompress(data.data(), data.size(), &size);
  return own(buf, size, false);
}

// Compares long byte strings without printing them.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size()
                                       << ", first bytes " << hex(a.substr(0, 16)) << " and "
                                       << hex(b.substr(0, 16));
}

// Deflate straight through zlib with the library's parameters, for the golden comparison.
std::string deflate_direct(const std::string& data, int wbits) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, wbits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The single deflate call below must finish the stream to return Z_STREAM_END, so the buffer
  // needs room for the worst case at once; total_out then cuts it to the real length.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const ZLIB::Mode MODES[] = {ZLIB::ZMODE_RAW_DEFLATE, ZLIB::ZMODE_ZLIB_FORMAT,
                            ZLIB::ZMODE_GZIP_FORMAT};
// Window bits that match MODES index by index: negative 15 asks zlib for a bare deflate stream, 15
// for the zlib wrapper, and 15 + 16 = 31 for the gzip wrapper. Keep both arrays in the same order.
const int WBITS[] = {-15, 15, 31};

// The positions matter as well as the values: other tests take [3], the repeated greeting, and
// [4], the 5000 random bytes, so add new samples at the end.
std::vector<std::string> sample_values() {
  zbtest::Rnd rnd(zbtest::test_seed());
  return {"", "a", std::string("\0\0\xff", 3), "hello world! hello world! hello world!",
          rnd.bytes(5000), std::string(100000, 'z'), rnd.value(70000)};
}

TEST(ZLIB, EveryModeRoundTripsAndMatchesZlibBytes) {
  for (int m = 0; m < 3; m++) {
    for (const std::string& value : sample_values()) {
      SCOPED_TRACE("mode " + std::to_string(m) + " size " + std::to_string(value.size()));
      Result z = zcompress(value, MODES[m]);
      ASSERT_TRUE(z.ok);
      std::string expect = deflate_direct(value, WBITS[m]);
      // Raw results carry the terminating zero byte in their size.
      if (MODES[m] == ZLIB::ZMODE_RAW_DEFLATE) expect.push_back('\0');
      EXPECT_TRUE(same_bytes(z.data, expect));
      Result d = zdecompress(z.data, MODES[m]);
      ASSERT_TRUE(d.ok);
      EXPECT_TRUE(same_bytes(d.data, value));
    }
  }
}

TEST(ZLIB, RawEmptyInputCountsItsZeroByte) {
  Result z = zcompress("", ZLIB::ZMODE_RAW_DEFLATE);
  ASSERT_TRUE(z.ok);
  // Deflate encodes no data as the two bytes 03 00, one empty final block; the third byte is the
  // counted zero byte.
  EXPECT_EQ(hex(z.data), "030000");
  Result d = zdecompress(z.data, ZLIB::ZMODE_RAW_DEFLATE);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.data, "");
}

TEST(ZLIB, ModeMismatchFails) {
  const std::string value = "a value of some length, a value of some length";
  const struct { ZLIB::Mode from, to; } cases[] = {
      {ZLIB::ZMODE_ZLIB_FORMAT, ZLIB::ZMODE_GZIP_FORMAT},
      {ZLIB::ZMODE_GZIP_FORMAT, ZLIB::ZMODE_ZLIB_FORMAT},
      {ZLIB::ZMODE_RAW_DEFLATE, ZLIB::ZMODE_ZLIB_FORMAT},
      {ZLIB::ZMODE_RAW_DEFLATE, ZLIB::ZMODE_GZIP_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Result z = zcompress(value, c.from);
    ASSERT_TRUE(z.ok);
    EXPECT_FALSE(zdecompress(z.data, c.to).ok);
  }
  // 3 is one past the last of the three modes; both directions must answer null rather than fall
  // back to some format.
  EXPECT_FALSE(zcompress(value, static_cast<ZLIB::Mode>(3)).ok);
  EXPECT_FALSE(zdecompress(value, static_cast<ZLIB::Mode>(3)).ok);
}

TEST(ZLIB, ValueExpandingFarBeyondEightfoldDecompresses) {
  // About 1000:1, so the first room of eight times the input doubles many times.
  const std::string value(2000000, '\7');
  for (ZLIB::Mode mode : MODES) {
    Result z = zcompress(value, mode);
    ASSERT_TRUE(z.ok);
    // Guards the premise of the test: with a ratio above 64, a buffer that starts at eight times
    // the input has to double at least four times, through 16, 32 and 64 to 128.
    ASSERT_LT(z.data.size() * 64, value.size());
    Result d = zdecompress(z.data, mode);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(same_bytes(d.data, value));
  }
}

TEST(ZLIB, TruncatedValueFails) {
  const std::string value = sample_values()[4];
  for (ZLIB::Mode mode : MODES) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Result z = zcompress(value, mode);
    ASSERT_TRUE(z.ok);
    // In raw mode the last byte is the zero byte, which inflating ignores.
    size_t whole = mode == ZLIB::ZMODE_RAW_DEFLATE ? z.data.size() - 1 : z.data.size();
    // Cuts 0 to 64 are all tried, which covers the wrapper headers and the start of the deflate
    // data; strides of 97 then keep the run over the 5000-byte value short.
    for (size_t cut = 0; cut < whole; cut += (cut < 64 || cut + 64 > whole) ? 1 : 97) {
      ASSERT_FALSE(zdecompress(z.data.substr(0, cut), mode).ok) << "cut " << cut;
    }
    // The same call on the uncut stream must succeed, so the failures above come from the missing
    // bytes. In raw mode this also shows that the value inflates without its zero byte.
    Result d = zdecompress(z.data.substr(0, whole), mode);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(same_bytes(d.data, value));
  }
}

TEST(ZLIB, CorruptValueNeverReadsOutOfBounds) {
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string value = "corrupt me " + rnd.value(3000) + std::string(3000, 'q');
  for (ZLIB::Mode mode : MODES) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::string z = zcompress(value, mode).data;
    for (size_t i = 0; i < z.size(); i++) {
      std::string bad = z;
      // Flips a single bit of byte i, so each byte of the stream is damaged once, headers and
      // trailers included.
      bad[i] = static_cast<char>(bad[i] ^ (1 << rnd.uniform(8)));
      Result d = zdecompress(bad, mode);
      // The checksummed formats never hand back different data (a flipped gzip time or
      // system byte is not checked and leaves the data intact).
      if (d.ok && mode != ZLIB::ZMODE_RAW_DEFLATE) {
        EXPECT_TRUE(same_bytes(d.data, value)) << "byte " << i;
      }
    }
    // Random input may fail or, in raw mode, even inflate to something, so the outcome is not
    // compared. The helper still frees each buffer and checks the zero byte after any result that
    // succeeds.
    for (int i = 0; i < 300; i++) zdecompress(rnd.bytes(rnd.uniform(200)), mode);
  }
}

TEST(ZLIB, CrcContinuesFromItsSeed) {
  const std::string data = "123456789";
  EXPECT_EQ(ZLIB::calculate_crc(data.data(), data.size()), 0xcbf43926u);
  // Passing the CRC of the first four bytes as the seed for the other five must give the same
  // number as one call over all nine, which lets a caller checksum data in pieces.
  uint32_t part = ZLIB::calculate_crc(data.data(), 4);
  EXPECT_EQ(ZLIB::calculate_crc(data.data() + 4, 5, part), 0xcbf43926u);
  EXPECT_EQ(ZLIB::calculate_crc("", 0), 0u);
  // The same nine bytes give 0 here, so a checksum from these two classes says nothing about the
  // data.
  EXPECT_EQ(LZO::calculate_crc(data.data(), data.size()), 0u);
  EXPECT_EQ(LZMA::calculate_crc(data.data(), data.size()), 0u);
}

TEST(ZLIB, CompressorObjectsCallTheirMode) {
  zembra::ZLIBCompressor<ZLIB::ZMODE_ZLIB_FORMAT> zcomp;
  zembra::ZLIBCompressor<ZLIB::ZMODE_GZIP_FORMAT> gcomp;
  Compressor* comps[] = {zembra::ZLIBRAWCOMP, &zcomp, &gcomp};
  EXPECT_EQ(zembra::ZLIBRAWCOMP, &zembra::zlibrawfunc);
  // Raw output goes to the zlib decoder, zlib output to the gzip one and gzip output to the zlib
  // one. The raw decoder is left out, as it has no header or checksum to reject a stream by.
  const int other[] = {1, 2, 1};  // a mode whose decoder rejects the format
  const std::string value = "compress this, compress this, compress this";
  for (int m = 0; m < 3; m++) {
    Result z = comp(comps[m], value);
    ASSERT_TRUE(z.ok);
    EXPECT_EQ(z.data, zcompress(value, MODES[m]).data);
    EXPECT_EQ(decomp(comps[m], z.data).data, value);
    EXPECT_FALSE(decomp(comps[other[m]], z.data).ok);
  }
}

// A result is one letter for the codec, 'o' (6f) or 'x' (78), one byte for the mode, then the data
// as it came. Decoding needs both bytes to match: 6f01 and 7801 differ only in the codec, 6f00 and
// 6f01 only in the mode.
TEST(LZO, MarkersWrapTheDataUnchanged) {
  zembra::LZOCompressor<LZO::RAW> lzo0;
  zembra::LZOCompressor<LZO::CRC> lzo1;
  zembra::LZMACompressor<LZMA::RAW> lzma0;
  zembra::LZMACompressor<LZMA::CRC> lzma1;
  zembra::LZMACompressor<LZMA::SHA> lzma2;
  const struct { Compressor* comp; const char* hex; } cases[] = {
      {&lzo0, "6f00616263"}, {&lzo1, "6f01616263"}, {&lzma0, "7800616263"},
      {&lzma1, "7801616263"}, {&lzma2, "7802616263"},
  };
  Compressor* all[] = {&lzo0, &lzo1, &lzma0, &lzma1, &lzma2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Result z = comp(c.comp, "abc");
    ASSERT_TRUE(z.ok);
    EXPECT_EQ(hex(z.data), c.hex);
    for (Compressor* other : all) {
      size_t size = 0;
      std::unique_ptr<char[]> d(other->decompress(z.data.data(), z.data.size(), &size));
      if (other == c.comp) {
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d.get(), size), "abc");
        EXPECT_EQ(d[size], '\0');
      } else {
        EXPECT_FALSE(d);
      }
    }
    // Four hex digits are the two marker bytes, so an empty value is stored as the marker alone.
    EXPECT_EQ(hex(comp(c.comp, "").data), std::string(c.hex, 4));
    EXPECT_FALSE(decomp(c.comp, z.data.substr(0, 1)).ok);
    EXPECT_FALSE(decomp(c.comp, "").ok);
  }
  // Starting from 1 proves that the call itself writes the 0. A marker with no data is a valid
  // empty value, so the pointer must not be null, unlike for the one-byte input above.
  size_t size = 1;
  std::unique_ptr<char[]> d(LZO::decompress("o\1", 2, &size, LZO::CRC));
  ASSERT_TRUE(d);
  EXPECT_EQ(size, 0u);
}

// RC4 values of "Plaintext" under the key "Key" (the cipher key is the 8 salt bytes, then the
// key), checked against an independent implementation of the published cipher.
TEST(ArcfourCompressor, ValueBytesArePinned) {
  ArcfourCompressor arc;
  arc.set_key("Key", 3);
  EXPECT_EQ(hex(comp(&arc, "Plaintext").data), "0000000000000000d5fb84fa546ab02bc3");
  // The start value becomes the salt of the next result, highest byte first, and as part of the
  // cipher key it changes all that follows it.
  arc.start_salt_cycle(5);
  EXPECT_EQ(hex(comp(&arc, "Plaintext").data), "0000000000000005429898faefc27ad427");
}

TEST(ArcfourCompressor, WithoutCycleTheSameValueGivesTheSameBytes) {
  ArcfourCompressor arc;
  arc.set_key("secret", 6);
  for (const std::string& value : sample_values()) {
    Result a = comp(&arc, value);
    Result b = comp(&arc, value);
    ASSERT_TRUE(a.ok);
    // Only the salt is added: the cipher works byte for byte and keeps the length of the value.
    EXPECT_EQ(a.data.size(), value.size() + 8);
    EXPECT_TRUE(same_bytes(a.data, b.data));
    EXPECT_EQ(a.data.substr(0, 8), std::string(8, '\0'));
    EXPECT_TRUE(same_bytes(decomp(&arc, a.data).data, value));
  }
}

TEST(ArcfourCompressor, CycleGivesEachValueItsOwnSalt) {
  ArcfourCompressor arc;
  arc.set_key("secret", 6);
  // Eight different bytes, so that a salt written in the wrong byte order would show.
  const uint64_t start = 0x0102030405060708ULL;
  arc.start_salt_cycle(start);
  // Longer than the 127 bytes that enter the hash, so hashing the whole encrypted value would give
  // another second salt.
  const std::string value = std::string(200, 'v');
  Result a = comp(&arc, value);
  Result b = comp(&arc, value);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(hex(a.data.substr(0, 8)), "0102030405060708");
  // The counter moved by 1, then by the hash of the first 127 encrypted bytes, shifted by 32.
  uint64_t next = start + 1 + (zembra::hashmurmur(a.data.data() + 8, 127) << 32);
  std::string salt;
  for (int i = 0; i < 8; i++) salt.push_back(static_cast<char>(next >> (56 - 8 * i)));
  EXPECT_EQ(hex(b.data.substr(0, 8)), hex(salt));
  EXPECT_NE(a.data.substr(8), b.data.substr(8));
  // The counter has moved on twice by now; decrypting still works because the salt is read from
  // the front of the value and not from the object.
  EXPECT_TRUE(same_bytes(decomp(&arc, a.data).data, value));
  EXPECT_EQ(decomp(&arc, b.data).data, value);
}

TEST(ArcfourCompressor, KeyBeyond32BytesIsCut) {
  // 40 bytes, of which the first 32 count. The 31-byte key below must give other output, which
  // shows that the 32nd byte is still used.
  const std::string key = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ArcfourCompressor longer, exact, shorter;
  longer.set_key(key.data(), key.size());
  exact.set_key(key.data(), 32);
  shorter.set_key(key.data(), 31);
  const std::string value = "a value under a long key";
  Result z = comp(&longer, value);
  EXPECT_TRUE(same_bytes(z.data, comp(&exact, value).data));
  EXPECT_NE(z.data, comp(&shorter, value).data);
  // A new key replaces the old one.
  longer.set_key(key.data(), 31);
  EXPECT_EQ(comp(&longer, value).data, comp(&shorter, value).data);
}

TEST(ArcfourCompressor, InnerCompressorRunsInsideTheCipher) {
  ArcfourCompressor arc;
  arc.set_key("k", 1);
  arc.set_inner_compressor(zembra::ZLIBRAWCOMP);
  arc.start_salt_cycle(77);
  for (const std::string& value : sample_values()) {
    Result z = comp(&arc, value);
    ASSERT_TRUE(z.ok);
    // The size is that of the compressed value plus the salt, so compression comes before
    // encryption; encrypted bytes would hardly shrink.
    EXPECT_EQ(z.data.size(), zcompress(value, ZLIB::ZMODE_RAW_DEFLATE).data.size() + 8);
    Result d = decomp(&arc, z.data);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(same_bytes(d.data, value));
  }
  // Another key decrypts to garbage that the inner compressor rejects or that differs.
  ArcfourCompressor other;
  other.set_key("K", 1);
  other.set_inner_compressor(zembra::ZLIBRAWCOMP);
  const std::string value = sample_values()[3];
  Result d = decomp(&other, comp(&arc, value).data);
  // Raw deflate has no checksum, so a wrong key may by chance give a stream that inflates; either
  // a failure or other data is accepted.
  EXPECT_FALSE(d.ok && d.data == value);
}

// An inner compressor that always fails.
class FailingCompressor : public Compressor {
 public:
  char* compress(const void*, size_t, size_t*) override { return nullptr; }
  char* decompress(const void*, size_t, size_t*) override { return nullptr; }
};

TEST(ArcfourCompressor, InnerFailureFailsTheValueAfterTheSaltIsTaken) {
  FailingCompressor failing;
  ArcfourCompressor arc;
  arc.set_key("k", 1);
  arc.start_salt_cycle(10);
  arc.set_inner_compressor(&failing);
  EXPECT_FALSE(comp(&arc, "value").ok);
  // The eight zero bytes stand in the place of the salt, so the input is long enough and the null
  // comes from the inner compressor.
  EXPECT_FALSE(decomp(&arc, std::string(8, '\0') + "value").ok);
  // The failed value used salt 10 but never advanced the counter by its hash.
  arc.set_inner_compressor(nullptr);
  Result z = comp(&arc, "value");
  ASSERT_TRUE(z.ok);
  // 10 + 1 = 11, or 0b: the failed compress took one salt, and the failed decompress after it took
  // none.
  EXPECT_EQ(hex(z.data.substr(0, 8)), "000000000000000b");
  EXPECT_EQ(decomp(&arc, z.data).data, "value");
}

TEST(ArcfourCompressor, ShortOrCorruptInputIsHandledSafely) {
  ArcfourCompressor arc;
  EXPECT_FALSE(decomp(&arc, "1234567").ok);
  EXPECT_FALSE(decomp(&arc, "").ok);
  size_t size = 1;
  // Eight bytes are a salt with nothing behind it, which decrypts to an empty value; seven, as
  // above, cannot hold a salt and fail.
  std::unique_ptr<char[]> d(arc.decompress("12345678", 8, &size));
  ASSERT_TRUE(d);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(d[0], '\0');
  // With an inner compressor, truncated values fail and garbled ones never over-read.
  arc.set_inner_compressor(zembra::ZLIBRAWCOMP);
  const std::string value = sample_values()[4];
  std::string z = comp(&arc, value).data;
  // The longest cut drops two bytes. Dropping only the last one would remove just the zero byte
  // and leave a whole deflate stream, which inflates.
  for (size_t cut = 8; cut + 1 < z.size(); cut += 53) {
    EXPECT_FALSE(decomp(&arc, z.substr(0, cut)).ok);
  }
  // Starting behind the salt keeps the key stream the same, so the flipped bit reaches the inner
  // compressor as one flipped bit of its deflate stream.
  for (size_t i = 8; i < z.size(); i += 7) {
    std::string bad = z;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    decomp(&arc, bad);
  }
}

TEST(ArcfourCompressor, ThreadsNeverShareASalt) {
  ArcfourCompressor arc;
  arc.set_key("shared", 6);
  arc.set_inner_compressor(zembra::ZLIBRAWCOMP);
  arc.start_salt_cycle(1000);
  const int nthreads = 8, per = 300;
  // Sized before the threads start and never resized after, so each thread can append to its own
  // out[t] without a lock.
  std::vector<std::vector<std::string>> out(nthreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < per; i++) {
        std::string value = std::to_string(t) + ":" + std::to_string(i);
        size_t size = 0;
        std::unique_ptr<char[]> z(arc.compress(value.data(), value.size(), &size));
        out[t].emplace_back(z.get(), size);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> salts;
  for (int t = 0; t < nthreads; t++) {
    for (int i = 0; i < per; i++) {
      salts.insert(out[t][i].substr(0, 8));
      EXPECT_EQ(decomp(&arc, out[t][i]).data, std::to_string(t) + ":" + std::to_string(i));
    }
  }
  // The hash is added above the low 32 bits, so the low half of the counter moves by exactly 1 for
  // each value, here from 1000 to 3399. The 2400 salts can then only coincide if two threads take
  // the same count.
  EXPECT_EQ(salts.size(), static_cast<size_t>(nthreads * per));
}

}  // namespace
