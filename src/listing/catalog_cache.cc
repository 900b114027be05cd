#include "listing/catalog_cache.h"

#include <mutex>
#include <utility>

namespace catalog {

namespace {

struct Slot {
  std::mutex lock;
  std::shared_ptr<const CatalogFile> catalog;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void store_cached_catalog(CatalogFile catalog) {
  // Allocate outside the lock; under it only pointers are swapped.
  std::shared_ptr<const CatalogFile> fresh =
      std::make_shared<const CatalogFile>(std::move(catalog));
  std::lock_guard guard(slot().lock);
  slot().catalog.swap(fresh);
  // The previous catalogue is released when `fresh` goes, after the lock.
}

std::shared_ptr<const CatalogFile> cached_catalog() {
  std::lock_guard guard(slot().lock);
  return slot().catalog;
}

void reset_catalog_cache() {
  std::shared_ptr<const CatalogFile> old;
  std::lock_guard guard(slot().lock);
  slot().catalog.swap(old);
}

}  // namespace catalog
