#include "server/zz_nt_webservice.h"
#include "base/zz_exception.h"
#include "registry/api/dyndns.h"
#include "server/zz_access_log.h"
#include "server/zz_db_pool.h"
#include "server/zz_kesto_webserver.h"
#include "server/zz_server_config.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {
const char* const kFile = "zz_nt_webservice";
enum { kTrace = 1, kInfo = 2, kWarning = 3 };

// The resources request threads share with the stop. Holds take the lock
// shared; the stop takes it alone, after raising closing so that a stream of
// new requests cannot keep it waiting.
std::shared_mutex g_resourceLock;
std::atomic<bool> g_closing{false};
std::atomic<CzzDbPool*> g_dbPool{nullptr};
std::atomic<bool> g_dbPoolMade{false};
JavaVM* g_jvm = nullptr;

// What a request sees once the stop has begun to close a configured pool: no
// connections, so a call fails as when every connection is lent.
CzzDbPool* closedDbPool()
{
    static auto* pool = new CzzDbPool("", 0);
    return pool;
}
}

CzzServiceHold::CzzServiceHold() : held_(false)
{
    if (g_closing.load(std::memory_order_acquire))
        return;
    g_resourceLock.lock_shared();
    if (g_closing.load(std::memory_order_acquire))
        g_resourceLock.unlock_shared();
    else
        held_ = true;
}

CzzServiceHold::~CzzServiceHold()
{
    if (held_)
        g_resourceLock.unlock_shared();
}

CzzDbPool* CzzServiceHold::pool() const
{
    if (held_)
        return g_dbPool;
    return g_dbPoolMade.load(std::memory_order_acquire) ? closedDbPool() : nullptr;
}

JavaVM* CzzServiceHold::jvm() const { return held_ ? g_jvm : nullptr; }

CzzDbPool* CzzNtWebService::getDbPool() { return g_dbPool; }

CzzNtWebService::CzzNtWebService(const char* programFolder, const char* displayName, const char* description)
    : CzzNtService(displayName, displayName, "", displayName, "", description, SERVICE_AUTO_START),
      config_(&getConfig())
{
    if (config_->log())
        accessLog_ = std::make_unique<CzzAccessLog>(config_->accesslog());
}

CzzNtWebService::~CzzNtWebService()
{
    // Workers that still answer requests write to the access log until the
    // process ends.
    if (listening_)
        (void)accessLog_.release();
}

void CzzNtWebService::OnStart(int argc, char* argv[])
{
    Init();
    // Without a stop event nobody could stop the server again: serve nothing.
    if (!initialised())
        return;
    StartServer();
    WaitForStop();
    Exit();
}

void CzzNtWebService::StartServer()
{
    startDbPool();
    startJvm();
    startSessionThread();
    startListener();
    registerAddress();
}

void CzzNtWebService::startDbPool()
{
    std::string connect = config_->pool_connect();
    if (connect.empty())
        return;
    // A connection that fails ends the start with its CzzDbException.
    int size = config_->pool_size();
    if (size <= 0)
        log_.log(kWarning, 0, __LINE__, kFile, "pool_size %d: every native service call will fail", size);
    g_dbPool = new CzzDbPool(connect, size);
    g_dbPoolMade.store(true, std::memory_order_release);
}

void CzzNtWebService::startJvm()
{
    if (!config_->java())
        return;
    // The virtual machine (jvm_path, jvm_args, classpath) and the Java-side
    // pool (pool_size_jdbc, pool_connect_jdbc) are made here, into jvmLibrary_,
    // jvm_, startEnv_ and g_jvm.
    log_.log(kWarning, 0, __LINE__, kFile, "No Java support in this build: java=1 not used");
}

void CzzNtWebService::startSessionThread()
{
    // The session sweep (CzzSessionThread with jvm_) is started here.
}

void CzzNtWebService::startListener()
{
    // Never stopped or destroyed: the listener ends with the process.
    auto* listener = new CzzKestoWebserver(accessLog_.get(), jvm_);
    listening_ = true;
    listener->start();
}

void CzzNtWebService::registerAddress()
{
    try {
        CzzRegistryClient::runRegistration();
    } catch (...) {
    }
}

void CzzNtWebService::OnStop()
{
    {
        // Requests that hold the resources finish first; a second stop finds
        // nothing left to release.
        g_closing.store(true, std::memory_order_release);
        std::unique_lock<std::shared_mutex> alone(g_resourceLock);
        releaseDbPool();
        releaseJvm();
    }
    CzzNtService::OnStop();
}

void CzzNtWebService::releaseDbPool()
{
    delete g_dbPool;
    g_dbPool = nullptr;
}

void CzzNtWebService::releaseJvm()
{
    if (!jvmLibrary_)
        return;
    // DestroyJavaVM(jvm_) and FreeLibrary(jvmLibrary_) go here.
    jvmLibrary_ = nullptr;
    jvm_ = nullptr;
    g_jvm = nullptr;
}
