// One end of an in-process loopback pair, as a session.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "loopback_link.h"
#include "session.h"

namespace pelu {

class LoopbackEnd final : public Session {
  public:
    // Both ends of a new pair (first: writes travel aToB), or nulls when a
    // setting is invalid.
    static std::pair<std::shared_ptr<LoopbackEnd>, std::shared_ptr<LoopbackEnd>> CreatePair(
        const PELU_LoopbackConfig &cfg, std::shared_ptr<CaptureFile> capture = nullptr);

    LoopbackEnd(std::shared_ptr<LoopbackLink> link, std::size_t end)
        : link_(std::move(link)), end_(end) {}

    int Write(unsigned char ch, const char *data, int length) override {
        return link_->Write(end_, ch, data, length);
    }
    int Read(unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs) override {
        return link_->Read(end_, ch, buf, maxLength, timeoutMs);
    }
    int Check(SessionInfo *info) override { return link_->Check(end_, info); }
    int ChannelOn(unsigned char ch) override { return link_->ChannelOn(end_, ch); }
    int ChannelOff(unsigned char ch) override { return link_->ChannelOff(end_, ch); }
    int LinkQuality() override { return link_->LinkQuality(end_); }
    unsigned int PollInterval() override { return link_->PollInterval(end_); }
    void Close() override { link_->Close(end_); }

    void FailWrites(int code) { link_->FailWrites(end_, code); }
    void FailReads(int code) { link_->FailReads(end_, code); }
    void SetLinkQuality(int value) { link_->SetLinkQuality(end_, value); }
    void SetSessionMode(unsigned char mode) { link_->SetSessionMode(end_, mode); }
    void SetPollInterval(unsigned int ms) { link_->SetPollInterval(end_, ms); }
    // Returns 0, or PELU_ER_INVALID_ARGUMENT for a bad rate.
    int SetImpairment(const PELU_LinkImpairment &imp);
    PELU_LinkCounters Counters() { return link_->Counters(end_); }

  private:
    std::shared_ptr<LoopbackLink> link_;
    std::size_t end_;
};

}  // namespace pelu
