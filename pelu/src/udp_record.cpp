/*
 * Seals and opens the records of the secure wire. The sender writes the header first and passes it
 * to the cipher as associated data, so header and body stand under one tag; the sealer puts a lock
 * and a fixed token around such a sender. The receiver tests the counter, opens the record, and
 * only then marks the counter as taken.
 */
#include "udp_record.h"

namespace pelu::udp {

int RecordSender::Init(const std::uint8_t key[32]) {
    next = 0;
    return crypto::AeadContext_Init(&ctx, key) == 0 ? 0 : PELU_ER_OUT_OF_MEMORY;
}

void RecordSender::Close() {
    crypto::AeadContext_Close(&ctx);
}

std::size_t RecordSender::Seal(SecureType type, std::uint8_t channel, std::uint32_t token,
                               const std::uint8_t *body, std::size_t bodySize, std::uint8_t *out) {
    const std::uint64_t counter = next;
    const std::size_t ad = EncodeRecordHeader(type, channel, token, counter, out);
    if (crypto::AeadContext_Seal(&ctx, counter, out, ad, body, bodySize, out + ad) != 0) {
        return 0;
    }
    // Advances only after a successful seal, so a failed one uses up no counter.
    ++next;
    return ad + bodySize + kTagSize;
}

int RecordSealer::Init(const std::uint8_t key[32]) {
    std::lock_guard lock(mu_);
    return sender_.Init(key);
}

std::size_t RecordSealer::SealInPlace(SecureType type, std::uint8_t channel, std::uint8_t *buffer,
                                      std::size_t bodySize) {
    std::lock_guard lock(mu_);
    // Seal writes the ciphertext at out + kRecordHeaderSize, which is where the body already lies,
    // so input and output are the same bytes.
    return sender_.Seal(type, channel, token_, buffer + kRecordHeaderSize, bodySize, buffer);
}

int RecordReceiver::Init(const std::uint8_t key[32]) {
    crypto::ReplayWindow_Reset(&window);
    highest = 0;
    any = false;
    return crypto::AeadContext_Init(&ctx, key) == 0 ? 0 : PELU_ER_OUT_OF_MEMORY;
}

void RecordReceiver::Close() {
    crypto::AeadContext_Close(&ctx);
}

OpenResult RecordReceiver::Open(const std::uint8_t *data, const SecureMessage &m,
                                std::uint8_t *plain) {
    if (!crypto::ReplayWindow_Check(&window, m.counter)) {
        // Were the window 64 wide and highest 1000, a refused 935 would be too old (999 < 1000)
        // and a refused 936 a replay.
        return any && m.counter + crypto::kReplayWindowSize < highest ? OpenResult::kTooOld
                                                                      : OpenResult::kReplay;
    }
    if (crypto::AeadContext_Open(&ctx, m.counter, data, kRecordHeaderSize, m.body, m.bodySize,
                                 plain) != 0) {
        return OpenResult::kAuthFailed;
    }
    Take(m.counter);
    return OpenResult::kOk;
}

void RecordReceiver::Take(std::uint64_t counter) {
    crypto::ReplayWindow_Accept(&window, counter);
    if (!any || counter > highest) {
        highest = counter;
    }
    any = true;
}

}  // namespace pelu::udp
