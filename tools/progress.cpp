/*
 * Rewrites one stderr line in place with a carriage return, showing bytes, the average rate since
 * construction and the queue. Finish only ends that line; Elapsed keeps running afterwards.
 */
#include "progress.h"

#include <cstdio>

std::string FormatBytes(double bytes) {
    const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // Steps are decimal: 1234567 becomes 1234.567, then 1.234567, printed as "1.2 MB"; TB is the
    // last unit, so larger values just grow.
    while (bytes >= 1000.0 && unit < 4) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

ProgressLine::ProgressLine(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), lastDraw_(start_) {}

double ProgressLine::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressLine::Update(uint64_t bytes, uint64_t queuedBytes) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // lastDraw_ starts equal to start_, so a transfer shorter than 200 ms draws nothing.
    if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDraw_ = now;
    const double elapsed = Elapsed();
    const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0.0;
    std::fprintf(stderr, "\r%10s  %10s/s  queued %10s  %6.1f s ",
                 FormatBytes(static_cast<double>(bytes)).c_str(), FormatBytes(rate).c_str(),
                 FormatBytes(static_cast<double>(queuedBytes)).c_str(), elapsed);
    std::fflush(stderr);
}

void ProgressLine::Finish() {
    if (enabled_) std::fputs("\n", stderr);
}
