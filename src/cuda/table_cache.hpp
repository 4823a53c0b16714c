#pragma once
// Device tables that live as long as the process: host data copied up once per key and device,
// then handed out by address. Every store is keyed by the device current at the request (a
// table's memory belongs to one device), holds g_mu through build, allocation and copy (so a
// table is complete before anyone can see its address), and never evicts.
#include <cuda.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cuda/context.hpp"
#include "cuda/cuda_check.hpp"
#include "cuda/device_pool.hpp"

namespace welkor::cuda {

namespace detail {

struct StoredTable {
  CUdeviceptr p;
  std::size_t bytes;
};

inline std::string device_key(const std::string& key) { return std::to_string(pool_device()) + '#' + key; }

// A pool block (default stream) holding `bytes` bytes of `data`. The block is never given back,
// except when the copy fails.
inline CUdeviceptr upload_table(const void* data, std::size_t bytes) {
  struct Block {
    CUdeviceptr p;
    bool kept = false;
    ~Block() {
      if (!kept) dev_release(p, nullptr);
    }
  } b{dev_alloc(bytes, nullptr)};
  const CUdeviceptr p = b.p;
  WELKOR_CUDA_CHECK(cuMemcpyHtoD(p, data, bytes));
  b.kept = true;
  return p;
}

}  // namespace detail

// A memo whose 64-bit keys may collide: each entry keeps the bytes it was made from, and a
// lookup hits only an entry with equal bytes. `index` tells entries of one key apart (0 for
// the first), for callers that derive further keys from it. Values never move. No lock of its
// own: callers hold g_mu.
template <class K, class V>
class CheckedMemo {
 public:
  V* find(const K& key, const std::string& content) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    for (auto& e : it->second)
      if (e.first == content) return e.second.get();
    return nullptr;
  }
  // Entries already stored under `key`: the index the next one gets.
  std::size_t next_index(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? 0 : it->second.size();
  }
  V& insert(const K& key, std::string content, V value) {
    auto& list = map_[key];
    list.emplace_back(std::move(content), std::make_unique<V>(std::move(value)));
    return *list.back().second;
  }

 private:
  std::map<K, std::vector<std::pair<std::string, std::unique_ptr<V>>>> map_;
};

// The raw bytes of a vector, for content comparison.
template <class E>
std::string bytes_of(const E* data, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(data), count * sizeof(E));
}

// The device copy of `bytes` bytes at `data` under `key`; on a hit `data` is not read.
inline CUdeviceptr cached_table(const std::string& key, const void* data, std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static std::unordered_map<std::string, detail::StoredTable> tables;
  const std::string k = detail::device_key(key);
  if (auto it = tables.find(k); it != tables.end()) return it->second.p;
  const CUdeviceptr p = detail::upload_table(data, bytes);
  tables.emplace(k, detail::StoredTable{p, bytes});
  return p;
}

// The device copy of the vector `build()` returns, under `key`; `build` runs only on a miss.
// Each call site (each Build type) has its own store. `bytes`, when given, receives the size of
// the stored table, which may come from an earlier call with other data.
template <class Build>
CUdeviceptr cached_table_build(const std::string& key, Build build, std::size_t* bytes = nullptr) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static std::unordered_map<std::string, detail::StoredTable> tables;
  const std::string k = detail::device_key(key);
  auto it = tables.find(k);
  if (it == tables.end()) {
    const auto vec = build();
    const std::size_t n = vec.size() * sizeof(vec[0]);
    it = tables.emplace(k, detail::StoredTable{detail::upload_table(vec.data(), n), n}).first;
  }
  if (bytes) *bytes = it->second.bytes;
  return it->second.p;
}

// The address stored under (`key`, `content`) for the current device; `build` runs only on a
// miss. Keys that coincide with different content are different entries.
inline CUdeviceptr memo_ptr(std::size_t key, const std::string& content, const std::function<CUdeviceptr()>& build) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static CheckedMemo<std::pair<int, std::size_t>, CUdeviceptr> memo;
  const std::pair<int, std::size_t> k{pool_device(), key};
  if (CUdeviceptr* p = memo.find(k, content)) return *p;
  const CUdeviceptr p = build();
  return memo.insert(k, content, p);
}

// For keys that identify their table exactly (sizes and names only).
inline CUdeviceptr memo_ptr(std::size_t key, const std::function<CUdeviceptr()>& build) {
  return memo_ptr(key, std::string(), build);
}

inline std::unordered_map<std::size_t, bool>& memo_seen_map() {
  static std::unordered_map<std::size_t, bool> seen;
  return seen;
}

// Whether `key` was marked; marks are never removed.
inline bool memo_seen(std::size_t key) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  return memo_seen_map().count(key) != 0;
}

inline void memo_mark(std::size_t key) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  memo_seen_map().emplace(key, true);
}

}  // namespace welkor::cuda
