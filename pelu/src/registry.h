// Maps SIDs to sessions. SIDs come from a counter and are never reused, so a
// stale SID can never reach a newer session, and a closed SID can be told
// apart from one that was never handed out.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "session.h"

namespace pelu {

class Registry {
  public:
    // The process-wide registry. Never destroyed, so calls made by threads
    // still running during static destruction stay safe.
    static Registry &Instance();

    // Each call takes the registry lock only for the map; no session call
    // runs under it.

    // Returns the new SID, or PELU_ER_OUT_OF_MEMORY once SIDs run out.
    int Add(std::shared_ptr<Session> session);

    // The session, or null. The caller keeps it alive for the length of its
    // call, so the call runs outside the registry lock and survives a
    // concurrent Close.
    std::shared_ptr<Session> Find(int sid) const;

    // Forgets the SID and hands back its session (null if unknown).
    std::shared_ptr<Session> Remove(int sid);

    // What a call on a SID without a session reports: -22 if the SID was
    // handed out and has been closed, PELU_ER_INVALID_SID if it never was.
    int MissingCode(int sid) const;

  private:
    Registry() = default;

    // Find and MissingCode take it shared, Add and Remove exclusively.
    mutable std::shared_mutex mu_;
    std::unordered_map<int, std::shared_ptr<Session>> sessions_;  // guarded by mu_
    int next_ = 0;  // the next SID to hand out; guarded by mu_
};

}  // namespace pelu
