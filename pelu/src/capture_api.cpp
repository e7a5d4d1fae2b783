// The capture helper for caller-supplied sessions: a thin C face over
// CaptureFile, which the loopback link uses directly.
#include <new>

#include "PELUAPIs.h"
#include "capture_file.h"

struct PELU_Capture {
    std::unique_ptr<pelu::CaptureFile> file;
};

extern "C" {

// If the wrapper cannot be allocated, the local unique_ptr still owns the capture, so returning
// null also closes the file.
PELU_API PELU_Capture *PELU_Capture_Open(const char *path) {
    auto file = pelu::CaptureFile::Open(path);
    if (!file) {
        return nullptr;
    }
    auto *capture = new (std::nothrow) PELU_Capture;
    if (capture != nullptr) {
        capture->file = std::move(file);
    }
    return capture;
}

PELU_API int PELU_Capture_Write(PELU_Capture *capture, int direction, unsigned char ChID,
                                const char *data, int length) {
    // Both ints are checked while still signed: cast to size_t, a length of -1 would become a huge
    // count. Null data with length 0 passes and records a datagram holding only the DATA header.
    if (capture == nullptr || (direction != 0 && direction != 1) || length < 0 ||
        (data == nullptr && length > 0)) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    try {
        // Building the record allocates, and no exception may cross the C boundary.
        return capture->file->WriteChannel(static_cast<std::size_t>(direction), ChID, data,
                                           static_cast<std::size_t>(length))
                   ? 0
                   : PELU_ER_INVALID_ARGUMENT;
    } catch (...) {
        return PELU_ER_OUT_OF_MEMORY;
    }
}

PELU_API void PELU_Capture_Close(PELU_Capture *capture) {
    delete capture;
}

}  // extern "C"
