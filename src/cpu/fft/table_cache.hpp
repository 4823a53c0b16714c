#pragma once
// The FFT engine's one cache of immutable tables (plans, twiddles, chirp filters), shared by every
// thread, with bounded memory:
//  - beyond a budget (256 MiB) the least recently used tables leave the cache, and
//    drain_tables() empties it;
//  - a table that left is freed only once no engine call that may still read it is running:
//    every front end holds a TableUse for the whole call (its jobs on other threads included),
//    which announces the cache epoch the call started in. Each removal starts a new epoch, and a
//    removed table is freed when every running call started in a later epoch.
// Each thread also remembers the tables it has looked up in the current epoch, so repeated
// lookups in per-tile loops take no lock. Results never depend on what was evicted: a table is
// rebuilt, bit for bit the same, on its next use.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fork.hpp"

namespace welkor::cpu_engine {

// Heap bytes held by a table's vectors.
template <typename... E>
size_t vector_bytes(const std::vector<E>&... v) {
  return (size_t{0} + ... + (v.capacity() * sizeof(E)));
}

namespace detail {

template <typename V>
struct is_vector : std::false_type {};
template <typename E>
struct is_vector<std::vector<E>> : std::true_type {};

// Bytes a table keeps alive: a vector's storage, or what the table's bytes() reports.
template <typename Value>
size_t table_bytes(const Value& v) {
  if constexpr (is_vector<Value>::value)
    return sizeof(Value) + vector_bytes(v);
  else
    return sizeof(Value) + v.bytes();
}

// The running call of one thread: depth of its nested TableUse guards and the epoch the outermost
// one announced (kIdle between calls).
struct UseSlot {
  static constexpr uint64_t kIdle = std::numeric_limits<uint64_t>::max();
  std::atomic<uint64_t> epoch{kIdle};
  int depth = 0;
  void* cache = nullptr;  // the TableCache this slot is registered with
  ~UseSlot();
};

}  // namespace detail

class TableCache {
 public:
  static constexpr size_t kDefaultBudget = size_t(256) << 20;
  static constexpr size_t kTrimBytes = size_t(16) << 20;

  // The process-wide cache; a forked child gets a fresh one (the parent's tables stay valid there).
  static TableCache& get() { return fork_safe_instance<TableCache>(); }

  struct Entry {
    std::shared_ptr<const void> table;  // type-erased owner of the table
    size_t bytes = 0;
    std::atomic<uint64_t> stamp{0};  // when last used (use_stamp()): the eviction order
    uint64_t retired_in = 0;         // epoch that began when the entry left the cache
  };
  struct Found {
    const void* table;
    Entry* entry;
  };

  uint64_t epoch() const { return epoch_.load(std::memory_order_seq_cst); }
  // A use now ranks after every table inserted so far. The clock advances only on insertions, so
  // marking a use costs a load (and a store to the entry when its stamp is older).
  uint64_t use_stamp() const { return clock_.load(std::memory_order_relaxed) + 1; }
  void mark_used(Entry* e) const {
    const uint64_t now = use_stamp();
    if (e->stamp.load(std::memory_order_relaxed) != now) e->stamp.store(now, std::memory_order_relaxed);
  }

  // The table under (kind, key), marked as used now, or {nullptr, nullptr}.
  Found find(const void* kind, int64_t key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find({kind, key});
    if (it == entries_.end()) return {nullptr, nullptr};
    mark_used(it->second.get());
    return {it->second->table.get(), it->second.get()};
  }

  // Stores a table built outside the lock, unless another thread stored one first (then that one
  // is returned and `table` dropped), and evicts the least recently used others beyond the budget.
  Found insert(const void* kind, int64_t key, std::shared_ptr<const void> table, size_t bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, fresh] = entries_.try_emplace({kind, key});
    if (fresh) {
      it->second = std::make_unique<Entry>();
      it->second->table = std::move(table);
      it->second->bytes = bytes;
      bytes_ += bytes;
      it->second->stamp.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
      evict_beyond_budget(it->second.get());
    }
    return {it->second->table.get(), it->second.get()};
  }

