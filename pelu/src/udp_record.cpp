#include "udp_record.h"

#include <cstring>

namespace pelu::udp {

std::size_t SealRecord(const std::uint8_t key[32], SecureType type, std::uint8_t channel,
                       std::uint32_t token, std::uint64_t counter, const std::uint8_t *body,
                       std::size_t bodySize, std::uint8_t *out) {
    const std::size_t ad = EncodeRecordHeader(type, channel, token, counter, out);
    if (Aead_Seal(key, counter, out, ad, body, bodySize, out + ad) != 0) {
        return 0;
    }
    return ad + bodySize + kTagSize;
}

void RecordReceiver::Reset(const std::uint8_t recvKey[32]) {
    std::memcpy(key, recvKey, sizeof key);
    ReplayWindow_Reset(&window);
    highest = 0;
    any = false;
}

void RecordReceiver::Wipe() {
    Crypto_Wipe(key, sizeof key);
}

OpenResult RecordReceiver::Open(const std::uint8_t *data, const SecureMessage &m,
                                std::uint8_t *plain) {
    if (!ReplayWindow_Check(&window, m.counter)) {
        return any && m.counter + kReplayWindowSize <= highest ? OpenResult::kTooOld
                                                               : OpenResult::kReplay;
    }
    if (Aead_Open(key, m.counter, data, kRecordHeaderSize, m.body, m.bodySize, plain) != 0) {
        return OpenResult::kAuthFailed;
    }
    ReplayWindow_Accept(&window, m.counter);
    if (!any || m.counter > highest) {
        highest = m.counter;
    }
    any = true;
    return OpenResult::kOk;
}

}  // namespace pelu::udp
