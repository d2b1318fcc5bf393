// A process-wide cache of immutable values by text key.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dbsheet {

// Safe from any thread, and bounded: a key longer than `maxKey` bytes is
// never kept, and a full cache is emptied before the next value goes in.
// A value is made outside the lock (making it may take a while); two threads
// that miss at once both make it and one of the two is kept.
template <typename V>
class SharedCache {
 public:
  SharedCache(size_t maxEntries, size_t maxKey) : maxEntries_(maxEntries), maxKey_(maxKey) {}

  // The value kept for `key`, or make() (a std::shared_ptr<const V>), kept.
  template <typename Make>
  std::shared_ptr<const V> get(std::string_view key, Make&& make) {
    if (key.size() > maxKey_) return make();
    {
      std::lock_guard lock(mu_);
      if (auto it = values_.find(key); it != values_.end()) return it->second;
    }
    std::shared_ptr<const V> value = make();
    std::lock_guard lock(mu_);
    if (values_.size() >= maxEntries_) values_.clear();
    values_.emplace(std::string(key), value);
    return value;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const size_t maxEntries_;
  const size_t maxKey_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const V>, Hash, std::equal_to<>> values_;
};

}  // namespace dbsheet
