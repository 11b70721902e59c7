// zbplantdb.cc: the operations of the B+ tree database that go through the engines' shared
// guards (the tuning calls, the accessors and every operation that checks the open state), and
// the three forms of the tree, instantiated once in the library. The members defined here are
// declared in zbplantdb.h, whose extern template declarations keep users of the three forms
// linking against these instantiations.
#include "zbplantdb.h"

#include "zbengine.h"

namespace zembra {

// Runs the operations of a B+ tree whose leaf and inner nodes are records of a base engine, with
// slot caches in front of it. A visit finds a leaf, lets the visitor act on a record and then does
// the follow-up this calls for: a split or unlink, a save, an eviction or a synchronization.
// Outside transactions a record changes under the shared method lock plus the leaf's own lock,
// while changes to the tree's shape take the method lock exclusively. Nodes are saved before the
// meta record, so that it describes what is stored. Cursors remember a key and, as a shortcut, a
// leaf.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::accept(const char* kbuf, size_t ksiz, Visitor* visitor,
                                     bool writable) {
  // A write inside a transaction or under auto-transaction is exclusive from the start. Other
  // visits share the method lock, and the leaf's own lock below keeps them apart.
  MethodLock lock(&mlock_, writable && (tran_ || autotran_));
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "accept")) return false;
  if (writable && !check_permission(this, writer_, plantdb_detail::UNIT, __LINE__, "accept")) {
    return false;
  }
  if (ksiz > SIZEMAX) {
    set_error(plantdb_detail::UNIT, __LINE__, "accept", Error::EC_INVALID_OPERATION,
              "too long key");
    return false;
  }
  // The search notes the inner nodes it passes on the way down in hist and their number in hnum;
  // reorganize_tree() needs this path to change the parents of the leaf.
  int64_t hist[LEVELMAX];
  int32_t hnum = 0;
  LeafNode* node = search_tree(kbuf, ksiz, true, hist, &hnum);
  if (!node) {
    set_error(plantdb_detail::UNIT, __LINE__, "accept", Error::EC_BROKEN_FILE, "search failed");
    return false;
  }
  bool ok = true;
  // These flags are only collected while the leaf is locked. The work they stand for touches other
  // nodes or the base, so it waits until the leaf lock is gone.
  bool reorg = false;
  bool atran = false;
  bool async = false;
  {
    ScopedRWLock<RWLock> nlock(&node->lock, writable);
    if (!accept_impl(node, kbuf, ksiz, visitor, writable, &reorg)) ok = false;
    // A visit that left the leaf clean owes no follow-up, and inside an explicit transaction
    // saving waits for the commit. With both automatic modes on, only atran is set:
    // auto-synchronization then travels as the hard flag of the base transaction.
    if (writable && !tran_ && node->dirty.load()) {
      atran = autotran_;
      async = autosync_ && !autotran_;
    }
  }
  // With a reorganization due, the leaf is not saved alone: fix_auto_transaction_tree() must store
  // it together with the other changed nodes in one base transaction.
  if (atran && !reorg && !save_leaf_node(node)) ok = false;
  // Taken while node is still valid; the eviction further down works with the slot index alone.
  int32_t sidx = node->id % SLOTNUM;
  bool evict = false;
  // The slot's leaves are cleaned before the lock is upgraded, which keeps this work out of the
  // exclusive section; dropping nodes from the cache has to wait for the upgrade.
  if (cusage_.load() > pccap_) {
    if (!clean_leaf_cache_part(sidx)) ok = false;
    evict = true;
  }
  if (reorg) {
    lock.to_writer();
    // The upgrade may give the lock up for a moment, so the leaf and the path found before may be
    // out of date. The search is repeated under the exclusive lock before the tree is reshaped.
    node = search_tree(kbuf, ksiz, false, hist, &hnum);
    if (node) {
      if (!reorganize_tree(node, hist, hnum)) ok = false;
      if (atran && !tran_ && !fix_auto_transaction_tree()) ok = false;
    }
  } else if (evict) {
    lock.to_writer();
    if (!evict_after_visit(sidx)) ok = false;
  }
  lock.unlock();
  if (async) {
    MethodLock wlock(&mlock_, true);
    if (!fix_auto_synchronization()) ok = false;
  }
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::jump() {
  if (!db_) return false;  // the database was destroyed: nothing to reach
  MethodLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::jump")) return false;
  // back_ also decides where accept() goes after a step or a removal: false means on to greater
  // keys.
  back_ = false;
  clear_position();
  return set_position(db_->first_);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;  // the database was destroyed: nothing to reach
  MethodLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::jump")) return false;
  back_ = false;
  clear_position();
  // Only the key is set here. With lid_ at 0 no leaf is remembered, and adjust_position() looks
  // for the first record not less than the key: among 10, 20 and 30, the key 15 lands on 20, while
  // 35 fails and leaves the cursor without a position.
  set_key(kbuf, ksiz);
  lid_ = 0;
  if (!adjust_position()) {
    clear_position();
    return false;
  }
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::jump_back() {
  if (!db_) return false;  // the database was destroyed: nothing to reach
  MethodLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::jump_back")) {
    return false;
  }
  // From here on a step or a removal in accept() moves the cursor toward smaller keys, until a
  // forward jump resets the flag.
  back_ = true;
  clear_position();
  return set_position_back(db_->last_);
}

// The last record not greater than the key: the first one not less, then one step back unless
// it is the key itself.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::jump_back(const char* kbuf, size_t ksiz) {
  if (!db_) return false;  // the database was destroyed: nothing to reach
  MethodLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::jump_back")) {
    return false;
  }
  back_ = true;
  clear_position();
  set_key(kbuf, ksiz);
  lid_ = 0;
  // No record at or above the key means that all keys are smaller, so the last record is the
  // answer: among 10, 20 and 30, the key 35 ends on 30. Any other error is passed on as a failure.
  if (!adjust_position()) {
    clear_position();
    if (db_->error().code() != Error::EC_NO_RECORD) return false;
    return set_position_back(db_->last_);
  }
  // The cursor now stands on the first record not less than the key. Among 10, 20 and 30, the key
  // 20 stays where it is, while 25 has landed on 30 and goes back to 20.
  if (db_->reccomp_->compare(kbuf, ksiz, kbuf_, ksiz_) == 0) return true;
  return back_from_key(&lock, "Cursor::jump_back");
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::step_back() {
  if (!db_) return false;  // the database was destroyed: nothing to reach
  MethodLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::step_back")) {
    return false;
  }
  // A cursor without a key, for example after it ran off either end, has nothing to step from and
  // reports a missing record.
  if (!kbuf_) return no_record(db_, plantdb_detail::UNIT, __LINE__, "Cursor::step_back");
  back_ = true;
  return back_from_key(&lock, "Cursor::step_back");
}

