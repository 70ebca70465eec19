// A small map shared between tasks. Every operation takes the map's one lock
// for its whole duration, so each is atomic with respect to the others: a
// decision such as "insert unless present" or "remove and tell me whether it
// was there" can never be split by another task.
//
// Values are copied in and out; no reference into the map escapes a call.
// Safe for concurrent use.
#ifndef MONITOR_BASE_CONCURRENT_MAP_H_
#define MONITOR_BASE_CONCURRENT_MAP_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace monitor {

template <typename Key, typename Value>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Stores `value` under `key` unless the key is present. Returns true when
  // this call stored it, false when the key was already there (the held
  // value is left unchanged).
  bool InsertIfAbsent(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.try_emplace(key, std::move(value)).second;
  }

  // Removes `key` and returns the value it held, or nullopt when it was
  // absent. Of several tasks removing the same key, exactly one gets a value.
  std::optional<Value> Remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Value> held(std::move(it->second));
    entries_.erase(it);
    return held;
  }

  // Removes `key` when it is present and `pred(held value)` is true, in one
  // step. Returns true when the entry was removed. `pred` runs under the
  // map's lock: it must be quick and must not use this map.
  template <typename Pred>
  bool EraseIf(const Key& key, Pred pred) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !pred(std::as_const(it->second))) return false;
    entries_.erase(it);
    return true;
  }

  // Removes every entry whose key `keep(key)` is false for, in one step.
  // Returns how many were removed. `keep` runs under the map's lock: it must
  // be quick and must not use this map.
  template <typename Keep>
  std::size_t RetainKeys(Keep keep) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keep(std::as_const(it->first))) {
        ++it;
      } else {
        it = entries_.erase(it);
        ++removed;
      }
    }
    return removed;
  }

  // Removes `key` if present. Returns true when it was present.
  bool Erase(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.erase(key) > 0;
  }

  // Returns a copy of the value under `key`, or nullopt when absent.
  std::optional<Value> Load(const Key& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` under `key`, replacing any held value.
  void Store(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.insert_or_assign(key, std::move(value));
  }

  // Stores `value` under `key` and returns the value it replaced, or nullopt
  // when the key was absent.
  std::optional<Value> Swap(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = entries_.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<Value> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }

  bool Contains(const Key& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.count(key) > 0;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

  // Removes every entry.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, Value> entries_;
};

}  // namespace monitor

#endif  // MONITOR_BASE_CONCURRENT_MAP_H_
