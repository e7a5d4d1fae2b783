// Sessions whose operations are the caller's callbacks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "session.h"

namespace pelu {

class CustomSession final : public Session {
  public:
    // Null when ops lacks Write or Read.
    static std::shared_ptr<CustomSession> Create(const PELU_SessionOps &ops, void *user);

    CustomSession(const PELU_SessionOps &ops, void *user) : ops_(ops), user_(user) {}

    // Each forwards to its callback, or to the default of a null one
    // (PELUAPIs.h), with mu_ held only to count the call in and out; after
    // Close each returns -22 (PollInterval 0).
    int Write(unsigned char ch, const char *data, int length) override;
    int Read(unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs) override;
    int Check(SessionInfo *info) override;
    int ChannelOn(unsigned char ch) override;
    int ChannelOff(unsigned char ch) override;
    int LinkQuality() override;
    unsigned int PollInterval() override;

    // Stops further calls reaching the callbacks and waits for callbacks in
    // progress on other threads to return, so the caller may free `user`
    // afterwards. Callbacks of this session further up the calling thread's
    // own stack (Close from inside a callback) are not waited for.
    void Close() override;

  private:
    // Marks one callback in progress on this thread and counts it out of
    // inFlight_ when it returns.
    class CallScope;

    // Runs callback counted in inFlight_; closedValue once Close has run.
    template <class R, class F>
    R Forward(R closedValue, F &&callback);

    const PELU_SessionOps ops_;
    void *const user_;

    // Guards inFlight_ and closed_; every forwarded call takes it on its way
    // in and out (CallScope), Close to set closed_ and wait.
    std::mutex mu_;
    std::condition_variable idle_;  // signalled as callbacks end once closed_ is set
    int inFlight_ = 0;              // callbacks in progress, on any thread
    bool closed_ = false;
};

}  // namespace pelu