  // Removes every table; those no running call can read are freed at once, the others when the
  // calls that may read them have ended.
  void drain() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Entry*> all;
    for (auto& e : entries_) all.push_back(e.second.get());
    retire(all);
    reclaim();
  }

  // Bytes of the tables in the cache, and of those removed but not yet freed.
  size_t cached_bytes() {
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
  }
  size_t retired_bytes() {
    std::lock_guard<std::mutex> lk(mu_);
    size_t total = 0;
    for (const auto& e : retired_) total += e->bytes;
    return total;
  }

  // The budget; lowering it evicts at once. Tests lower it to exercise eviction on small tables.
  void set_budget(size_t bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    budget_ = bytes;
    evict_beyond_budget(nullptr);
  }

  // Guard side (TableUse): registration of a thread's slot, and the end of a call.
  void enroll(detail::UseSlot* s) {
    std::lock_guard<std::mutex> lk(mu_);
    slots_.push_back(s);
  }
  void withdraw(detail::UseSlot* s) {
    std::lock_guard<std::mutex> lk(mu_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), s), slots_.end());
  }
  void call_ended() {
    if (!has_retired_.load(std::memory_order_seq_cst)) return;
    std::lock_guard<std::mutex> lk(mu_);
    reclaim();
  }

 private:
  struct KeyHash {
    size_t operator()(const std::pair<const void*, int64_t>& k) const {
      return std::hash<const void*>()(k.first) * 31u + std::hash<int64_t>()(k.second);
    }
  };

  // Under mu_. Evicts least recently used entries other than `keep` while over budget.
  void evict_beyond_budget(const Entry* keep) {
    std::vector<Entry*> victims;
    size_t left = bytes_;
    if (left <= budget_) return;
    std::vector<Entry*> order;
    for (auto& e : entries_)
      if (e.second.get() != keep) order.push_back(e.second.get());
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
      return a->stamp.load(std::memory_order_relaxed) < b->stamp.load(std::memory_order_relaxed);
    });
    for (Entry* e : order) {
      if (left <= budget_) break;
      victims.push_back(e);
      left -= e->bytes;
    }
    retire(victims);
    reclaim();
  }

  // Under mu_. Moves the entries out of the cache and starts a new epoch, so that every thread's
  // remembered lookups are dropped before its next use.
  void retire(const std::vector<Entry*>& victims) {
    if (victims.empty()) return;
    const uint64_t e = epoch_.fetch_add(1, std::memory_order_seq_cst) + 1;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (std::find(victims.begin(), victims.end(), it->second.get()) == victims.end()) {
        ++it;
        continue;
      }
      bytes_ -= it->second->bytes;
      it->second->retired_in = e;
      retired_.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
    has_retired_.store(true, std::memory_order_seq_cst);
  }

  // Under mu_. Frees the removed entries that no running call can read: a call that announced
  // epoch a may hold entries removed in epochs after a.
  // Large tables freed this way go back to the system at once (malloc keeps them otherwise).
  void reclaim() {
    uint64_t oldest = detail::UseSlot::kIdle;
    for (const detail::UseSlot* s : slots_)
      oldest = std::min(oldest, s->epoch.load(std::memory_order_seq_cst));
    size_t freed = 0;
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [&](const std::unique_ptr<Entry>& e) {
                                    if (e->retired_in > oldest) return false;
                                    freed += e->bytes;
                                    return true;
                                  }),
                   retired_.end());
    has_retired_.store(!retired_.empty(), std::memory_order_seq_cst);
    if (freed >= kTrimBytes) malloc_trim(0);
  }

  std::mutex mu_;
  std::unordered_map<std::pair<const void*, int64_t>, std::unique_ptr<Entry>, KeyHash> entries_;
  std::vector<std::unique_ptr<Entry>> retired_;
  std::vector<detail::UseSlot*> slots_;
  size_t bytes_ = 0;
  size_t budget_ = kDefaultBudget;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> clock_{0};
  std::atomic<bool> has_retired_{false};
};

inline detail::UseSlot::~UseSlot() {
  if (cache) static_cast<TableCache*>(cache)->withdraw(this);
}

