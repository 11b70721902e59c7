// zbcompress.cc: the zlib codec, the LZO and LZMA markers and the RC4 value obfuscator.
#include "zbcompress.h"

#include <zlib.h>

#include <cstring>

#include "zbutil.h"

namespace zembra {

namespace {

// zlib's length fields are 32-bit.
const uint64_t ZLIBMAXSIZ = 0xffffffffULL;

int window_bits(ZLIB::Mode mode) {
  switch (mode) {
    case ZLIB::ZMODE_RAW_DEFLATE: return -15;
    case ZLIB::ZMODE_ZLIB_FORMAT: return 15;
    case ZLIB::ZMODE_GZIP_FORMAT: return 31;
  }
  return 0;
}

// The two marker codecs share one layout: marker byte, mode byte, the data unchanged.
char* mark(const void* buf, size_t size, size_t* sp, char marker, int mode) {
  char* zbuf = new char[size + 2];
  zbuf[0] = marker;
  zbuf[1] = static_cast<char>(mode);
  if (size > 0) std::memcpy(zbuf + 2, buf, size);
  *sp = size + 2;
  return zbuf;
}

char* unmark(const void* buf, size_t size, size_t* sp, char marker, int mode) {
  const char* rp = static_cast<const char*>(buf);
  if (size < 2 || rp[0] != marker || rp[1] != static_cast<char>(mode)) return nullptr;
  size -= 2;
  char* zbuf = new char[size + 1];
  if (size > 0) std::memcpy(zbuf, rp + 2, size);
  zbuf[size] = '\0';
  *sp = size;
  return zbuf;
}

// RC4: the key schedule over the whole cipher key, then the keystream XORed over the data.
void arcfour(const char* ptr, size_t size, const char* kbuf, size_t ksiz, char* obuf) {
  uint8_t sbox[256];
  for (int i = 0; i < 256; i++) sbox[i] = static_cast<uint8_t>(i);
  uint32_t j = 0;
  for (uint32_t i = 0; i < 256; i++) {
    j = (j + sbox[i] + static_cast<uint8_t>(kbuf[i % ksiz])) & 0xff;
    uint8_t t = sbox[i];
    sbox[i] = sbox[j];
    sbox[j] = t;
  }
  uint32_t x = 0, y = 0;
  for (size_t k = 0; k < size; k++) {
    x = (x + 1) & 0xff;
    y = (y + sbox[x]) & 0xff;
    uint8_t t = sbox[x];
    sbox[x] = sbox[y];
    sbox[y] = t;
    obuf[k] = static_cast<char>(static_cast<uint8_t>(ptr[k]) ^ sbox[(sbox[x] + sbox[y]) & 0xff]);
  }
}

}  // namespace

ZLIBCompressor<ZLIB::ZMODE_RAW_DEFLATE> zlibrawfunc;
ZLIBCompressor<ZLIB::ZMODE_RAW_DEFLATE>* const ZLIBRAWCOMP = &zlibrawfunc;

char* ZLIB::compress(const void* buf, size_t size, size_t* sp, Mode mode) {
  int wbits = window_bits(mode);
  if (wbits == 0) return nullptr;
  // Input and output room must fit zlib's 32-bit counters; a larger input would otherwise be
  // cut short silently rather than fail.
  if (size > ZLIBMAXSIZ) return nullptr;
  uint64_t zsiz = size + size / 8 + 33;
  if (zsiz > ZLIBMAXSIZ) return nullptr;
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (deflateInit2(&zs, 6, Z_DEFLATED, wbits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  char* zbuf = new char[zsiz];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(buf));
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(zbuf);
  zs.avail_out = static_cast<uInt>(zsiz - 1);  // the last byte is kept for the zero byte
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
    delete[] zbuf;
    deflateEnd(&zs);
    return nullptr;
  }
  deflateEnd(&zs);
  size_t osiz = zsiz - 1 - zs.avail_out;
  zbuf[osiz] = '\0';
  if (mode == ZMODE_RAW_DEFLATE) osiz++;
  *sp = osiz;
  return zbuf;
}

char* ZLIB::decompress(const void* buf, size_t size, size_t* sp, Mode mode) {
  int wbits = window_bits(mode);
  if (wbits == 0 || size > ZLIBMAXSIZ) return nullptr;
  // The room starts at eight times the input and doubles while the stream fills it, up to
  // MEMMAXSIZ: a small hostile stream that inflates without end fails instead of exhausting
  // memory.
  const uint64_t maxsiz = MEMMAXSIZ;
  uint64_t zsiz = size * 8ULL + 32;
  if (zsiz > maxsiz) zsiz = maxsiz;
  while (true) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, wbits) != Z_OK) return nullptr;
    char* zbuf = new char[zsiz + 1];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(buf));
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(zbuf);
    zs.avail_out = static_cast<uInt>(zsiz);
    int rv = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    if (rv == Z_STREAM_END) {
      size_t osiz = zsiz - zs.avail_out;
      zbuf[osiz] = '\0';
      *sp = osiz;
      return zbuf;
    }
    delete[] zbuf;
    if (rv != Z_BUF_ERROR || zs.avail_out != 0 || zsiz >= maxsiz) return nullptr;
    zsiz *= 2;
    if (zsiz > maxsiz) zsiz = maxsiz;
  }
}

