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

// Crews, and so readers, in all: one for every processor the process may use.
// An idle leader costs nothing, and a connection wakes only one of them.
int readersWanted()
{
    return std::max(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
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

// The threads that take turns at one reader. Each waits for its turn on an
// auto-reset event of its own; the idle ones are woken last in, first out,
// since the thread that went idle last has the warmest cache.
class CzzKestoWebserver::Crew
{
public:
    Crew(CzzKestoWebserver& owner, int reader) : reader(reader), owner_(owner) {}

    // No thread is summoned or made from now on.
    void stop();
    // After stop(): ends the member threads, wherever they are (one that is
    // ended holding the crew's lock keeps it).
    void endThreads();

    // True once the calling thread leads; until then it waits on wake (false:
    // the thread was asked to stop meanwhile). woken: it was summoned.
    bool lead(HANDLE wake, const CzzWinThread& thread, bool woken);
    // The leader gives the leading up to answer a request: unless a summoned
    // thread is on its way already, an idle one is woken, or a new one made.
    // None is when the reader holds no connection and another crew leads: new
    // connections go to that one, and this crew's next leader is the first of
    // its threads back from answering. quick: the request is answered at once,
    // so the connections still arriving may wait for it too.
    void handOff(bool quick = false);

    const int reader;

private:
    CzzKestoWebserver& owner_;
    CzzCriticalSection lock_;
    bool led_ = false;
    // A woken or new thread has not yet come for the leading: a hand-over
    // meanwhile wakes no other, as this one leads when nobody else does.
    bool summoned_ = false;
    bool stopping_ = false;
    // Counts this crew in the owner's m_leading (led or summoned) when the
    // state has changed from before.
    void count(bool before);
    // Under the lock: wakes an idle thread, or makes one, to lead.
    void summon();
    std::vector<HANDLE> idle_;
    std::vector<std::unique_ptr<Member>> members_;
    // "Couldn't spawn new thread" is written once, not at every hand-over.
    bool spawnFailed_ = false;
};

// A thread of a crew beyond the listener's own.
class CzzKestoWebserver::Member : public CzzWinThread
{
public:
    Member(CzzKestoWebserver& owner, Crew& crew)
        : owner_(owner), crew_(crew), wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr))
    {
        if (!wake_)
            throw CzzWinException(__LINE__, kFile, "Couldn't create event");
    }
    // Only once the thread has ended: it waits on the event.
    ~Member() override { CloseHandle(wake_); }

protected:
    void run() override
    {
        owner_.serve(crew_, *this, wake_, true);
        clearRunning();
    }

private:
    CzzKestoWebserver& owner_;
    Crew& crew_;
    HANDLE wake_;
};

void CzzKestoWebserver::Crew::stop()
{
    CzzLockGuard guard(lock_);
    stopping_ = true;
}

void CzzKestoWebserver::Crew::endThreads()
{
    for (auto& member : members_)
        stopThread(*member);
}

void CzzKestoWebserver::Crew::count(bool before)
{
    const bool now = led_ || summoned_;
    if (now != before)
        owner_.m_leading.fetch_add(now ? 1 : -1, std::memory_order_relaxed);
}

bool CzzKestoWebserver::Crew::lead(HANDLE wake, const CzzWinThread& thread, bool woken)
{
    for (;;) {
        {
            CzzLockGuard guard(lock_);
            const bool before = led_ || summoned_;
            if (woken)
                summoned_ = false;
            if (thread.stopRequested() || stopping_) {
                count(before);
                return false;
            }
            const bool leads = !led_;
            led_ = true;
            count(before);
            if (leads)
                return true;
            idle_.push_back(wake);
        }
        WaitForSingleObject(wake, INFINITE);
        woken = true;
    }
}

void CzzKestoWebserver::Crew::handOff(bool quick)
{
    CzzLockGuard guard(lock_);
    const bool before = led_ || summoned_;
    led_ = false;
    if (summoned_ || stopping_) {
        count(before);
        return;
    }
    if (before && (owner_.readerHoldsNothing(reader) || (quick && owner_.readerHoldsNothing(reader, true)))) {
        // Unless this is the last crew that leads.
        int leading = owner_.m_leading.load(std::memory_order_relaxed);
        while (leading > 1) {
            if (owner_.m_leading.compare_exchange_weak(leading, leading - 1, std::memory_order_relaxed))
                return;
        }
    }
    summon();
    count(before);
}

