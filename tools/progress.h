// The live progress line and the closing summary of zorvcat.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ProgressLine {
  public:
    // Draws on stderr when `enabled` (a terminal, or --progress).
    explicit ProgressLine(bool enabled);
    // Redraws at most a few times a second.
    void Update(uint64_t bytes, uint64_t queuedBytes);
    // Ends the live line so that the summary starts on its own line.
    void Finish();
    double Elapsed() const;

  private:
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

std::string FormatBytes(double bytes);