// Goes one record back from the cursor's key, for callers that hold the method lock and have
// checked the open state. It tries the remembered leaf first and falls back to the slower way
// under the exclusive lock, so the caller's lock may come back upgraded.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::back_from_key(MethodLock* lock, const char* func) {
  if (lid_ > 0) {
    bool hit = false;
    // The return value and hit mean different things: false is an error, while true without a hit
    // only says that the remembered leaf could not answer.
    if (!back_position_spec(&hit)) return false;
    if (hit) return true;
  }
  lock->to_writer();
  // Another thread may have closed the database or moved the cursor off while the lock was
  // given up for the upgrade.
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, func)) return false;
  if (!kbuf_) return no_record(db_, plantdb_detail::UNIT, __LINE__, func);
  return back_position_atom();
}

// Visits the cursor's record in two stages. accept_spec() works inside the remembered leaf, mostly
// under the shared lock; when it reports no hit, the visitor has not been called yet and
// accept_atom() does the visit under the exclusive lock.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;  // the database was destroyed: nothing to reach
  MethodLock lock(&db_->mlock_, writable && (db_->tran_ || db_->autotran_));
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::accept")) return false;
  if (writable &&
      !check_permission(db_, db_->writer_, plantdb_detail::UNIT, __LINE__, "Cursor::accept")) {
    return false;
  }
  if (!kbuf_) return no_record(db_, plantdb_detail::UNIT, __LINE__, "Cursor::accept");
  if (lid_ > 0) {
    bool hit = false;
    if (!accept_spec(visitor, writable, step, &hit, &lock)) return false;
    if (hit) return true;
  }
  lock.to_writer();
  // The open state is checked again because the database may have been closed while the lock was
  // upgraded; the key is checked again inside the loop for the same reason.
  if (!check_open(db_, db_->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::accept")) return false;
  // A round that asks for a retry is followed by another one. The key is tested in each round, so
  // a cursor that lost its position ends with a missing record instead of a visit to nothing.
  while (true) {
    if (!kbuf_) return no_record(db_, plantdb_detail::UNIT, __LINE__, "Cursor::accept");
    bool retry = false;
    if (!accept_atom(visitor, writable, step, &retry)) return false;
    if (!retry) return true;
  }
}

// The fast path inside the remembered leaf. Not hit (true with *hitp false) when the leaf is
// gone or its key range does not hold the cursor's key.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::accept_spec(Visitor* visitor, bool writable, bool step,
                                                  bool* hitp, MethodLock* lock) {
  *hitp = false;
  PlantDB* db = db_;
  // A leaf that cannot be loaded is no error on this path: returning true with no hit sends the
  // caller to the search under the exclusive lock.
  LeafNode* node = db->load_leaf_node(lid_, false);
  if (!node) return true;
  Comparator* comp = db->reccomp_;
  bool ok = true;
  bool reorg = false;
  std::string rkey;    // the key to search again for a split or an unlink
  int32_t edge = 0;    // a move to the next (1) or previous (-1) leaf is due
  int64_t edgeid = 0;
  bool atran = false;
  bool async = false;
  {
    ScopedRWLock<RWLock> nlock(&node->lock, writable);
    plantdb_detail::RecordArray<Record>& recs = node->recs;
    size_t idx;
    // lidx_ is only a hint from an earlier visit, since records may have been added or removed
    // meanwhile. It counts only if the record at that index still has the cursor's key, and then
    // saves the binary search.
    if (lidx_ < recs.size() &&
        plantdb_detail::same_key(comp, recs[lidx_]->kbuf(), recs[lidx_]->ksiz, kbuf_, ksiz_)) {
      // The hint holds: the cursor's own record, so the leaf's range holds its key.
      idx = lidx_;
    } else {
      if (recs.empty()) return true;
      Record* frec = recs.front();
      Record* brec = recs.back();
      // Only keys between the first and the last record are sure to belong to this leaf. With
      // records 10, 20 and 30, a cursor key of 25 is handled here and moves to 30, while 35 may
      // belong to the next leaf and goes back as no hit.
      if (comp->compare(kbuf_, ksiz_, frec->kbuf(), frec->ksiz) < 0 ||
          comp->compare(brec->kbuf(), brec->ksiz, kbuf_, ksiz_) < 0) {
        return true;
      }
      idx = recs.lower_bound(comp, kbuf_, ksiz_);
      if (idx == recs.size()) return true;
      // The cursor's own record has gone: it stands on the next greater one.
      Record* grec = recs[idx];
      if (comp->compare(kbuf_, ksiz_, grec->kbuf(), grec->ksiz) < 0) {
        // The key must follow the record, or the cursor would keep naming a record that is gone
        // while the visitor is shown another.
        set_key(grec->kbuf(), grec->ksiz);
      }
    }
    *hitp = true;
    Record* orec = recs[idx];
    lidx_ = idx;
    size_t vsiz = 0;
    // The visitor runs with the leaf locked, exclusively for a writing visit, so the buffers it is
    // given stay valid during the call.
    const char* vbuf = visitor->visit_full(orec->kbuf(), orec->ksiz, orec->vbuf(), orec->vsiz,
                                           &vsiz);
    bool removed = false;
    if (writable) {
      // The key is copied before the visit is applied, because a removal or a replacement may
      // leave orec pointing at a record that no longer exists. The copy later leads the search
      // back to this leaf.
      std::string okey(orec->kbuf(), orec->ksiz);
      if (!db->apply_visit(node, idx, vbuf, vsiz, &removed, &reorg)) ok = false;
      if (reorg) rkey = okey;
    }
    // A removal moves the cursor at once; a step moves it one record on.
    if (removed || (step && ok)) {
      // After a removal the following records have moved down by one. With the cursor at index 2,
      // the next record is then at 2 again, while after a plain step it is at 3.
      size_t nidx = removed ? idx : idx + 1;
      // Records before idx do not move on a removal, so going back uses idx - 1 in both cases.
      if (back_) {
        if (idx > 0) {
          set_key(recs[idx - 1]->kbuf(), recs[idx - 1]->ksiz);
          lidx_ = idx - 1;
        } else {
          edge = -1;
        }
      } else if (nidx < recs.size()) {
        set_key(recs[nidx]->kbuf(), recs[nidx]->ksiz);
        lidx_ = nidx;
      } else {
        edge = 1;
      }
    }
    // The same rule as in PlantDB::accept(): a follow-up is due only for a changed leaf outside an
    // explicit transaction, and auto-transaction takes precedence over auto-synchronization.
    if (writable && !db->tran_ && node->dirty.load()) {
      atran = db->autotran_;
      async = db->autosync_ && !db->autotran_;
    }
    // The neighbour's id is read while the leaf is still locked. Without an edge move the value is
    // not used.
    edgeid = edge > 0 ? node->next : node->prev;
  }
  // The move to a neighbour happens after this leaf's lock was released, so the cursor does not
  // hold one leaf while it reaches for another. The old position is cleared first, so that at the
  // end of the chain nothing of it remains.
  if (edge != 0) {
    // Running off either end leaves the cursor without a key; that is no failure here.
    clear_position();
    if (edge > 0) {
      set_position(edgeid);
    } else {
      set_position_back(edgeid);
    }
  }
  if (!ok) return false;
  int32_t sidx = node->id % SLOTNUM;
  bool evict = db->cusage_.load() > db->pccap_;
  // The exclusive lock is taken only for work that needs it. A plain auto-transaction write just
  // saves its leaf in the last branch.
  if (async || evict || reorg) {
    // Saving comes before the upgrade because node must not be used after it: another thread may
    // evict the leaf in between.
    if (atran && !reorg && !db->save_leaf_node(node)) ok = false;
    lock->to_writer();
    if (!check_open(db, db->omode_, plantdb_detail::UNIT, __LINE__, "Cursor::accept")) return false;
    if (reorg) {
      int64_t hist[LEVELMAX];
      int32_t hnum = 0;
      // The key itself may have been removed by the visit, but the search still leads to the leaf
      // whose range covers it, which is the one to split or unlink.
      LeafNode* rnode = db->search_tree(rkey.data(), rkey.size(), true, hist, &hnum);
      if (!rnode) {
        db->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_BROKEN_FILE,
                      "search failed");
        return false;
      }
      if (!db->reorganize_tree(rnode, hist, hnum)) ok = false;
      // The tree is reshaped first, so that the transaction stores the final form of all the
      // changed nodes and the meta record together.
      if (atran && !db->tran_ && !db->fix_auto_transaction_tree()) ok = false;
    } else if (evict) {
      if (!db->evict_after_visit(sidx)) ok = false;
    }
    if (async && !db->fix_auto_synchronization()) ok = false;
  } else if (atran && !db->save_leaf_node(node)) {
    ok = false;
  }
  return ok;
}

