// CzzKestoWebserver: the listener. Accepts connections on listen_port, reads
// each request on its own thread and hands it to a new CzzWorkerThread kept in
// one of 100 slots. On a machine with many processors more threads accept and
// read beside the listener's own while it is busy (one for every six usable
// processors), each with the connections it accepted; they share the one list
// of slots.
//
// Ownership: owns the listening socket (through CzzHttpServer), the reading
// threads, the reply sender (shared with the workers) and the workers in its slots; a finished worker is destroyed when its
// slot is next used. Destroying the listener ends the reading threads and the
// sender (closing the replies still sending) and leaves
// the workers of the slots running (they end with the process). The access log
// and the Java VM are borrowed.
//
// Threads: construct and start on the service's thread; run() reads with reader
// 0, each reading thread with its own. The slots are guarded by m_slotsLock,
// which is never held while waiting; each worker's running flag is read across
// threads without a lock.
#pragma once
#include "inet/zz_http_server.h"
#include "win/zz_win_thread.h"

#include "base/zz_lock.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CzzAccessLog;
class CzzHttpRequest;
class CzzReplySender;
class CzzWorkerEnded;
class CzzWorkerThread;
struct JavaVM_;
typedef JavaVM_ JavaVM;

class CzzKestoWebserver : public CzzWinThread, public CzzHttpServer
{
public:
    static constexpr int kSlots = 100;

    // Listens on listen_port with the system's largest backlog; the thread
    // stays suspended until start().
    CzzKestoWebserver(CzzAccessLog* accessLog, JavaVM* jvm);
    ~CzzKestoWebserver() override;

    // Closes the replies still being sent to slow readers, each logged with
    // its bytes; a later reply is sent by its worker. From any thread.
    void stopSending();

protected:
    void run() override;

private:
    class Reader;

    // Takes and hands out requests with one reader until the calling thread is asked to stop.
    void serve(int reader, const CzzWinThread& thread);
    void handleConnection(int reader);
    // Stores the worker in the first free slot and starts it, asleep while all
    // are busy until a worker ends (dropping the reader's connections that time
    // out meanwhile). A worker that cannot start gives back its request, to be
    // refused, with the reason in failure; worker is left set when no slot took it.
    std::unique_ptr<CzzHttpRequest> putInList(std::unique_ptr<CzzWorkerThread>& worker, int reader,
                                              std::string& failure);
    // Starts the worker; on failure its request comes back, the reason in failure.
    std::unique_ptr<CzzHttpRequest> startOrTakeBack(CzzWorkerThread& worker, std::string& failure);
    // A request no worker could be started for: logged at Error with the
    // reason and answered here with the 500 page.
    void refuse(std::unique_ptr<CzzHttpRequest> request, int line, const std::string& reason);

    CzzCriticalSection m_slotsLock;
    CzzWorkerThread* m_slots[kSlots] = {};
    // Set while the list is full: "Threadlist full" is written once for all readers.
    std::atomic<bool> m_full{false};
    JavaVM* m_jvm;
    std::shared_ptr<CzzWorkerEnded> m_ended;
    // Finishes the replies of slow readers, so the slots count requests being answered.
    std::shared_ptr<CzzReplySender> m_sender;
    std::vector<std::unique_ptr<Reader>> m_readers;
};