void CzzKestoWebserver::Crew::summon()
{
    if (!idle_.empty()) {
        summoned_ = true;
        SetEvent(idle_.back());
        idle_.pop_back();
        return;
    }
    try {
        members_.push_back(std::make_unique<Member>(owner_, *this));
        try {
            members_.back()->start();
        } catch (...) {
            members_.pop_back();
            throw;
        }
        summoned_ = true;
        spawnFailed_ = false;
    } catch (const CzzException& e) {
        // Nobody reads for this crew until its threads come back from answering.
        if (!spawnFailed_)
            owner_.log_.log(4, 0, __LINE__, kFile, "%s", e.text().c_str());
        spawnFailed_ = true;
    } catch (const std::bad_alloc&) {
        spawnFailed_ = true;
    }
}

CzzKestoWebserver::CzzKestoWebserver(CzzAccessLog* accessLog, JavaVM* jvm)
    : CzzWinThread(), CzzHttpServer(getConfig().listen_port(), 0x7FFFFFFF, accessLog, kFromSettings,
                                                getConfig().listen_address(), readersWanted()),
      m_jvm(jvm),
      m_ended(std::make_shared<CzzWorkerEnded>()),
      m_sender(std::make_shared<CzzReplySender>(accessLog, getConfig().request_timeout() * 1000))
{
    for (int i = 0; i < readerCount(); ++i)
        m_crews.push_back(std::make_unique<Crew>(*this, i));
}

// The workers' objects are left alone; the threads that run them end.
CzzKestoWebserver::~CzzKestoWebserver()
{
    // The threads must be gone before the crews and the listening socket they use.
    for (auto& crew : m_crews)
        crew->stop();
    for (auto& crew : m_crews)
        crew->endThreads();
    stopThread(*this);
    m_crews.clear();
    m_sender->stop();
}

void CzzKestoWebserver::stopSending() { m_sender->stop(); }

void CzzKestoWebserver::run()
{
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake) {
        log_.log(4, 0, __LINE__, kFile, "Couldn't create event");
        clearRunning();
        return;
    }
    // The other crews begin with a thread of their own each.
    for (size_t i = 1; i < m_crews.size(); ++i)
        m_crews[i]->handOff();
    serve(*m_crews[0], *this, wake, false);
    CloseHandle(wake);
    clearRunning();
}

void CzzKestoWebserver::serve(Crew& crew, const CzzWinThread& thread, HANDLE wake, bool woken)
{
    while (crew.lead(wake, thread, woken)) {
        woken = false;
        bool leading = true;
        while (leading && !thread.stopRequested()) {
            try {
                handleConnection(crew, leading);
            } catch (...) {
                log_.log(2, 0, 43, kFile, "Couldn't read request, dropped connection");
            }
        }
        if (leading)
            crew.handOff();
    }
}

void CzzKestoWebserver::handleConnection(Crew& crew, bool& leading)
{
    std::unique_ptr<CzzHttpRequest> request = receiveRequest(crew.reader);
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
    CzzWorkerThread* started = putInList(worker, crew.reader);
    // Nothing from here on throws: a started worker must run.
    CzzWorkerThread* answering = started ? started : worker.get();
    // A quick answer wakes another thread to lead only when requests are
    // complete already or no other crew leads (new connections must always
    // find a reader); otherwise the crew's connections wait for it.
    leading = false;
    crew.handOff(answering->quick());
    if (started) {
        // Its slot may be reused (and the object destroyed) once the body has
        // ended: nothing here touches it afterwards.
        started->runHere();
    } else {
        // Not in a slot (the list update failed): answered all the same.
        worker->start();
        worker->runHere();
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

CzzWorkerThread* CzzKestoWebserver::putInList(std::unique_ptr<CzzWorkerThread>& worker, int reader)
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
                    // Started before the lock is left: another thread must not
                    // take a worker that has not yet run for one that has ended.
                    held->start();
                    return held;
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