// ---- Instances, open, close and status ------------------------------------------------------

template <class BASEDB, uint8_t DBTYPE>
template <class B, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type>
bool PlantDB<BASEDB, DBTYPE>::tune_alignment(int8_t apow) {
  // Only a negative power selects the default; 0 is a valid choice and is kept. The value is
  // merely noted here and reaches the base through tune_base() when the database is opened.
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_alignment",
                     [&] { apow_ = apow >= 0 ? apow : DEFAPOW; });
}

template <class BASEDB, uint8_t DBTYPE>
template <class B, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type>
bool PlantDB<BASEDB, DBTYPE>::tune_fbp(int8_t fpow) {
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_fbp",
                     [&] { fpow_ = fpow >= 0 ? fpow : DEFFPOW; });
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_options(int8_t opts) {
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_options",
                     [&] { opts_ = opts; });
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_buckets(int64_t bnum) {
  // Here 0 also selects the default, as open() rejects a bucket number below 1.
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_buckets",
                     [&] { bnum_ = bnum > 0 ? bnum : DEFBNUM; });
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_page(int32_t psiz) {
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_page",
                     [&] { psiz_ = psiz > 0 ? psiz : DEFPSIZ; });
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_page_cache(int64_t pccap) {
  // This is the limit that visits compare cusage_ with; once the usage is above it, they start to
  // evict nodes. The limit may therefore be passed for a while.
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_page_cache",
                     [&] { pccap_ = pccap > 0 ? pccap : DEFPCCAP; });
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_comparator(Comparator* rcomp) {
  // Only the pointer is kept, so the comparator must live as long as the database uses it. Null is
  // allowed here: create_tree() puts LEXICALCOMP in its place.
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_comparator",
                     [&] { reccomp_ = rcomp; });
}

template <class BASEDB, uint8_t DBTYPE>
template <class B, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type>
bool PlantDB<BASEDB, DBTYPE>::tune_map(int64_t msiz) {
  // Unlike the settings kept in this class, this one goes straight to the base, whose own result
  // is returned. The lock and the closed check are therefore written out instead of using
  // tune_closed().
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_closed(this, omode_, plantdb_detail::UNIT, __LINE__, "tune_map")) return false;
  return base_.tune_map(msiz);
}

template <class BASEDB, uint8_t DBTYPE>
template <class B, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type>
bool PlantDB<BASEDB, DBTYPE>::tune_defrag(int64_t dfunit) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_closed(this, omode_, plantdb_detail::UNIT, __LINE__, "tune_defrag")) return false;
  return base_.tune_defrag(dfunit);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_compressor(Compressor* comp) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_closed(this, omode_, plantdb_detail::UNIT, __LINE__, "tune_compressor")) return false;
  return base_.tune_compressor(comp);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_logger(Logger* logger, uint32_t kinds) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_closed(this, omode_, plantdb_detail::UNIT, __LINE__, "tune_logger")) return false;
  return base_.tune_logger(logger, kinds);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

// Hands the tree's tuning to the base: the type code, then what the base takes of the
// alignment and pool powers, the options and the bucket number.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::tune_base() {
  if (!base_.tune_type(DBTYPE)) return false;
  // if constexpr drops the calls for the other bases at compile time; a plain if would still
  // require each base to have these methods.
  if constexpr (std::is_same<BASEDB, HashDB>::value) {
    if (!base_.tune_alignment(apow_) || !base_.tune_fbp(fpow_)) return false;
  }
  if (!base_.tune_options(opts_)) return false;
  if constexpr (!std::is_same<BASEDB, DirDB>::value) {
    if (!base_.tune_buckets(bnum_)) return false;
  }
  return true;
}

// The mode given to the base: the cache base is always opened for writing and creation.
template <class BASEDB, uint8_t DBTYPE>
uint32_t PlantDB<BASEDB, DBTYPE>::base_mode(uint32_t mode) const {
  // Even a request for MODE_READER alone turns into MODE_WRITER | MODE_CREATE here, while the
  // remaining mode bits pass through unchanged.
  if constexpr (std::is_same<BASEDB, CacheDB>::value) {
    return (mode & ~static_cast<uint32_t>(MODE_READER | MODE_WRITER | MODE_CREATE)) |
           MODE_WRITER | MODE_CREATE;
  }
  return mode;
}

