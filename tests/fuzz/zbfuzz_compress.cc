// zbfuzz_compress.cc: every decompressor over arbitrary bytes (the three zlib formats, the LZO
// and LZMA markers, ArcfourCompressor with and without an inner compressor), and every
// compressor's round trip on the same bytes.
#include <memory>

#include "zbcompress.h"
#include "zbfuzz.h"

namespace {

zembra::ZLIBCompressor<zembra::ZLIB::ZMODE_RAW_DEFLATE> zraw;
zembra::ZLIBCompressor<zembra::ZLIB::ZMODE_ZLIB_FORMAT> zlib;
zembra::ZLIBCompressor<zembra::ZLIB::ZMODE_GZIP_FORMAT> zgzip;
zembra::LZOCompressor<zembra::LZO::CRC> lzo;
zembra::LZMACompressor<zembra::LZMA::SHA> lzma;
zembra::Compressor* const codecs[] = {&zraw, &zlib, &zgzip, &lzo, &lzma};
const int CODECNUM = sizeof(codecs) / sizeof(codecs[0]);

// The plan's first byte: the codec (below CODECNUM) or, above, an ArcfourCompressor whose inner
// compressor is codec (sel - CODECNUM - 1), none for CODECNUM itself; bit 0x80 turns on salt
// cycling. An Arcfour plan then holds its key as a piece.
struct Plan {
  int sel;
  bool cycle;
  std::string key;
  std::string body;
};

Plan read_plan(zbfuzz::Input* in) {
  Plan pl;
  uint8_t c = in->byte();
  pl.sel = (c & 0x7f) % (CODECNUM * 2 + 1);
  pl.cycle = c & 0x80;
  if (pl.sel >= CODECNUM) pl.key = in->piece(40);
  pl.body = in->rest();
  return pl;
}

}  // namespace

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  const std::string text = "the quick brown fox jumps over the lazy dog, the quick brown fox";
  for (int sel = 0; sel < CODECNUM * 2 + 1; sel++) {
    std::string key = sel >= CODECNUM ? piece("secret") : "";
    zembra::ArcfourCompressor arc;
    arc.set_key("secret", 6);
    if (sel > CODECNUM) arc.set_inner_compressor(codecs[sel - CODECNUM - 1]);
    zembra::Compressor* comp = sel < CODECNUM ? codecs[sel] : &arc;
    size_t zsiz;
    std::unique_ptr<char[]> zbuf(comp->compress(text.data(), text.size(), &zsiz));
    if (!zbuf) std::exit(1);
    put_seed(dir, std::string(1, static_cast<char>(sel)) + key + std::string(zbuf.get(), zsiz));
  }
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  Plan pl = read_plan(&in);
  zembra::ArcfourCompressor arc;
  arc.set_key(pl.key.data(), pl.key.size());
  if (pl.sel > CODECNUM) arc.set_inner_compressor(codecs[pl.sel - CODECNUM - 1]);
  if (pl.cycle) arc.start_salt_cycle(pl.key.size() * 0x9e3779b97f4a7c15ULL);
  zembra::Compressor* comp = pl.sel < CODECNUM ? codecs[pl.sel] : &arc;
  // Arbitrary bytes decompress to a result or to null; a codec's result ends in a zero byte.
  size_t dsiz = 0;
  std::unique_ptr<char[]> dbuf(comp->decompress(pl.body.data(), pl.body.size(), &dsiz));
  if (dbuf && pl.sel != CODECNUM) ZBFUZZ_CHECK(dbuf[dsiz] == '\0');
  // The same bytes survive a round trip.
  size_t zsiz = 0;
  std::unique_ptr<char[]> zbuf(comp->compress(pl.body.data(), pl.body.size(), &zsiz));
  ZBFUZZ_CHECK(zbuf != nullptr);
  size_t rsiz = 0;
  std::unique_ptr<char[]> rbuf(comp->decompress(zbuf.get(), zsiz, &rsiz));
  ZBFUZZ_CHECK(rbuf != nullptr);
  ZBFUZZ_CHECK(std::string(rbuf.get(), rsiz) == pl.body);
  return 0;
}
