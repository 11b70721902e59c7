// zbarena.h: Arena, an allocator of small blocks carved from large chunks, for one owner at a
// time: no per-block header, blocks rounded to 8 bytes, freed blocks reused by size class.
#ifndef ZEMBRA_ZBARENA_H
#define ZEMBRA_ZBARENA_H

#include <cstddef>
#include <cstdint>

namespace zembra {

// Small blocks (at most MAXSMALL bytes) take their size rounded up to ALIGN and nothing more:
// they are cut from chunks of the general heap, one after the other, and a released block goes
// onto the free list of its size class. Larger blocks go to the general heap one by one.
//
// The owner tells the size of a block when it releases it, so no block carries a header:
//   - release(ptr, size) and shrink(ptr, size, ...) take the size the block was allocated
//     with, or the size of its last shrink; any size with the same block_size will do.
//   - A small block stays small and a large one large: shrink keeps a block on its side of
//     MAXSMALL (see in_place).
//
// Invariants:
//   - used() is the sum of block_size over the small blocks handed out and not given back;
//     free_bytes() the sum over the blocks on the free lists; the rest of footprint() is the
//     untouched end of the current chunk and the chunk links.
//   - A block on a free list holds the link to the next one of its class in its first 8 bytes;
//     bit c of mask_ is set exactly while the list of class c is not empty.
//   - An allocation takes, in this order: a free block of its own class, a larger free block
//     split in two (the rest goes onto the free list of its size), the end of the current
//     chunk, a new chunk (the rest of the old one goes onto a free list first).
//   - Nothing is ever given back to the heap before clear or destruction, which free every
//     chunk at once; large blocks are the owner's to release.
//
// Not thread-safe: the owner serialises every call on one arena (for example with one arena
// per lock). Distinct arenas share nothing.
class Arena {
 public:
  static constexpr size_t ALIGN = 8;      // small block sizes and addresses are multiples of it
  static constexpr size_t MAXSMALL = 512; // larger blocks come from the general heap

  // The bytes a block of size bytes takes: size rounded up to ALIGN (at least ALIGN) when it is
  // small, else size itself.
  static size_t block_size(size_t size) {
    if (size > MAXSMALL) return size;
    return size <= ALIGN ? ALIGN : (size + ALIGN - 1) & ~(ALIGN - 1);
  }
  // Whether a block of osize bytes may be shrunk to nsize bytes in place.
  static bool in_place(size_t osize, size_t nsize) {
    return nsize <= osize && (osize > MAXSMALL) == (nsize > MAXSMALL);
  }

  // With reserve above zero, the first chunk is made at once with room for blocks of that many
  // bytes in total (throws std::bad_alloc), so that allocations up to it do not throw.
  explicit Arena(size_t reserve = 0);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A block of size bytes (0 counts as 1), aligned to ALIGN. Throws std::bad_alloc.
  char* allocate(size_t size);
  // Gives back a block of size bytes.
  void release(char* ptr, size_t size);
  // Keeps the first nsize bytes of a block of osize bytes, in_place(osize, nsize): a small
  // block gives the rest of its room to the free lists, a large one keeps it.
  void shrink(char* ptr, size_t osize, size_t nsize);
  // Frees every chunk: every small block is gone, large ones stay with their owner.
  void clear();

  size_t used() const { return used_; }
  size_t free_bytes() const { return free_; }
  size_t footprint() const { return footprint_; }

 private:
  static constexpr size_t CLASSNUM = MAXSMALL / ALIGN;  // class c holds blocks of (c + 1) x 8
  static constexpr size_t MINCHUNK = 1024;   // the smallest chunk
  static constexpr size_t MAXCHUNK = 65536;  // chunks grow to 1/32 of the footprint, to this

  static size_t class_of(size_t bsiz) { return bsiz / ALIGN - 1; }
  void push(char* ptr, size_t bsiz);
  char* pop(size_t cls);
  void new_chunk(size_t room);

  char* heads_[CLASSNUM];  // free lists by class
  uint64_t mask_;          // bit c: heads_[c] is not null
  char* chunks_;           // chunks, newest first, linked through their first 8 bytes
  char* cur_;              // the untouched end of the newest chunk, [cur_, end_)
  char* end_;
  size_t used_;
  size_t free_;
  size_t footprint_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBARENA_H
