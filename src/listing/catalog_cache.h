// The catalogue cache: the last catalogue fetched successfully, kept for the
// life of the process so that listing the library never makes a request.
//
// One slot behind one lock. The slot holds an immutable catalogue shared by
// pointer: a reader takes the pointer under the lock and works on the
// catalogue after releasing it, and a store swaps in a catalogue built
// before the lock is taken. Nothing done under the lock can fail, so the
// slot can never be left half-written.
#pragma once

#include <memory>

#include "listing/catalog_records.h"

namespace catalog {

// Replaces the cached catalogue with `catalog` (only a successful fetch
// calls this).
void store_cached_catalog(CatalogFile catalog);

// The cached catalogue, or null while none has been fetched.
std::shared_ptr<const CatalogFile> cached_catalog();

// Empties the slot again. For tests that run several cases in one process;
// the program itself never empties it.
void reset_catalog_cache();

}  // namespace catalog
