// Small ids handed to callers for objects that outlive no one's call: the
// listeners and the introducers. Ids come from a counter and are never
// reused, so a stale id never reaches a newer object.
#pragma once

#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "PELUAPIs.h"

namespace pelu {

template <class T>
class IdTable {
  public:
    // Returns the new id, or PELU_ER_OUT_OF_MEMORY once ids run out.
    int Add(std::shared_ptr<T> object) {
        std::lock_guard lock(mu_);
        if (next_ == INT_MAX) {
            return PELU_ER_OUT_OF_MEMORY;
        }
        const int id = next_++;
        map_.emplace(id, std::move(object));
        return id;
    }

    // The object, or null; the caller's copy keeps it alive for its call.
    std::shared_ptr<T> Find(int id) {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }

    // Forgets the id and hands back its object (null if unknown).
    std::shared_ptr<T> Remove(int id) {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) {
            return nullptr;
        }
        std::shared_ptr<T> object = std::move(it->second);
        map_.erase(it);
        return object;
    }

  private:
    std::mutex mu_;  // guards map_ and next_
    std::unordered_map<int, std::shared_ptr<T>> map_;
    int next_ = 0;
};

}  // namespace pelu
