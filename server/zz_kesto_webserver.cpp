#include "server/zz_kesto_webserver.h"

#include "base/zz_exception.h"
#include "platform/zz_threads.h"
#include "server/zz_server_config.h"
#include "server/zz_worker_thread.h"

#include <new>

namespace
{
const char* const kFile = "zz_kesto_webserver";
}

CzzKestoWebserver::CzzKestoWebserver(CzzAccessLog* accessLog, JavaVM* jvm)
    : CzzWinThread(), CzzHttpServer(getConfig().listen_port(), 0x7FFFFFFF, accessLog, kFromSettings,
                                                getConfig().listen_address()),
      m_jvm(jvm),
      m_ended(std::make_shared<CzzWorkerEnded>())
{
}

// The workers are left alone: they may still be answering.
CzzKestoWebserver::~CzzKestoWebserver()
{
    // The thread must be gone before the listening socket it reads from.
    if (running()) {
        try {
            stop(true, -1);
        } catch (const CzzException&) {
        }
    }
}

void CzzKestoWebserver::run()
{
    while (!stopRequested()) {
        try {
            handleConnection();
        } catch (...) {
            log_.log(2, 0, 43, kFile, "Couldn't read request, dropped connection");
        }
    }
    clearRunning();
}

void CzzKestoWebserver::handleConnection()
{
    std::unique_ptr<CzzHttpRequest> request = receiveRequest();
    if (!request)
        return;
    std::unique_ptr<CzzWorkerThread> worker;
    try {
        worker = std::make_unique<CzzWorkerThread>(accessLog_, m_jvm, std::move(request), m_ended);
    } catch (const CzzException& e) {
        refuse(std::move(request), 52, e.text());
        return;
    } catch (const std::bad_alloc&) {
        refuse(std::move(request), 55, "Out of memory");
        return;
    }
    CzzWorkerThread* started = worker.get();
    putInList(worker);
    // Not in a slot (the list update failed): it lives until the process ends.
    if (worker)
        worker.release();
    try {
        started->start();
    } catch (const CzzException& e) {
        // It never ran: its running flag is clear, so the slot is free again.
        refuse(started->takeBackRequest(), 67, e.text());
    }
}

void CzzKestoWebserver::refuse(std::unique_ptr<CzzHttpRequest> request, int line, const std::string& reason)
{
    log_.log(4, 0, line, kFile, "Couldn't start a worker: %s", reason.c_str());
    try {
        replyErrorPage(std::move(request), 6, reason);
    } catch (...) {
        // the reply operations do not fail; the page could not even be made
    }
}

void CzzKestoWebserver::putInList(std::unique_ptr<CzzWorkerThread>& worker)
{
    try {
        bool full = false;
        for (;;) {
            log_.log(1, 0, 104, kFile, "Updateing list over active threads...");
            for (int slot = 0; slot < kSlots; ++slot) {
                log_.log(1, 0, 109, kFile, "Checking slot %d", slot);
                CzzWorkerThread*& held = m_slots[slot];
                if (!held) {
                    log_.log(1, 0, 129, kFile, "New slot %d", slot);
                    log_.log(1, 0, 131, kFile, "Adding thread %d at [%d]", static_cast<int>(worker->threadId()), slot);
                    held = worker.release();
                    return;
                }
                if (held->running())
                    continue;
                log_.log(1, 0, 117, kFile, "Re-using slot %d", slot);
                log_.log(1, 0, 118, kFile, "Removing thread %d at [%d]", static_cast<int>(held->threadId()), slot);
                delete held;
                held = nullptr;
                log_.log(1, 0, 122, kFile, "Adding thread %d at [%d]", static_cast<int>(worker->threadId()), slot);
                held = worker.release();
                return;
            }
            if (!full)
                log_.log(3, 0, 143, kFile, "Threadlist full, trying again...");
            full = true;
            // Asleep until a worker ends (one that ended during the pass has
            // set the event already); connections that time out meanwhile
            // are still dropped when their time comes.
            m_ended->wait(msUntilTimeout());
            dropTimedOut();
        }
    } catch (const CzzException& e) {
        log_.log(3, 0, 149, kFile, "%s", e.text().c_str());
    } catch (...) {
        log_.log(3, 0, 153, kFile, "ERROR");
    }
}
