/*
 * Sets up and tears down the library's global state around each test, with traces going to one
 * shared list. The sink appends to that list under gTraceMutex, and HasTrace searches it under the
 * same lock for an exact match. PreparedSlotTest adds one hand-made slot, released before the
 * library is de-initialised.
 */
#include "support/library_fixture.h"

#include <mutex>

#include "support/fault_injection.h"
#include "support/prepared_slot.h"

namespace {
std::mutex gTraceMutex;
}

std::vector<std::pair<int, std::string>> &Traces() {
    static std::vector<std::pair<int, std::string>> traces;
    return traces;
}

void CaptureTraces(int level, const char *message) {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    Traces().emplace_back(level, message);
}

bool HasTrace(int level, const std::string &text) {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    for (const auto &t : Traces()) {
        if (t.first == level && t.second == text) return true;
    }
    return false;
}

void LibraryTest::SetUp() {
    {
        // The lock must end before ZORV_Initialize, since a trace sent from there would lock
        // gTraceMutex again through CaptureTraces.
        std::lock_guard<std::mutex> lock(gTraceMutex);
        Traces().clear();
    }
    TraceSetSink(CaptureTraces);
    ZORV_Set_Max_Channel_Number(8);
    ASSERT_EQ(ZORV_Initialize(), 8);
}

void LibraryTest::TearDown() {
    MemoryFailAfter(0, 0);
    ThreadStartFailAfter(0, 0);
    ZORV_DeInitialize();
    TraceSetSink(nullptr);
    ZORV_Set_Max_Channel_Number(ZORV_DEFAULT_CHANNELS);
}

void PreparedSlotTest::SetUp() {
    LibraryTest::SetUp();
    ASSERT_GE(session_.sid(), 0);
    id_ = PrepareSlot(session_.sid(), chid_);
    ASSERT_GE(id_, 0);
}

void PreparedSlotTest::TearDown() {
    // No real workers exist: free the slot directly so DeInitialize has
    // nothing to stop.
    if (id_ >= 0 && Slot(id_).bInUse != 0) SlotRelease(id_);
    LibraryTest::TearDown();
}

void PreparedSlotTest::Establish(uint8_t mode) {
    // The mode goes in first because EstablishSlot sets the rate from it.
    session_.SetSessionMode(mode);
    EstablishSlot(id_);
}