// A tree of one empty leaf: leaf 1 is root, first and last.
template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::reset_tree() {
  // The counter is set to 0 before the leaf is created so that the leaf gets id 1, which the
  // assignments below rely on. The two zeros are its neighbours: it stands alone in the chain. The
  // leaf cache must exist by now.
  lcnt_ = 0;
  create_leaf_node(0, 0);
  root_ = 1;
  first_ = 1;
  last_ = 1;
  lcnt_ = 1;
  icnt_ = 0;
  count_.set(0);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::create_tree() {
  root_ = 0;
  first_ = 0;
  last_ = 0;
  count_.set(0);
  // The caches come before reset_tree(), which already puts the first leaf into the leaf cache.
  create_leaf_cache();
  create_inner_cache();
  reset_tree();
  if (!reccomp_) reccomp_ = LEXICALCOMP;
  linkcomp_ = reccomp_;
  // The meta record and the empty leaf are stored at once, and the meta record is read back, so a
  // new tree goes on from the same stored state as one opened later. The first failure skips the
  // rest.
  return dump_meta() && flush_leaf_cache(true) && load_meta();
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::open(const std::string& path, uint32_t mode) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_closed(this, omode_, plantdb_detail::UNIT, __LINE__, "open")) return false;
  report(plantdb_detail::UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG,
         "opening the database (path=%s)", path.c_str());
  uint32_t bmode = base_mode(mode);
  // Taken from the base's mode, not from the caller's: the cache form is writable even when only
  // reading was asked for. The two automatic modes have no effect without write access.
  writer_ = (bmode & MODE_WRITER) != 0;
  autotran_ = writer_ && (mode & MODE_AUTO_TRANSACTION);
  autosync_ = writer_ && (mode & MODE_AUTO_SYNC);
  if (!tune_base() || !base_.open(path, bmode)) return false;
  // The file may have been made by another kind of database. The base is already open at this
  // point, so it is closed again before the call fails.
  if (base_.type() != DBTYPE) {
    set_error(plantdb_detail::UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION,
              "invalid database type");
    base_.close();
    return false;
  }
  if constexpr (std::is_same<BASEDB, CacheDB>::value) {
    base_.reorganized();
    base_.recovered();
  } else {
    bool ok = true;
    // A base that rebuilt its file may have lost nodes, so the tree is rebuilt as well. After a
    // mere recovery it is enough, as a first attempt, to count the records anew.
    if (base_.reorganized()) {
      ok = reorganize_file(mode);
    } else if (base_.recovered()) {
      // A new count has to be stored, which a reader cannot do, so the base is opened again for
      // writing in the meantime.
      if (!writer_) {
        base_.close();
        ok = base_.open(path, (mode & ~static_cast<uint32_t>(MODE_READER | MODE_WRITER)) |
                                  MODE_WRITER);
      }
      if (ok) ok = recalc_count();
      if (!writer_) {
        if (base_.close() && ok) ok = base_.open(path, mode);
      }
      // INT64MAX is not taken as a real number of records: after a recount it calls for the full
      // rebuild.
      if (ok && count_.get() == INT64MAX) ok = reorganize_file(mode);
    }
    if (!ok) {
      base_.close();
      return false;
    }
  }
  // An empty base opened by a writer is a new database. A reader may not create anything and goes
  // on to load_meta() instead.
  if (writer_ && base_.count() < 1) {
    if (!create_tree()) {
      // The argument false drops the cached nodes without saving them, which suits a tree that
      // could not be created.
      flush_leaf_cache(false);
      delete_leaf_cache();
      delete_inner_cache();
      base_.close();
      return false;
    }
  } else {
    // The meta record is loaded before the caches are made, so a failure here has only the base to
    // close.
    if (!load_meta()) {
      base_.close();
      return false;
    }
    create_leaf_cache();
    create_inner_cache();
  }
  // Leaf ids start at 1, and even an empty tree has one leaf. The number of inner nodes may be 0,
  // because a tree of a single leaf has none, and so may the number of records.
  if (psiz_ < 1 || root_ < 1 || first_ < 1 || last_ < 1 || lcnt_ < 1 || icnt_ < 0 ||
      count_.get() < 0 || bnum_ < 1) {
    set_error(plantdb_detail::UNIT, __LINE__, "open", Error::EC_BROKEN_FILE,
              "invalid meta data");
    report(plantdb_detail::UNIT, __LINE__, "open", Logger::LOGKIND_WARN,
           "psiz=%lld root=%lld first=%lld last=%lld lcnt=%lld icnt=%lld count=%lld bnum=%lld",
           static_cast<long long>(psiz_), static_cast<long long>(root_),
           static_cast<long long>(first_), static_cast<long long>(last_),
           static_cast<long long>(lcnt_), static_cast<long long>(icnt_),
           static_cast<long long>(count_.get()), static_cast<long long>(bnum_));
    delete_leaf_cache();
    delete_inner_cache();
    base_.close();
    return false;
  }
  // Set only after everything has succeeded: the earlier failure exits leave the mode alone, so
  // the object still counts as closed and open() can be tried again.
  omode_ = bmode;
  // Both caches are empty at this point. The counter has to start in step with them, since close()
  // compares it with the sizes it adds up itself.
  cusage_.set(0);
  tran_ = false;
  trclock_ = 0;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::close() {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "close")) return false;
  std::string path = base_.path();
  report(plantdb_detail::UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG,
         "closing the database (path=%s)", path.c_str());
  bool ok = true;
  // Cursors may remember a leaf, so they are cut off before the caches are emptied and deleted.
  disable_cursors();
  int64_t lsiz = calc_leaf_cache_size();
  int64_t isiz = calc_inner_cache_size();
  bool broken = false;
  // The running counter must equal the sum over both caches: with 5000 for the leaves and 1200 for
  // the inner nodes it has to be 6200. A mismatch makes the result false, but closing goes on so
  // that the nodes are still saved.
  if (cusage_.get() != lsiz + isiz) {
    set_error(plantdb_detail::UNIT, __LINE__, "close", Error::EC_BROKEN_FILE,
              "invalid cache usage");
    report(plantdb_detail::UNIT, __LINE__, "close", Logger::LOGKIND_WARN,
           "cusage=%lld lsiz=%lld isiz=%lld", static_cast<long long>(cusage_.get()),
           static_cast<long long>(lsiz), static_cast<long long>(isiz));
    broken = true;
  }
  // Each step runs even if an earlier one failed, so that as much as possible is stored; ok only
  // remembers that something went wrong.
  if (!flush_leaf_cache(true)) ok = false;
  if (!flush_inner_cache(true)) ok = false;
  lsiz = calc_leaf_cache_size();
  isiz = calc_inner_cache_size();
  int64_t lcnt = calc_leaf_cache_count();
  int64_t icnt = calc_inner_cache_count();
  // After the two flushes nothing may be left. The node counts are checked too, as they would show
  // a node that the sizes alone do not reveal.
  if (cusage_.get() != 0 || lsiz != 0 || isiz != 0 || lcnt != 0 || icnt != 0) {
    set_error(plantdb_detail::UNIT, __LINE__, "close", Error::EC_BROKEN_FILE, "remaining cache");
    report(plantdb_detail::UNIT, __LINE__, "close", Logger::LOGKIND_WARN,
           "cusage=%lld lsiz=%lld isiz=%lld lcnt=%lld icnt=%lld",
           static_cast<long long>(cusage_.get()), static_cast<long long>(lsiz),
           static_cast<long long>(isiz), static_cast<long long>(lcnt),
           static_cast<long long>(icnt));
    broken = true;
  }
  if (broken) ok = false;
  delete_leaf_cache();
  delete_inner_cache();
  // The meta record follows the nodes it describes and has to be written before the base is
  // closed.
  if (writer_ && !dump_meta()) ok = false;
  if (!base_.close()) ok = false;
  // The database counts as closed even when a step failed, so it can be opened again and a second
  // close() is refused.
  omode_ = 0;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::clear() {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "clear")) return false;
  if (!check_permission(this, writer_, plantdb_detail::UNIT, __LINE__, "clear")) return false;
  disable_cursors();
  // Changes in the caches are dropped unsaved, because the base is about to lose all its records
  // anyway.
  flush_leaf_cache(false);
  flush_inner_cache(false);
  bool ok = base_.clear();
  // base_.clear() has also removed the meta record and the last stored leaf, so a new empty tree
  // is set up and stored right away.
  reset_tree();
  if (!dump_meta()) ok = false;
  if (!flush_leaf_cache(true)) ok = false;
  cusage_.set(0);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
