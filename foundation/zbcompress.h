// zbcompress.h: compressors of stored values: the Compressor interface, zlib in its three
// stream formats, the LZO and LZMA markers, and the RC4 value obfuscator ArcfourCompressor.
#ifndef ZEMBRA_ZBCOMPRESS_H
#define ZEMBRA_ZBCOMPRESS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zbthread.h"

namespace zembra {

// Turns a byte string into another and back. Results are new arrays freed by the caller with
// delete[]; their size goes through the third argument. A null result is a failure and leaves
// the size unspecified. Every operation may run concurrently on one object.
class Compressor {
 public:
  virtual ~Compressor() {}
  virtual char* compress(const void* buf, size_t size, size_t* sp) = 0;
  virtual char* decompress(const void* buf, size_t size, size_t* sp) = 0;
};

// The zlib codec. Inputs and outputs pass through zlib's 32-bit length fields, so a compress
// input too large for them fails, and decompress fails once its output would exceed MEMMAXSIZ.
class ZLIB {
 public:
  // Stream formats (window bits): a raw deflate stream (-15), the zlib format with header and
  // Adler-32 (15), the gzip format (31).
  enum Mode { ZMODE_RAW_DEFLATE = 0, ZMODE_ZLIB_FORMAT = 1, ZMODE_GZIP_FORMAT = 2 };
  // Deflates at level 6 with memory level 9. A zero byte follows the produced bytes; in raw
  // mode it is counted in the reported size (stored raw values carry it; inflating ignores
  // it). Null on failure.
  static char* compress(const void* buf, size_t size, size_t* sp, Mode mode);
  // Inflates a whole stream of the given format. The result has a zero byte after its size.
  // Null for corrupt or truncated data, another format, or an output beyond MEMMAXSIZ.
  static char* decompress(const void* buf, size_t size, size_t* sp, Mode mode);
  // The CRC-32 of the buffer, continuing from the seed (0 to start).
  static uint32_t calculate_crc(const void* buf, size_t size, uint32_t seed = 0);
};

// LZO is not built in: compress keeps the data unchanged behind the marker "o" and the mode.
class LZO {
 public:
  enum Mode { RAW = 0, CRC = 1 };
  // Frozen layout: 0x6F, the mode as one byte, the data; size + 2 bytes, no terminating zero.
  static char* compress(const void* buf, size_t size, size_t* sp, Mode mode);
  // Null unless the input starts with the marker and this mode; else the data after the two
  // marker bytes, with a zero byte after them.
  static char* decompress(const void* buf, size_t size, size_t* sp, Mode mode);
  // Always 0.
  static uint32_t calculate_crc(const void* buf, size_t size, uint32_t seed = 0);
};

// LZMA is not built in: compress keeps the data unchanged behind the marker "x" and the mode.
class LZMA {
 public:
  enum Mode { RAW = 0, CRC = 1, SHA = 2 };
  // Frozen layout: 0x78, the mode as one byte, the data; size + 2 bytes, no terminating zero.
  static char* compress(const void* buf, size_t size, size_t* sp, Mode mode);
  // As LZO::decompress, with the marker 0x78.
  static char* decompress(const void* buf, size_t size, size_t* sp, Mode mode);
  // Always 0.
  static uint32_t calculate_crc(const void* buf, size_t size, uint32_t seed = 0);
};

// Stateless compressors calling a codec with a fixed mode.
template <ZLIB::Mode MODE>
class ZLIBCompressor : public Compressor {
 public:
  char* compress(const void* buf, size_t size, size_t* sp) override {
    return ZLIB::compress(buf, size, sp, MODE);
  }
  char* decompress(const void* buf, size_t size, size_t* sp) override {
    return ZLIB::decompress(buf, size, sp, MODE);
  }
};

template <LZO::Mode MODE>
class LZOCompressor : public Compressor {
 public:
  char* compress(const void* buf, size_t size, size_t* sp) override {
    return LZO::compress(buf, size, sp, MODE);
  }
  char* decompress(const void* buf, size_t size, size_t* sp) override {
    return LZO::decompress(buf, size, sp, MODE);
  }
};

template <LZMA::Mode MODE>
class LZMACompressor : public Compressor {
 public:
  char* compress(const void* buf, size_t size, size_t* sp) override {
    return LZMA::compress(buf, size, sp, MODE);
  }
  char* decompress(const void* buf, size_t size, size_t* sp) override {
    return LZMA::decompress(buf, size, sp, MODE);
  }
};

// The raw-deflate compressor built when the library is loaded, and the exported pointer to it:
// the default compressor of the engines.
extern ZLIBCompressor<ZLIB::ZMODE_RAW_DEFLATE> zlibrawfunc;
extern ZLIBCompressor<ZLIB::ZMODE_RAW_DEFLATE>* const ZLIBRAWCOMP;

// RC4 over each value under a per-value salt, optionally after an inner compressor.
//
// This obfuscates stored values; it does not protect them. RC4 is a broken cipher, nothing
// authenticates the result, and a wrong key or a tampered value decrypts to garbage without
// any error (with an inner compressor, usually to a decompression failure).
//
// Frozen value layout: the salt as 8 big-endian bytes, then the (inner-compressed) data
// XORed with the RC4 keystream of the cipher key: the same 8 salt bytes followed by the key.
// Until start_salt_cycle every value has salt 0; afterwards each value takes the counter and
// advances it twice (by 1, then by a hash of its ciphertext shifted left by 32), so
// consecutive and concurrent values never share a salt.
class ArcfourCompressor : public Compressor {
 public:
  static const size_t KEYMAX = 32;   // bytes of the key kept; the rest is ignored
  ArcfourCompressor();
  // Keeps a copy of the first min(ksiz, KEYMAX) bytes, replacing any earlier key.
  void set_key(const void* kbuf, size_t ksiz);
  // The compressor applied before encryption and after decryption; not owned; null for none.
  void set_inner_compressor(Compressor* comp);
  // Sets the salt counter and switches salt cycling on.
  void start_salt_cycle(uint64_t salt);
  // Key and inner compressor must be set before these run concurrently.
  char* compress(const void* buf, size_t size, size_t* sp) override;
  char* decompress(const void* buf, size_t size, size_t* sp) override;

 private:
  char kbuf_[KEYMAX];     // the key
  size_t ksiz_;           // its size, at most KEYMAX
  Compressor* comp_;      // inner compressor or null
  AtomicInt64 salt_;      // the next salt while cycling
  std::atomic<bool> cycle_;  // salt cycling on
};

}  // namespace zembra

#endif  // ZEMBRA_ZBCOMPRESS_H
