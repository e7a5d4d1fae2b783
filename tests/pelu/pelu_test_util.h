// Helpers shared by the PELU tests.
#ifndef TESTS_PELU_PELU_TEST_UTIL_H
#define TESTS_PELU_PELU_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PELUAPIs.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

namespace pelu_test {

using Clock = std::chrono::steady_clock;

inline long Millis(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

inline PELU_LoopbackConfig DefaultConfig() {
    PELU_LoopbackConfig cfg;
    PELU_Loopback_DefaultConfig(&cfg);
    return cfg;
}

// A loopback pair closed when the test ends (closing twice is harmless).
class Pair {
  public:
    explicit Pair(const PELU_LoopbackConfig &cfg = DefaultConfig()) {
        EXPECT_EQ(PELU_Loopback_Create(&cfg, &a, &b), 0);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    ~Pair() {
        PELU_Session_Close(a);
        PELU_Session_Close(b);
    }
    // Switches channel ch on at both ends.
    void On(unsigned char ch) const {
        EXPECT_EQ(PELU_Session_Channel_ON(a, ch), 0);
        EXPECT_EQ(PELU_Session_Channel_ON(b, ch), 0);
    }
    int a = -1;
    int b = -1;
};

// A datagram of `size` bytes (at least 4) that starts with seq.
inline std::vector<char> Datagram(std::uint32_t seq, std::size_t size = 64) {
    std::vector<char> d(size < 4 ? 4 : size, static_cast<char>(seq & 0x7F));
    std::memcpy(d.data(), &seq, 4);
    return d;
}

inline int WriteSeq(int sid, unsigned char ch, std::uint32_t seq, std::size_t size = 64) {
    std::vector<char> d = Datagram(seq, size);
    return PELU_Session_Write(sid, d.data(), static_cast<int>(d.size()), ch);
}

// The seq of the next datagram, or nothing when the read did not return one.
inline std::optional<std::uint32_t> ReadSeq(int sid, unsigned char ch, unsigned int timeoutMs) {
    std::vector<char> buf(65536);
    const int n = PELU_Session_Read(sid, buf.data(), static_cast<int>(buf.size()), timeoutMs, ch);
    if (n < 4) {
        return std::nullopt;
    }
    std::uint32_t seq;
    std::memcpy(&seq, buf.data(), 4);
    return seq;
}

// Reads seqs until a read waits timeoutMs without a datagram.
inline std::vector<std::uint32_t> DrainSeqs(int sid, unsigned char ch, unsigned int timeoutMs) {
    std::vector<std::uint32_t> seqs;
    while (auto seq = ReadSeq(sid, ch, timeoutMs)) {
        seqs.push_back(*seq);
    }
    return seqs;
}

inline PELU_LinkCounters Counters(int sid) {
    PELU_LinkCounters c{};
    EXPECT_EQ(PELU_Loopback_GetCounters(sid, &c), 0);
    return c;
}

#if defined(_WIN32)
using ThreadRef = DWORD;  // the thread's id
#else
using ThreadRef = std::filesystem::path;  // its /proc/self/task entry
#endif

// Calls visit(ThreadRef) for each thread of this process; false when the
// threads could not be listed.
template <class Visit>
bool ForEachThread(Visit &&visit) {
#if defined(_WIN32)
    // No /proc: a snapshot lists every thread of the system with its owner.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) visit(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
#else
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        visit(entry.path());
    }
#endif
    return true;
}

// Threads of this process. Call BaselineThreadCount first: some runtimes
// (ThreadSanitizer) add a helper thread when the first thread is created.
inline std::size_t ThreadCount() {
    std::size_t n = 0;
    EXPECT_TRUE(ForEachThread([&n](const ThreadRef &) { ++n; }));
    return n;
}

// The names of this process's threads, or nullopt where the OS or its
// version keeps none that a test can read.
inline std::optional<std::vector<std::string>> ThreadNames() {
    std::vector<std::string> names;
#if defined(_WIN32)
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    if (proc == nullptr) return std::nullopt;
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(proc));
    const bool listed = ForEachThread([&](DWORD id) {
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (thread == nullptr) return;
        PWSTR wide = nullptr;
        if (SUCCEEDED(get(thread, &wide)) && wide != nullptr) {
            std::string name;
            for (const wchar_t *c = wide; *c != 0; ++c) name += static_cast<char>(*c);
            names.push_back(name);
            LocalFree(wide);
        }
        CloseHandle(thread);
    });
#elif defined(__linux__)
    const bool listed = ForEachThread([&](const std::filesystem::path &task) {
        std::ifstream comm(task / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    });
#else
    const bool listed = false;
#endif
    if (!listed) return std::nullopt;
    return names;
}

// Whether some thread of this process is named `name`, or nullopt as above.
inline std::optional<bool> HasThreadNamed(const std::string &name) {
    const auto names = ThreadNames();
    if (!names) return std::nullopt;
    return std::find(names->begin(), names->end(), name) != names->end();
}

// Wine runs the Windows build's tests; where it differs from Windows in a way
// a test can see, that test is skipped there (and still runs on Windows).
inline bool RunningUnderWine() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

inline std::size_t BaselineThreadCount() {
    std::thread([] {}).join();
    return ThreadCount();
}

}  // namespace pelu_test

#endif