int64_t PlantDB<BASEDB, DBTYPE>::count() {
  return read_open<int64_t>(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "count", -1,
                     [&] { return count_.get(); });
}

template <class BASEDB, uint8_t DBTYPE>
int64_t PlantDB<BASEDB, DBTYPE>::size() {
  return read_open<int64_t>(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "size", -1,
                     [&] { return base_.size(); });
}

template <class BASEDB, uint8_t DBTYPE>
std::string PlantDB<BASEDB, DBTYPE>::path() {
  return read_open<std::string>(&mlock_, this, omode_, plantdb_detail::UNIT, __LINE__, "path",
                                std::string(), [&] { return base_.path(); });
}

template <class BASEDB, uint8_t DBTYPE>
Comparator* PlantDB<BASEDB, DBTYPE>::rcomp() {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "rcomp")) return nullptr;
  return reccomp_;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "status")) return false;
  // The base fills the map first and the tree then overwrites shared names such as type and count
  // with its own values. The order matters: the other way round, the caller would see the base's
  // figures.
  if (!base_.status(strmap)) return false;
  std::map<std::string, std::string>& sm = *strmap;
  sm["type"] = strprintf("%u", static_cast<unsigned>(DBTYPE));
  sm["psiz"] = strprintf("%d", static_cast<int>(psiz_));
  sm["pccap"] = strprintf("%lld", static_cast<long long>(pccap_));
  sm["rcomp"] = comparator_name(reccomp_);
  sm["root"] = strprintf("%lld", static_cast<long long>(root_));
  sm["first"] = strprintf("%lld", static_cast<long long>(first_));
  sm["last"] = strprintf("%lld", static_cast<long long>(last_));
  sm["lcnt"] = strprintf("%lld", static_cast<long long>(lcnt_));
  sm["icnt"] = strprintf("%lld", static_cast<long long>(icnt_));
  sm["count"] = strprintf("%lld", static_cast<long long>(count_.get()));
  sm["bnum"] = strprintf("%lld", static_cast<long long>(bnum_));
  // The base counts its own records, which are the stored nodes and the meta record, not the
  // records of the tree.
  sm["pnum"] = strprintf("%lld", static_cast<long long>(base_.count()));
  sm["cusage"] = strprintf("%lld", static_cast<long long>(cusage_.get()));
  // This and the entries below take a walk over a cache or a search, so they are filled in only if
  // the caller put the name into the map beforehand.
  if (sm.count("cusage_lcnt") > 0) {
    sm["cusage_lcnt"] = strprintf("%lld", static_cast<long long>(calc_leaf_cache_count()));
  }
  if (sm.count("cusage_lsiz") > 0) {
    sm["cusage_lsiz"] = strprintf("%lld", static_cast<long long>(calc_leaf_cache_size()));
  }
  if (sm.count("cusage_icnt") > 0) {
    sm["cusage_icnt"] = strprintf("%lld", static_cast<long long>(calc_inner_cache_count()));
  }
  if (sm.count("cusage_isiz") > 0) {
    sm["cusage_isiz"] = strprintf("%lld", static_cast<long long>(calc_inner_cache_size()));
  }
  if (sm.count("tree_level") > 0) {
    int64_t hist[LEVELMAX];
    int32_t hnum = 0;
    search_tree("", 0, false, hist, &hnum);
    // hnum counts the inner nodes above the leaf, and the leaf adds one level: a tree of a single
    // leaf reports 1, one with two inner levels reports 3.
    sm["tree_level"] = strprintf("%d", static_cast<int>(hnum + 1));
  }
  return true;
}

// ---- Bulk visits, iteration and parallel scan -----------------------------------------------

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::accept_bulk(const std::vector<std::string>& keys,
                                          Visitor* visitor, bool writable) {
  // The whole batch runs under the exclusive lock, so no other operation comes between two keys
  // and no lock upgrade is needed for a split.
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "accept_bulk")) return false;
  if (writable && !check_permission(this, writer_, plantdb_detail::UNIT, __LINE__, "accept_bulk")) {
    return false;
  }
  visitor->visit_before();
  bool ok = true;
  for (const std::string& key : keys) {
    int64_t hist[LEVELMAX];
    int32_t hnum = 0;
    LeafNode* node = search_tree(key.data(), key.size(), true, hist, &hnum);
    if (!node) {
      set_error(plantdb_detail::UNIT, __LINE__, "accept_bulk", Error::EC_BROKEN_FILE,
                "search failed");
      ok = false;
      // The batch stops at the first failure. Changes made for earlier keys stay, and
      // visit_after() is still called to match visit_before().
      break;
    }
    bool reorg = false;
    if (!accept_impl(node, key.data(), key.size(), visitor, writable, &reorg)) {
      ok = false;
      break;
    }
    // The dirty flag is read before the leaf is saved, because both follow-ups depend on it.
    const bool dirty = writable && !tran_ && node->dirty.load();
    const bool atran = dirty && autotran_;
    const bool async = dirty && autosync_ && !autotran_;
    if (atran && !reorg && !save_leaf_node(node)) ok = false;
    if (reorg) {
      // The path from the search above still holds under the exclusive lock, so no second search
      // is needed here, unlike in accept().
      if (!reorganize_tree(node, hist, hnum)) ok = false;
      if (atran && !fix_auto_transaction_tree()) ok = false;
    } else if (cusage_.load() > pccap_) {
      // This is the last use of node in the round: the eviction may drop it from the cache.
      if (!evict_after_visit(node->id % SLOTNUM)) ok = false;
    }
    if (async && !fix_auto_synchronization()) ok = false;
    if (!ok) break;
  }
  visitor->visit_after();
  return ok;
}

