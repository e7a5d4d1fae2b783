/*
 * Creates two session ends sharing one LoopbackLink, and validates impairments before the link,
 * which does not check them, sees them.
 */
#include "loopback.h"

namespace pelu {

std::pair<std::shared_ptr<LoopbackEnd>, std::shared_ptr<LoopbackEnd>> LoopbackEnd::CreatePair(
    const PELU_LoopbackConfig &cfg, std::shared_ptr<CaptureFile> capture) {
    if (!IsValidImpairment(cfg.aToB) || !IsValidImpairment(cfg.bToA)) {
        return {};
    }
    auto link = std::make_shared<LoopbackLink>(cfg, std::move(capture));
    // The index selects the direction an end writes: 0 uses aToB, 1 uses bToA.
    return {std::make_shared<LoopbackEnd>(link, 0), std::make_shared<LoopbackEnd>(link, 1)};
}

int LoopbackEnd::SetImpairment(const PELU_LinkImpairment &imp) {
    if (!IsValidImpairment(imp)) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    link_->SetImpairment(end_, imp);
    return 0;
}

}  // namespace pelu
