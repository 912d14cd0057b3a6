#include "server/zz_kesto_webserver.h"

#include "base/zz_exception.h"
#include "inet/zz_reply_sender.h"
#include "platform/zz_threads.h"
#include "server/zz_server_config.h"
#include "server/zz_worker_thread.h"

#include <algorithm>
#include <new>

namespace
{
const char* const kFile = "zz_kesto_webserver";

// Readers in all: one for every six processors the process may use.
int readersWanted()
{
    return std::max(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) / 6);
}

void stopThread(CzzWinThread& thread)
{
    if (thread.running()) {
        try {
            thread.stop(true, -1);
        } catch (const CzzException&) {
        }
    }
}
}

// A thread that reads requests beside the listener's own.
class CzzKestoWebserver::Reader : public CzzWinThread
{
public:
    Reader(CzzKestoWebserver& owner, int index) : owner_(owner), index_(index) {}

protected:
    void run() override
    {
        owner_.serve(index_, *this);
        clearRunning();
    }

private:
    CzzKestoWebserver& owner_;
    const int index_;
};

CzzKestoWebserver::CzzKestoWebserver(CzzAccessLog* accessLog, JavaVM* jvm)
    : CzzWinThread(), CzzHttpServer(getConfig().listen_port(), 0x7FFFFFFF, accessLog, kFromSettings,
                                                getConfig().listen_address(), readersWanted()),
      m_jvm(jvm),
      m_ended(std::make_shared<CzzWorkerEnded>()),
      m_sender(std::make_shared<CzzReplySender>(accessLog, getConfig().request_timeout() * 1000))
{
    // A reader whose thread cannot be made stays unused: an idle reader's poll
    // takes no connection from the others.
    try {
        for (int i = 1; i < readerCount(); ++i)
            m_readers.push_back(std::make_unique<Reader>(*this, i));
    } catch (const CzzException& e) {
        log_.log(3, 0, 60, kFile, "%s", e.text().c_str());
    }
}

// The workers are left alone: they may still be answering.
CzzKestoWebserver::~CzzKestoWebserver()
{
    // The threads must be gone before the listening socket they read from.
    for (auto& reader : m_readers)
        stopThread(*reader);
    stopThread(*this);
    m_sender->stop();
}

void CzzKestoWebserver::stopSending() { m_sender->stop(); }

void CzzKestoWebserver::run()
{
    for (auto& reader : m_readers) {
        try {
            reader->start();
        } catch (const CzzException&) {
            // the others read on; its connections wait for none
        }
    }
    serve(0, *this);
    clearRunning();
}

void CzzKestoWebserver::serve(int reader, const CzzWinThread& thread)
{
    while (!thread.stopRequested()) {
        try {
            handleConnection(reader);
        } catch (...) {
            log_.log(2, 0, 43, kFile, "Couldn't read request, dropped connection");
        }
    }
}

void CzzKestoWebserver::handleConnection(int reader)
{
    std::unique_ptr<CzzHttpRequest> request = receiveRequest(reader);
    if (!request)
        return;
    std::unique_ptr<CzzWorkerThread> worker;
    try {
        worker = std::make_unique<CzzWorkerThread>(accessLog_, m_jvm, std::move(request), m_ended);
        worker->setReplySender(m_sender);
    } catch (const CzzException& e) {
        refuse(std::move(request), 52, e.text());
        return;
    } catch (const std::bad_alloc&) {
        refuse(std::move(request), 55, "Out of memory");
        return;
    }
    std::string failure;
    std::unique_ptr<CzzHttpRequest> unstarted = putInList(worker, reader, failure);
    if (worker) {
        // Not in a slot (the list update failed): it lives until the process ends.
        unstarted = startOrTakeBack(*worker.release(), failure);
    }
    if (unstarted)
        refuse(std::move(unstarted), 67, failure);
}

std::unique_ptr<CzzHttpRequest> CzzKestoWebserver::startOrTakeBack(CzzWorkerThread& worker, std::string& failure)
{
    try {
        worker.start();
        return nullptr;
    } catch (const CzzException& e) {
        // It never ran: its running flag is clear, so its slot is free again.
        failure = e.text();
        return worker.takeBackRequest();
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

std::unique_ptr<CzzHttpRequest> CzzKestoWebserver::putInList(std::unique_ptr<CzzWorkerThread>& worker, int reader,
                                                             std::string& failure)
{
    try {
        bool waited = false;
        for (;;) {
            {
                // The worker a reused slot held goes once the new one runs, outside the lock.
                std::unique_ptr<CzzWorkerThread> ended;
                CzzLockGuard guard(m_slotsLock);
                log_.log(1, 0, 104, kFile, "Updateing list over active threads...");
                for (int slot = 0; slot < kSlots; ++slot) {
                    log_.log(1, 0, 109, kFile, "Checking slot %d", slot);
                    CzzWorkerThread*& held = m_slots[slot];
                    if (held && held->running())
                        continue;
                    if (!held) {
                        log_.log(1, 0, 129, kFile, "New slot %d", slot);
                        log_.log(1, 0, 131, kFile, "Adding thread %d at [%d]", static_cast<int>(worker->threadId()),
                                 slot);
                    } else {
                        log_.log(1, 0, 117, kFile, "Re-using slot %d", slot);
                        log_.log(1, 0, 118, kFile, "Removing thread %d at [%d]", static_cast<int>(held->threadId()),
                                 slot);
                        ended.reset(held);
                        held = nullptr;
                        log_.log(1, 0, 122, kFile, "Adding thread %d at [%d]", static_cast<int>(worker->threadId()),
                                 slot);
                    }
                    held = worker.release();
                    if (waited) {
                        m_full.store(false, std::memory_order_relaxed);
                        // Two workers may have ended for one wake-up: another
                        // waiting reader looks again.
                        m_ended->set();
                    }
                    // Started before the lock is left: another reader must not
                    // take a worker that has not yet run for one that has ended.
                    return startOrTakeBack(*held, failure);
                }
            }
            if (!m_full.exchange(true, std::memory_order_relaxed))
                log_.log(3, 0, 143, kFile, "Threadlist full, trying again...");
            waited = true;
            // Asleep until a worker ends (one that ended during the pass has
            // set the event already); connections that time out meanwhile
            // are still dropped when their time comes.
            m_ended->wait(msUntilTimeout(reader));
            dropTimedOut(reader);
        }
    } catch (const CzzException& e) {
        log_.log(3, 0, 149, kFile, "%s", e.text().c_str());
    } catch (...) {
        log_.log(3, 0, 153, kFile, "ERROR");
    }
    return nullptr;
}