// Walks the leaf chain from first. Each leaf's keys are copied before they are visited, and a
// split or unlink of the leaf waits until all of them were, so records moved by a split are
// not met twice (the walk goes on with the next leaf noted before).
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::iterate(Visitor* visitor, bool writable,
                                      ProgressChecker* checker) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "iterate")) return false;
  if (writable && !check_permission(this, writer_, plantdb_detail::UNIT, __LINE__, "iterate")) {
    return false;
  }
  visitor->visit_before();
  // The count at the start serves as the total for progress reports; visits that add or remove
  // records do not change it.
  const int64_t allcnt = count_.get();
  if (!check_progress(this, plantdb_detail::UNIT, __LINE__, "iterate", checker, "iterate",
                      "beginning", 0, allcnt)) {
    visitor->visit_after();
    return false;
  }
  // Under auto-transaction the whole walk is one base transaction instead of one for each change.
  // tran_ stays false, since this is not a transaction the caller has to end.
  const bool atran = autotran_ && writable && !tran_;
  if (atran && !begin_transaction_impl(autosync_)) {
    visitor->visit_after();
    return false;
  }
  bool ok = true;
  int64_t id = first_;
  int64_t curcnt = 0;
  int32_t islot = 0;
  // The id 0 marks the end of the leaf chain.
  while (ok && id > 0) {
    LeafNode* node = load_leaf_node(id, false);
    if (!node) {
      set_error(plantdb_detail::UNIT, __LINE__, "iterate", Error::EC_BROKEN_FILE,
                "missing leaf node");
      report(plantdb_detail::UNIT, __LINE__, "iterate", Logger::LOGKIND_WARN, "id=%lld",
             static_cast<long long>(id));
      // The base transaction started above must not stay open, so it is ended on this early exit
      // too; the changes made so far are kept.
      if (atran) commit_transaction();
      visitor->visit_after();
      return false;
    }
    const int64_t next = node->next;
    // A writing walk visits copies of the keys, as its visits may change the leaf; a reading
    // one leaves the leaf as it is and visits its records in place.
    const size_t rnum = node->recs.size();
    std::vector<std::string> keys;
    if (writable) {
      keys.reserve(rnum);
      for (Record* rec : node->recs) keys.emplace_back(rec->kbuf(), rec->ksiz);
    }
    bool reorg = false;
    size_t hint = 0;
    for (size_t i = 0; i < rnum; i++) {
      const char* kbuf = writable ? keys[i].data() : node->recs[i]->kbuf();
      const size_t ksiz = writable ? keys[i].size() : node->recs[i]->ksiz;
      bool rreorg = false;
      if (!accept_impl(node, kbuf, ksiz, visitor, writable, &rreorg, &hint)) {
        ok = false;
        break;
      }
      // The request is only remembered, as several visits to the same leaf may raise it; one
      // reorganization after the loop serves them all.
      if (rreorg) reorg = true;
      curcnt++;
      if (!check_progress(this, plantdb_detail::UNIT, __LINE__, "iterate", checker, "iterate",
                          "processing", curcnt, allcnt)) {
        ok = false;
        break;
      }
    }
    if (reorg) {
      // keys cannot be empty here: only a writing visit asks for a reorganization, and there was
      // at least one. The first key leads back to this leaf even if its record has been removed.
      const std::string& key = keys.front();
      int64_t hist[LEVELMAX];
      int32_t hnum = 0;
      LeafNode* rnode = search_tree(key.data(), key.size(), false, hist, &hnum);
      if (!rnode) {
        set_error(plantdb_detail::UNIT, __LINE__, "iterate", Error::EC_BROKEN_FILE,
                  "search failed");
        ok = false;
      } else if (!reorganize_tree(rnode, hist, hnum)) {
        ok = false;
      }
    }
    // From here on node is not used any more, so its slot may be flushed as well; the walk goes on
    // by id alone.
    if (cusage_.load() > pccap_) {
      for (int32_t i = 0; i < SLOTNUM; i++) {
        if (!flush_leaf_cache_part(i)) ok = false;
      }
      // The index is islot % SLOTNUM, counted up afterwards, so successive evictions go round the
      // inner slots one at a time. A slot with fewer than three warm nodes is left alone, which
      // keeps inner nodes cached longer than leaves.
      InnerSlot* slot = islots_ + islot++ % SLOTNUM;
      if (slot->warm->count() >= 3 && !flush_inner_cache_part(slot - islots_)) ok = false;
    }
    id = next;
  }
  if (!check_progress(this, plantdb_detail::UNIT, __LINE__, "iterate", checker, "iterate", "ending",
                      -1, allcnt)) {
    ok = false;
  }
  // The commit also runs after a failed visit or a refused check: stopping early does not undo the
  // visits made before.
  if (atran && !commit_transaction()) ok = false;
  if (autosync_ && !autotran_ && writable && !fix_auto_synchronization()) ok = false;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return ok;
}

