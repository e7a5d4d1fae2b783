/*
 * Runs each introducer as a bound UDP socket with one background thread, known to callers by an
 * integer id. StartIntroducer binds, starts the thread and files the object in a process-wide
 * table; StopIntroducer takes it out and joins the thread. Only that thread feeds datagrams to the
 * IntroducerTable and sends the replies, so the table needs no lock, and an atomic flag tells it
 * to stop.
 */
#include "introducer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock_ms.h"
#include "id_table.h"
#include "introducer_table.h"
#include "thread_name.h"
#include "udp_bind.h"
#include "udp_socket.h"

namespace pelu::udp {

namespace {

// How long the thread waits for a datagram before it looks at its stop flag.
constexpr int kIntroSliceMs = 20;
// Datagrams handled per wake-up before the stop flag is looked at again.
constexpr int kIntroReadsPerWake = 256;

class Introducer {
  public:
    // socket_ must stay declared before port_: members are initialised in declaration order, and
    // the port is read from the socket after it has moved in. Keeping the number lets Port answer
    // from other threads without touching the socket.
    Introducer(Socket socket, PELU_LogFunction log, void *user)
        : socket_(std::move(socket)), port_(socket_.LocalPort()), log_(log), user_(user) {}
    ~Introducer() { Stop(); }

    int Start() {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
            return PELU_ER_OUT_OF_MEMORY;
        }
        return 0;
    }
    // Returns only after the thread has ended, which can take one wait of kIntroSliceMs plus the
    // datagram in hand. The join comes before Close because Run uses the socket without a lock.
    // After an explicit stop the destructor comes through here again and finds nothing to join.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        socket_.Close();
    }
    std::uint16_t Port() const { return port_; }

  private:
    void Log(const std::string &message) const {
        if (log_ != nullptr) {
            log_(user_, message.c_str());
        }
    }

    void Run() {
        PlatformNameThisThread("pelu-introducer");
        // One byte beyond the 96 of a REGISTER, so a longer datagram cut to fit the buffer has 97
        // bytes and fails the exact size check.
        std::vector<std::uint8_t> buffer(kRegisterSize + 1);
        while (!stop_) {
            socket_.WaitReadable(kIntroSliceMs);
            for (int n = 0; n < kIntroReadsPerWake && !stop_; ++n) {
                std::size_t size = 0;
                Address from;
                const IoStatus status = socket_.Receive(buffer.data(), buffer.size(), &size, &from);
                if (status == IoStatus::kRefused) {
                    continue;  // an earlier answer met a closed port
                }
                if (status != IoStatus::kOk) {
                    break;
                }
                const std::size_t namesBefore = table_.Names();
                const std::vector<std::uint8_t> reply =
                    table_.Handle(buffer.data(), std::min(size, buffer.size()), from, NowMs());
                if (reply.empty()) {
                    continue;
                }
                socket_.SendTo(reply.data(), reply.size(), from);
                const std::optional<IntroMessage> m = ParseIntro(reply.data(), reply.size());
                // A higher count means this REGISTER added a name.
                if (table_.Names() > namesBefore) {
                    Log("a peer at " + from.Unmapped().ToString() + " waits for its partner");
                } else if (m && m->type == IntroType::kPeer) {
                    Log("told " + from.Unmapped().ToString() + " its partner is at " +
                        m->peer.ToString());
                }
            }
        }
    }

    Socket socket_;  // the thread's; Stop closes it after the join
    const std::uint16_t port_;
    const PELU_LogFunction log_;
    void *const user_;
    std::atomic<bool> stop_{false};  // set by Stop, polled by the thread
    IntroducerTable table_;          // the thread only
    std::thread thread_;
};

IdTable<Introducer> &Introducers() {
    static auto *const table = new IdTable<Introducer>();  // never destroyed
    return *table;
}

}  // namespace

int StartIntroducer(const char *bindAddress, std::uint16_t port, PELU_LogFunction log, void *user) {
    Socket socket;
    if (const int rc = OpenBoundOn(bindAddress, port, &socket); rc != 0) {
        return rc;
    }
    std::shared_ptr<Introducer> i;
    try {
        i = std::make_shared<Introducer>(std::move(socket), log, user);
    } catch (const std::bad_alloc &) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    if (const int rc = i->Start(); rc != 0) {
        return rc;
    }
    // If the table has run out of ids it drops this last reference, and the destructor stops the
    // thread and closes the socket.
    return Introducers().Add(std::move(i));
}

int IntroducerPort(int id) {
    std::shared_ptr<Introducer> i = Introducers().Find(id);
    return i ? static_cast<int>(i->Port()) : PELU_ER_INVALID_ARGUMENT;
}

// Removing the id first means that of two concurrent calls just one gets the object and joins its
// thread.
int StopIntroducer(int id) {
    std::shared_ptr<Introducer> i = Introducers().Remove(id);
    if (!i) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    i->Stop();
    return 0;
}

}  // namespace pelu::udp
