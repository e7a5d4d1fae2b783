/*
 * Keeps live sessions in a map behind a reader-writer lock, next to a counter that alone tells
 * closed SIDs from unknown ones.
 */
#include "registry.h"

#include <climits>
#include <mutex>
#include <utility>

namespace pelu {

Registry &Registry::Instance() {
    static Registry *const instance = new Registry();
    return *instance;
}

int Registry::Add(std::shared_ptr<Session> session) {
    std::unique_lock lock(mu_);
    // Tested before the increment, so next_ stops at INT_MAX instead of overflowing.
    if (next_ == INT_MAX) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    const int sid = next_++;
    sessions_.emplace(sid, std::move(session));
    return sid;
}

std::shared_ptr<Session> Registry::Find(int sid) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(sid);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Registry::Remove(int sid) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) {
        return nullptr;
    }
    // Moved out before the erase, so a last reference is dropped by the caller, after the lock is
    // released.
    std::shared_ptr<Session> session = std::move(it->second);
    sessions_.erase(it);
    return session;
}

int Registry::MissingCode(int sid) const {
    std::shared_lock lock(mu_);
    // Doesn't look in sessions_, so the answer only means something after a failed lookup. With
    // next_ at 3, SIDs 0 to 2 count as closed, 3 and -1 as invalid.
    return sid >= 0 && sid < next_ ? PELU_ER_SESSION_CLOSE_BY_REMOTE : PELU_ER_INVALID_SID;
}

}  // namespace pelu