// Reads the stored leaves through the base engine's own parallel scan, after every dirty leaf
// reached the base. The caller's visitor and checker run on the base's workers.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::scan_parallel(Visitor* visitor, size_t thnum,
                                            ProgressChecker* checker) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "scan_parallel")) return false;
  // Only a writer can have changed leaves in its cache; a reader's stored leaves are already
  // current.
  if (writer_) {
    if (!check_progress(this, plantdb_detail::UNIT, __LINE__, "scan_parallel", checker,
                        "scan_parallel", "cleaning the leaf node cache", -1, -1)) {
      // visit_before() has not been called yet, so this exit leaves out visit_after() as well.
      return false;
    }
    // A leaf that did not reach the base would be read in its stale stored form.
    if (!clean_leaf_cache()) return false;
  }
  visitor->visit_before();
  const int64_t allcnt = count_.get();
  if (!check_progress(this, plantdb_detail::UNIT, __LINE__, "scan_parallel", checker,
                      "scan_parallel", "beginning", 0, allcnt)) {
    visitor->visit_after();
    return false;
  }
  // Decodes each stored leaf and hands its records to the caller's visitor; ignores results.
  class LeafVisitor : public DB::Visitor {
   public:
    LeafVisitor(Visitor* visitor, ProgressChecker* checker, int64_t allcnt)
        : visitor_(visitor), checker_(checker), allcnt_(allcnt), alive_(1), refused_(false) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      // The base also holds inner nodes and the meta record. Only keys that start with 'L' and
      // have at least one character after it are taken as leaves.
      if (ksiz < 2 || ksiz > 31 || kbuf[0] != 'L') return NOP;
      uint64_t num;
      // The leaf starts with two numbers that are read only to step past them. A step of 0 means
      // that no number could be read, and the record is passed over.
      size_t step = parsevarnum(vbuf, vsiz, &num);
      if (step == 0) return NOP;
      vbuf += step;
      vsiz -= step;
      step = parsevarnum(vbuf, vsiz, &num);
      if (step == 0) return NOP;
      vbuf += step;
      vsiz -= step;
      // A record needs at least one byte for each of its two sizes, so a single leftover byte
      // cannot hold another one.
      while (vsiz > 1) {
        uint64_t rksiz, rvsiz;
        step = parsevarnum(vbuf, vsiz, &rksiz);
        if (step == 0) break;
        vbuf += step;
        vsiz -= step;
        step = parsevarnum(vbuf, vsiz, &rvsiz);
        if (step == 0) break;
        vbuf += step;
        vsiz -= step;
        // The value size is compared with what remains after the key, because the sum of two large
        // sizes could wrap around. With 10 bytes left, a key of 4 and a value of 7 stop the loop,
        // as 7 is more than 6.
        if (rksiz > vsiz || rvsiz > vsiz - rksiz) break;
        size_t sp;
        // Several workers may make this call at the same time, so the caller's visitor must cope
        // with that. Its return value is dropped, so it cannot change records here.
        visitor_->visit_full(vbuf, rksiz, vbuf + rksiz, rvsiz, &sp);
        vbuf += rksiz + rvsiz;
        vsiz -= rksiz + rvsiz;
        if (checker_ && !checker_->check("scan_parallel", "processing", -1, allcnt_)) {
          // The refusing worker visits nothing more, not even the rest of this leaf.
          refused_.store(true);
          alive_.set(0);
          break;
        }
      }
      return NOP;
    }
    bool alive() { return alive_.get() > 0; }
    bool refused() const { return refused_.load(); }

   private:
    Visitor* visitor_;
    ProgressChecker* checker_;
    int64_t allcnt_;
    // Shared by the workers, hence atomic: one refusal is seen by the others through KeepGoing.
    AtomicInt64 alive_;
    std::atomic<bool> refused_;
  };
  // Stops the base's scan soon after the caller's checker refused.
  class KeepGoing : public ProgressChecker {
   public:
    explicit KeepGoing(LeafVisitor* visitor) : visitor_(visitor) {}
    bool check(const char*, const char*, int64_t, int64_t) override { return visitor_->alive(); }

   private:
    LeafVisitor* visitor_;
  };
  LeafVisitor lvisitor(visitor, checker, allcnt);
  KeepGoing keepgoing(&lvisitor);
  // No more than 127 threads are passed on to the base: a request for 200 becomes 127.
  bool ok = base_.scan_parallel(&lvisitor, std::min<size_t>(thnum, 127), &keepgoing);
  // The base only knows KeepGoing, so the refusal by the caller's own checker is turned into this
  // operation's error here.
  if (lvisitor.refused()) {
    set_error(plantdb_detail::UNIT, __LINE__, "scan_parallel", Error::EC_LOGICAL_INCONSISTENCY,
              "checker failed");
    ok = false;
  }
  if (!check_progress(this, plantdb_detail::UNIT, __LINE__, "scan_parallel", checker,
                      "scan_parallel", "ending", -1, allcnt)) {
    ok = false;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return ok;
}

// ---- Transactions and synchronization -------------------------------------------------------

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::begin_transaction(bool hard) {
  // Waits outside the method lock while another transaction runs, so that other operations
  // (the running transaction's own) go on: first processor yields, then pauses.
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock<RWLock> lock(&mlock_, true);
      // The checks are repeated in each round, because the database may have been closed or opened
      // again for reading only while this thread waited.
      if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "begin_transaction")) {
        return false;
      }
      if (!check_permission(this, writer_, plantdb_detail::UNIT, __LINE__, "begin_transaction")) {
        return false;
      }
      if (!tran_) {
        if (!begin_transaction_impl(hard)) return false;
        // Set only after the start succeeded: otherwise other callers would wait for a transaction
        // that nobody ends.
        tran_ = true;
        trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction");
        return true;
      }
    }
    wait_for_transaction(wcnt);
  }
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::begin_transaction_try(bool hard) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "begin_transaction_try")) {
    return false;
  }
  if (!check_permission(this, writer_, plantdb_detail::UNIT, __LINE__, "begin_transaction_try")) {
    return false;
  }
  // The one difference from begin_transaction(): a running transaction is reported as an error
  // instead of being waited for.
  if (tran_) {
    set_error(plantdb_detail::UNIT, __LINE__, "begin_transaction_try",
              Error::EC_LOGICAL_INCONSISTENCY, "competition avoided");
    return false;
  }
  if (!begin_transaction_impl(hard)) return false;
  tran_ = true;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction_try");
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::end_transaction(bool commit) {
  ScopedRWLock<RWLock> lock(&mlock_, true);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "end_transaction")) return false;
  if (!check_transaction(this, tran_, plantdb_detail::UNIT, __LINE__)) return false;
  bool ok = commit ? commit_transaction() : abort_transaction();
  // Cleared even if the commit or the abort failed, as the base's transaction has been ended
  // either way and waiting callers must get their turn.
  tran_ = false;
  trigger_end_transaction(mtrigger_, commit);
  return ok;
}

// Evicts from the slot pair chosen by the transaction clock when a slot holds more than
// limit nodes; the results do not matter (every node was saved before).
template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::evict_transaction_slots(int64_t limit) {
  // The clock goes up by one at each call, so the calls take the slot pairs in turn and each call
  // evicts from one pair at most.
  int32_t sidx = static_cast<int32_t>(trclock_++ % SLOTNUM);
  LeafSlot* lslot = lslots_ + sidx;
  if (static_cast<int64_t>(lslot->hot->count() + lslot->warm->count()) > limit) {
    flush_leaf_cache_part(sidx);
  }
  if (static_cast<int64_t>(islots_[sidx].warm->count()) > limit) flush_inner_cache_part(sidx);
}

