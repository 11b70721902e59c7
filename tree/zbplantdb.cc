// zbplantdb.cc: the three forms of the B+ tree database, instantiated once in the library.
#include "zbplantdb.h"

namespace zembra {

template class PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE>;
template class PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>;
template class PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE>;

}  // namespace zembra