uint32_t ZLIB::calculate_crc(const void* buf, size_t size, uint32_t seed) {
  uLong crc = seed;
  const Bytef* rp = static_cast<const Bytef*>(buf);
  while (size > 0) {  // crc32 takes a 32-bit length
    uInt step = size > ZLIBMAXSIZ ? static_cast<uInt>(ZLIBMAXSIZ) : static_cast<uInt>(size);
    crc = crc32(crc, rp, step);
    rp += step;
    size -= step;
  }
  return static_cast<uint32_t>(crc);
}

char* LZO::compress(const void* buf, size_t size, size_t* sp, Mode mode) {
  return mark(buf, size, sp, 'o', mode);
}

char* LZO::decompress(const void* buf, size_t size, size_t* sp, Mode mode) {
  return unmark(buf, size, sp, 'o', mode);
}

uint32_t LZO::calculate_crc(const void*, size_t, uint32_t) { return 0; }

char* LZMA::compress(const void* buf, size_t size, size_t* sp, Mode mode) {
  return mark(buf, size, sp, 'x', mode);
}

char* LZMA::decompress(const void* buf, size_t size, size_t* sp, Mode mode) {
  return unmark(buf, size, sp, 'x', mode);
}

uint32_t LZMA::calculate_crc(const void*, size_t, uint32_t) { return 0; }

ArcfourCompressor::ArcfourCompressor()
    : kbuf_(), ksiz_(0), comp_(nullptr), salt_(), cycle_(false) {}

void ArcfourCompressor::set_key(const void* kbuf, size_t ksiz) {
  if (ksiz > KEYMAX) ksiz = KEYMAX;
  if (ksiz > 0) std::memcpy(kbuf_, kbuf, ksiz);
  ksiz_ = ksiz;
}

void ArcfourCompressor::set_inner_compressor(Compressor* comp) { comp_ = comp; }

void ArcfourCompressor::start_salt_cycle(uint64_t salt) {
  salt_.set(static_cast<int64_t>(salt));
  cycle_ = true;
}

char* ArcfourCompressor::compress(const void* buf, size_t size, size_t* sp) {
  bool cycle = cycle_;
  uint64_t salt = cycle ? static_cast<uint64_t>(salt_.add(1)) : 0;
  // Cipher key: the salt as 8 big-endian bytes, then the key.
  char ckey[8 + KEYMAX];
  for (int i = 0; i < 8; i++) ckey[i] = static_cast<char>(salt >> (56 - 8 * i));
  if (ksiz_ > 0) std::memcpy(ckey + 8, kbuf_, ksiz_);
  const char* ptr = static_cast<const char*>(buf);
  char* tmp = nullptr;
  if (comp_) {
    tmp = comp_->compress(buf, size, &size);
    if (!tmp) return nullptr;
    ptr = tmp;
  }
  char* obuf = new char[size + 8];
  std::memcpy(obuf, ckey, 8);
  arcfour(ptr, size, ckey, 8 + ksiz_, obuf + 8);
  delete[] tmp;
  if (cycle) {
    const size_t hmax = INT8MAX;
    size_t hsiz = size < hmax ? size : hmax;
    salt_.add(static_cast<int64_t>(hashmurmur(obuf + 8, hsiz) << 32));
  }
  *sp = size + 8;
  return obuf;
}

char* ArcfourCompressor::decompress(const void* buf, size_t size, size_t* sp) {
  if (size < 8) return nullptr;
  const char* rp = static_cast<const char*>(buf);
  char ckey[8 + KEYMAX];
  std::memcpy(ckey, rp, 8);
  if (ksiz_ > 0) std::memcpy(ckey + 8, kbuf_, ksiz_);
  size -= 8;
  // The zero byte after the data is not counted; it keeps the result a terminated array like
  // every other decompressor's.
  char* obuf = new char[size + 1];
  arcfour(rp + 8, size, ckey, 8 + ksiz_, obuf);
  obuf[size] = '\0';
  if (comp_) {
    char* zbuf = comp_->decompress(obuf, size, sp);
    delete[] obuf;
    return zbuf;
  }
  *sp = size;
  return obuf;
}

}  // namespace zembra