// Brings every cached node and the meta record into the base, then starts the base's own
// transaction: an abort goes back to exactly this stored state. The meta record is written
// every time: an unlink or a root collapse may have moved the root, the first or the last
// leaf while the leaf and record counters ended where they were.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::begin_transaction_impl(bool hard) {
  // Everything is stored before the base's transaction starts. A change saved only afterwards
  // would be rolled back by an abort although it was made before the transaction.
  if (!clean_leaf_cache() || !clean_inner_cache()) return false;
  evict_transaction_slots(1);
  if (!dump_meta()) return false;
  return base_.begin_transaction(hard);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::commit_transaction() {
  bool ok = clean_leaf_cache();
  if (!clean_inner_cache()) ok = false;
  // The meta record is left alone if a node could not be saved, so that it does not describe nodes
  // that were not stored.
  if (ok && !dump_meta()) ok = false;
  // The base's transaction ends in every case: none outlives the tree's.
  if (!base_.end_transaction(true)) ok = false;
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::abort_transaction() {
  // The cached nodes may carry changes of the transaction, so they are dropped unsaved; later
  // reads fetch the restored ones from the base.
  flush_leaf_cache(false);
  flush_inner_cache(false);
  bool ok = base_.end_transaction(false);
  // Must come after the base has rolled back: only then does the stored meta record hold the root,
  // the ends of the chain and the counters from before the transaction.
  if (!load_meta()) ok = false;
  // A cursor may remember a leaf that was created inside the transaction and no longer exists.
  disable_cursors();
  return ok;
}

// After a split or an unlink under auto-transaction: every changed node and the meta record
// reach the base in one base transaction.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::fix_auto_transaction_tree() {
  if (!base_.begin_transaction(autosync_)) return false;
  bool ok = clean_leaf_cache();
  if (!clean_inner_cache()) ok = false;
  // The limit is far looser than the 1 used at the start of a transaction, as this runs after each
  // split or unlink and should not keep emptying the caches.
  evict_transaction_slots(SLOTNUM);
  if (!dump_meta()) ok = false;
  if (!base_.end_transaction(true)) ok = false;
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::fix_auto_synchronization() {
  // Flushing removes the nodes from the caches, unlike cleaning, so callers must not use a node
  // pointer after this call.
  bool ok = flush_leaf_cache(true);
  if (!flush_inner_cache(true)) ok = false;
  if (!dump_meta()) ok = false;
  if (!base_.synchronize(true, nullptr, nullptr)) ok = false;
  return ok;
}

// The saves of a writer's synchronize run in one base transaction of a file base (unless a
// tree transaction holds one already): a crash in their middle would otherwise leave, say,
// the left half of a split leaf stored without its right half, and lose records that the
// previous synchronize had made durable. The checker sees the phases in order.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::synchronize(bool hard, FileProcessor* proc,
                                          ProgressChecker* checker) {
  MethodLock lock(&mlock_, false);
  if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "synchronize")) return false;
  bool ok = true;
  if (writer_) {
    constexpr bool FILEBASE = !std::is_same<BASEDB, CacheDB>::value;
    // The base transaction below must not mix with other operations, so a file base needs the
    // exclusive lock from here on. The cache form keeps the shared lock while it cleans.
    if (FILEBASE) {
      lock.to_writer();
      if (!check_open(this, omode_, plantdb_detail::UNIT, __LINE__, "synchronize")) return false;
    }
    const bool guard = FILEBASE && !tran_;
    if (guard && !base_.begin_transaction(hard)) return false;
    auto phase = [&](const char* message) {
      return check_progress(this, plantdb_detail::UNIT, __LINE__, "synchronize", checker,
                            "synchronize", message, -1, -1);
    };
    // Starts as true, so each break below counts as a refusal and only the complete sequence
    // clears it. The single-pass loop gives all of them one common exit, where the base's
    // transaction is ended.
    bool refused = true;
    do {
      if (!phase("cleaning the leaf node cache")) break;
      if (!clean_leaf_cache()) ok = false;
      if (!phase("cleaning the inner node cache")) break;
      if (!clean_inner_cache()) ok = false;
      // Cleaning leaves the nodes in the cache, but flushing removes them, which no other thread
      // may be using at that moment; the cache form therefore upgrades here.
      lock.to_writer();
      if (!phase("flushing the leaf node cache")) break;
      if (!flush_leaf_cache(true)) ok = false;
      if (!phase("flushing the inner node cache")) break;
      if (!flush_inner_cache(true)) ok = false;
      if (!phase("dumping the meta data")) break;
      if (!dump_meta()) ok = false;
      refused = false;
    } while (false);
    // The transaction is ended after a refusal too, with the nodes saved so far kept.
    if (guard && !base_.end_transaction(true)) ok = false;
    if (refused) return false;
  }
  // Hands the caller's processor the tree's record count in place of the base's.
  class Wrapper : public FileProcessor {
   public:
    Wrapper(FileProcessor* proc, int64_t count) : proc_(proc), count_(count) {}
    bool process(const std::string& path, int64_t, int64_t size) override {
      // Without a processor the wrapper reports success, so the base can be handed one in every
      // case.
      return !proc_ || proc_->process(path, count_, size);
    }

   private:
    FileProcessor* proc_;
    int64_t count_;
  };
  Wrapper wrapper(proc, count_.get());
  // Runs even if a save failed above: what did reach the base is still synchronized, and ok keeps
  // the failure.
  if (!base_.synchronize(hard, &wrapper, checker)) ok = false;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::occupy(bool writable, FileProcessor* proc) {
  // The processor runs with the lock held: a writable call shuts out all other operations, a
  // reading one only those that need the lock exclusively. Without a processor only the trigger
  // fires.
  ScopedRWLock<RWLock> lock(&mlock_, writable);
  bool ok = true;
  if (proc && !proc->process(base_.path(), count_.get(), base_.size())) {
    set_error(plantdb_detail::UNIT, __LINE__, "occupy", Error::EC_LOGICAL_INCONSISTENCY,
              "processing failed");
    ok = false;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

// The members are defined in this source file, so only the forms listed here can be linked. A new
// form needs a line here and its extern declaration in the header; its type code is what open()
// compares with the base's.
template class PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE>;
template class PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>;
template class PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE>;

// The tuning calls that only the HashDB form has are member templates, which the class
// instantiation above leaves out.
template bool PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>::tune_alignment<HashDB, 0>(int8_t);
// The 0 is the value of the int parameter that enable_if yields when B is HashDB; for the other
// bases that parameter does not exist, and neither does the method.
template bool PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>::tune_fbp<HashDB, 0>(int8_t);
template bool PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>::tune_map<HashDB, 0>(int64_t);
template bool PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>::tune_defrag<HashDB, 0>(int64_t);

}  // namespace zembra
