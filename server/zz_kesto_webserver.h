// CzzKestoWebserver: the listener. Accepts connections on listen_port, reads
// each request whole and answers it on the thread that read it, through a new
// CzzWorkerThread kept in one of 100 slots.
//
// Leader and followers: the threads form crews, one per reader of the
// CzzHttpServer base (one for every usable processor). In each crew one
// thread, the leader, accepts and reads; once a request it read holds a slot,
// it hands the leading on and answers the request itself. Leading passes to
// the first of the crew's threads that comes for it: one that has just
// answered, or an idle one woken (or a new one made) at the hand-over; none
// is woken while the crew holds no connection and another crew leads, since
// new connections then go to that one. No request waits for another thread to
// be woken, and an idle crew waits in the system without polling. While every slot is busy the leader keeps its
// request and the leading, so its crew accepts nothing more.
//
// Ownership: owns the listening socket (through CzzHttpServer), the crews and
// their threads, the reply sender (shared with the workers) and the workers in
// its slots; a finished worker is destroyed when its slot is next used.
// Destroying the listener ends every thread of the crews, answering or not,
// and the sender (closing the replies still sending). The access log and the
// Java VM are borrowed.
//
// Threads: construct and start on the service's thread; run() is crew 0's
// first thread. A reader is used by its crew's leader alone; the crew's lock
// passes it from one leader to the next. The slots are guarded by
// m_slotsLock, which is never held while waiting; each worker's running flag
// is read across threads without a lock.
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
    class Crew;
    class Member;

    // Leads in crew and answers what it reads, or waits to lead, until the
    // calling thread is asked to stop. woken: the thread was summoned by a hand-over.
    void serve(Crew& crew, const CzzWinThread& thread, HANDLE wake, bool woken);
    // As the crew's leader: reads one request and, once it holds a slot,
    // hands the leading on (leading false) and answers it.
    void handleConnection(Crew& crew, bool& leading);
    // Stores the worker in the first free slot and starts it, asleep while all
    // are busy until a worker ends (dropping the reader's connections that time
    // out meanwhile); the started worker, or nullptr with worker left set when
    // the list update failed.
    CzzWorkerThread* putInList(std::unique_ptr<CzzWorkerThread>& worker, int reader);
    // A request no worker could be made for: logged at Error with the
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
    std::vector<std::unique_ptr<Crew>> m_crews;
    // Crews led, or with a thread summoned to lead: never brought below one by
    // a hand-over, so some crew always takes new connections.
    std::atomic<int> m_leading{0};
};
