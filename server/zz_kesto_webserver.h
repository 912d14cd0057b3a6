// CzzKestoWebserver: the listener. Accepts connections on listen_port, reads
// each request on its own thread and hands it to a new CzzWorkerThread kept in
// one of 100 slots.
//
// Ownership: owns the listening socket (through CzzHttpServer) and the workers
// in its slots; a finished worker is destroyed when its slot is next used.
// Destroying the listener leaves the workers of the slots running (they end
// with the process). The access log and the Java VM are borrowed.
//
// Threads: construct and start on the service's thread; run() and the slots
// belong to the listener's thread alone. Each worker's running flag is the
// only thing read across threads, without a lock.
#pragma once
#include "inet/zz_http_server.h"
#include "win/zz_win_thread.h"

#include <memory>
#include <string>

class CzzAccessLog;
class CzzHttpRequest;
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

protected:
    void run() override;

private:
    void handleConnection();
    // Stores the worker in the first free slot, asleep while all are busy
    // until a worker ends.
    void putInList(std::unique_ptr<CzzWorkerThread>& worker);
    // A request no worker could be started for: logged at Error with the
    // reason and answered here with the 500 page.
    void refuse(std::unique_ptr<CzzHttpRequest> request, int line, const std::string& reason);

    CzzWorkerThread* m_slots[kSlots] = {};
    JavaVM* m_jvm;
    std::shared_ptr<CzzWorkerEnded> m_ended;
};
