// zbarena.cc: Arena, small blocks cut from chunks with free lists by size class.
#include "zbarena.h"

#include <algorithm>
#include <cstring>

namespace zembra {

static_assert(Arena::MAXSMALL % Arena::ALIGN == 0 && Arena::MAXSMALL / Arena::ALIGN <= 64,
              "one mask bit a size class");

namespace {

// A chunk: the link to the older chunk, then its blocks.
const size_t CHUNKHEAD = sizeof(char*);

}  // namespace

Arena::Arena(size_t reserve)
    : heads_(), mask_(0), chunks_(nullptr), cur_(nullptr), end_(nullptr), used_(0), free_(0),
      footprint_(0) {
  if (reserve > 0) new_chunk(reserve);
}

Arena::~Arena() { clear(); }

void Arena::push(char* ptr, size_t bsiz) {
  size_t cls = class_of(bsiz);
  std::memcpy(ptr, &heads_[cls], sizeof(char*));
  heads_[cls] = ptr;
  mask_ |= uint64_t{1} << cls;
  free_ += bsiz;
}

char* Arena::pop(size_t cls) {
  char* ptr = heads_[cls];
  std::memcpy(&heads_[cls], ptr, sizeof(char*));
  if (!heads_[cls]) mask_ &= ~(uint64_t{1} << cls);
  free_ -= (cls + 1) * ALIGN;
  return ptr;
}

// A chunk with room for at least room bytes; what is left of the current one goes onto the
// free lists, so that the untouched end is always that of the newest chunk. The room is a whole
// number of blocks of the size asked for, so that blocks of one size leave no rest behind.
void Arena::new_chunk(size_t room) {
  room = (room + ALIGN - 1) & ~(ALIGN - 1);
  const size_t want = std::min(std::max(footprint_ / 32, MINCHUNK), MAXCHUNK);
  const size_t csiz = CHUNKHEAD + std::max(want / room, size_t{1}) * room;
  char* chunk = new char[csiz];
  if (cur_ < end_) push(cur_, end_ - cur_);
  std::memcpy(chunk, &chunks_, sizeof(char*));
  chunks_ = chunk;
  cur_ = chunk + CHUNKHEAD;
  end_ = chunk + csiz;
  footprint_ += csiz;
}

char* Arena::allocate(size_t size) {
  if (size > MAXSMALL) return new char[size];
  const size_t bsiz = block_size(size);
  const size_t cls = class_of(bsiz);
  if (mask_ & (uint64_t{1} << cls)) {
    used_ += bsiz;
    return pop(cls);
  }
  // The smallest larger free block, split: the front is the block, the rest a free block.
  const uint64_t larger = cls + 1 < CLASSNUM ? mask_ >> (cls + 1) << (cls + 1) : 0;
  if (larger) {
    size_t lcls = __builtin_ctzll(larger);
    char* ptr = pop(lcls);
    push(ptr + bsiz, (lcls + 1) * ALIGN - bsiz);
    used_ += bsiz;
    return ptr;
  }
  if (static_cast<size_t>(end_ - cur_) < bsiz) new_chunk(bsiz);
  char* ptr = cur_;
  cur_ += bsiz;
  used_ += bsiz;
  return ptr;
}

void Arena::release(char* ptr, size_t size) {
  if (size > MAXSMALL) {
    delete[] ptr;
    return;
  }
  const size_t bsiz = block_size(size);
  used_ -= bsiz;
  push(ptr, bsiz);
}

void Arena::shrink(char* ptr, size_t osize, size_t nsize) {
  if (osize > MAXSMALL) return;
  const size_t obsiz = block_size(osize), nbsiz = block_size(nsize);
  if (nbsiz == obsiz) return;
  used_ -= obsiz - nbsiz;
  push(ptr + nbsiz, obsiz - nbsiz);
}

void Arena::clear() {
  while (chunks_) {
    char* older;
    std::memcpy(&older, chunks_, sizeof(char*));
    delete[] chunks_;
    chunks_ = older;
  }
  std::fill(heads_, heads_ + CLASSNUM, nullptr);
  mask_ = 0;
  cur_ = end_ = nullptr;
  used_ = free_ = footprint_ = 0;
}

}  // namespace zembra
