// Fixtures over the library's global state: an initialised library with a
// small table, and a slot prepared by hand (no worker threads) on a
// recording session, so tests can drive one dispatch, walk or rate step.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZORVAPIs.h"
#include "state/library_state.h"
#include "support/fault_injection.h"
#include "support/prepared_slot.h"
#include "support/recording_session.h"
#include "support/trace_capture.h"

// Collects trace messages while a test runs.
std::vector<std::pair<int, std::string>> &Traces();
void CaptureTraces(int level, const char *message);
bool HasTrace(int level, const std::string &text);

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// A library with one slot prepared as an established channel whose workers
// are "running" (states 2) but are really the test itself.
class PreparedSlotTest : public LibraryTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Makes the slot look established in the given session mode, with the
    // rate set as the handshake would set it.
    void Establish(uint8_t mode);
    ChannelSlot &slot() { return Slot(id_); }

    RecordingSession session_;
    int id_ = -1;
    uint8_t chid_ = 5;
};