// Held by every engine front end for the whole call: tables it (or its jobs on the pool's
// threads) looked up are not freed before it ends. Guards nest; only the outermost one counts.
class TableUse {
 public:
  TableUse() : s_(slot()) {
    if (s_.depth++ > 0) return;
    TableCache& c = TableCache::get();
    if (s_.cache != &c) {  // first call of this thread, or the first one after a fork
      c.enroll(&s_);
      s_.cache = &c;
    }
    s_.epoch.store(c.epoch(), std::memory_order_seq_cst);
  }
  ~TableUse() {
    if (--s_.depth > 0) return;
    s_.epoch.store(detail::UseSlot::kIdle, std::memory_order_seq_cst);
    static_cast<TableCache*>(s_.cache)->call_ended();
  }
  TableUse(const TableUse&) = delete;
  TableUse& operator=(const TableUse&) = delete;

 private:
  static detail::UseSlot& slot() {
    thread_local detail::UseSlot s;
    return s;
  }
  detail::UseSlot& s_;  // the constructing thread's: a guard ends on the thread that made it
};

// A table of the cache with its entry.
template <typename Value>
struct TableRef {
  const Value* table;
  TableCache::Entry* entry;
};

namespace detail {

template <typename Value, typename Tag>
inline const char table_kind = 0;  // its address names the tables of one (Value, Tag)

// The look-up behind cached_table_ref's fast path: the calling thread's tables of this call site
// remembered in `epoch` (dropped as soon as a table leaves the cache, or after a fork), then the
// cache itself, then `build()`.
template <typename Value, typename Tag, typename Key, typename Build>
__attribute__((noinline)) TableRef<Value> find_or_build_table(TableCache& cache, uint64_t epoch,
                                                              Key key, Build& build) {
  const void* const kind = &table_kind<Value, Tag>;
  struct Seen {
    const TableCache* cache = nullptr;
    uint64_t epoch = UseSlot::kIdle;
    std::unordered_map<Key, TableRef<Value>> map;
  };
  thread_local Seen seen_here;
  Seen& seen = seen_here;  // one look-up of the thread's instance (it has a guarded constructor)
  if (seen.epoch != epoch || seen.cache != &cache) {  // some table left the cache since
    seen.map.clear();
    seen.cache = &cache;
    seen.epoch = epoch;
  }
  if (auto hit = seen.map.find(key); hit != seen.map.end()) {
    cache.mark_used(hit->second.entry);
    return hit->second;
  }
  TableCache::Found f = cache.find(kind, static_cast<int64_t>(key));
  if (f.table == nullptr) {
    auto table = std::make_shared<const Value>(build());
    const size_t bytes = table_bytes(*table);
    f = cache.insert(kind, static_cast<int64_t>(key), std::move(table), bytes);
  }
  const TableRef<Value> ref{static_cast<const Value*>(f.table), f.entry};
  if (cache.epoch() == epoch) seen.map.emplace(key, ref);
  return ref;
}

}  // namespace detail

// cached_table, with the table's entry. A thread's repeated look-up of one key at one call site
// costs a few loads: the last table found there is kept in a plain thread-local record (no
// guard, no map), valid while the cache starts no new epoch.
template <typename Value, typename Tag = Value, typename Key, typename Build>
inline __attribute__((always_inline)) TableRef<Value> cached_table_ref(Key key, Build&& build) {
  struct Last {
    const TableCache* cache;
    uint64_t epoch;
    Key key;
    TableRef<Value> ref;
  };
  static_assert(std::is_trivially_destructible_v<Last>, "a thread-local without a guard");
  thread_local Last last_here{};
  Last& last = last_here;
  TableCache& cache = TableCache::get();
  const uint64_t epoch = cache.epoch();
  if (last.ref.table != nullptr && last.key == key && last.epoch == epoch && last.cache == &cache) {
    cache.mark_used(last.ref.entry);
    return last.ref;
  }
  const TableRef<Value> ref = detail::find_or_build_table<Value, Tag>(cache, epoch, key, build);
  if (cache.epoch() == epoch) last = {&cache, epoch, key, ref};
  return ref;
}

// The table stored under `key`, built by `build()` on first use (outside the cache lock, so a
// build may look up other tables). The reference stays valid while the calling thread's TableUse,
// or that of the call whose job this thread runs, lives.
template <typename Value, typename Tag = Value, typename Key, typename Build>
const Value& cached_table(Key key, Build&& build) {
  return *cached_table_ref<Value, Tag>(key, std::forward<Build>(build)).table;
}

// Empties the table cache (see TableCache::drain).
inline void drain_tables() { TableCache::get().drain(); }

}  // namespace welkor::cpu_engine
