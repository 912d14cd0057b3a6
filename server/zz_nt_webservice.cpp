#include "server/zz_nt_webservice.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_module.h"
#include "platform/zz_process.h"
#include "registry/api/dyndns.h"
#include "server/zz_access_log.h"
#include "server/zz_content_types.h"
#include "server/zz_db_pool.h"
#include "server/zz_java_vm.h"
#include "server/zz_kesto_webserver.h"
#include "server/zz_server_config.h"
#include "server/zz_session_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {
const char* const kFile = "zz_nt_webservice";
enum { kDebug = 0, kTrace = 1, kInfo = 2, kWarning = 3 };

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

// The holds that took the lock, oldest first: the calls a stop may have to
// give up on.
std::mutex g_callsLock;
CzzServiceHold* g_oldestCall = nullptr;
CzzServiceHold* g_newestCall = nullptr;

// Takes the lock alone by the deadline, or fails. Asked for again and again
// rather than waited for with a time-out: the thread checker does not see a
// timed lock taken, and holds come no more once closing is up.
bool lockAlone(std::unique_lock<std::shared_mutex>& alone, std::chrono::steady_clock::time_point until)
{
    while (!alone.try_lock()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Beyond the wait for the calls: the release of the pool and the virtual
// machine, and the process's end.
const int kStopMarginSeconds = 5;
}

// Holds of this thread that have the lock: one inside another (a Java
// reference released while a Java call holds the machine) does not take it
// again, so it cannot wait behind a stop that waits for the outer one.
thread_local int t_holds = 0;

CzzServiceHold::CzzServiceHold(std::string call) : held_(false), call_(std::move(call))
{
    if (t_holds > 0) {
        held_ = true;
        ++t_holds;
        return;
    }
    if (g_closing.load(std::memory_order_acquire))
        return;
    g_resourceLock.lock_shared();
    if (g_closing.load(std::memory_order_acquire)) {
        g_resourceLock.unlock_shared();
        return;
    }
    held_ = true;
    ++t_holds;
    since_ = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(g_callsLock);
    listed_ = true;
    prev_ = g_newestCall;
    (prev_ ? prev_->next_ : g_oldestCall) = this;
    g_newestCall = this;
}

CzzServiceHold::~CzzServiceHold()
{
    if (!held_ || --t_holds > 0)
        return;
    if (listed_) {
        std::lock_guard<std::mutex> lock(g_callsLock);
        (prev_ ? prev_->next_ : g_oldestCall) = next_;
        (next_ ? next_->prev_ : g_newestCall) = prev_;
    }
    g_resourceLock.unlock_shared();
}

std::vector<std::string> CzzServiceHold::running()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> calls;
    std::lock_guard<std::mutex> lock(g_callsLock);
    for (const CzzServiceHold* h = g_oldestCall; h; h = h->next_) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - h->since_).count();
        calls.push_back(zzFormat("%s (%lld ms)", h->call_.empty() ? "?" : h->call_.c_str(), ms));
    }
    return calls;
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
    // A server that died (a service library that crashed) comes back; a
    // configuration that cannot work never starts, and says why.
    SetRestartOnFailure(1000);
    SetStartCheck("-m check");
    // Under systemd the hint becomes EXTEND_TIMEOUT_USEC: a unit's shorter
    // TimeoutStopSec does not kill the stop before it has said what it gave up.
    SetStopWaitHint((kStopSeconds + kStopMarginSeconds) * 1000);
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
    CzzContentTypes::load();
    startListener();
    // Ready once the listener listens; the registration may take its time.
    ReportReady();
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
    g_dbPool = new CzzDbPool(connect, size, config_->pool_wait_ms());
    g_dbPoolMade.store(true, std::memory_order_release);
}

void CzzNtWebService::startJvm()
{
    if (!config_->java())
        return;
    std::string path = config_->jvm_path();
    HMODULE library = LoadLibraryA(path.c_str());
    if (!library)
        throw CzzLogException(__LINE__, kFile, 4711, zzFormat("Couldn't load JVM '%s'", path.c_str()));
    typedef jint (*CreateJavaVm)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateJavaVm>(GetProcAddress(library, "JNI_CreateJavaVM"));
    if (!create) {
        FreeLibrary(library);
        throw CzzLogException(__LINE__, kFile, 4711,
                              zzFormat("Couldn't find entry JNI_CreateJavaVM in '%s'", path.c_str()));
    }
    std::vector<std::string> texts = CzzJavaVm::options(config_->jvm_args(), config_->classpath());
    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        log_.log(kDebug, 0, __LINE__, kFile, "JVM option: %s", texts[i].c_str());
        options[i].optionString = texts[i].data();
        options[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_2;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_TRUE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jint created = create(&vm, reinterpret_cast<void**>(&env), &args);
    // A machine that failed half-way cannot be unloaded or made again.
    if (created != JNI_OK || !vm)
        throw CzzLogException(__LINE__, kFile, 4711,
                              zzFormat("Couldn't create JVM '%s' (JNI error %d)", path.c_str(), static_cast<int>(created)));
    startEnv_ = env;
    std::string failure;
    if (config_->pool_size_jdbc() > 0)
        failure = startJdbcPool(vm);
    // This thread goes on to wait for the stop; were it still a Java thread,
    // DestroyJavaVM would wait for it.
    vm->DetachCurrentThread();
    startEnv_ = nullptr;
    if (!failure.empty())
        throw CzzLogException(__LINE__, kFile, 4711, failure);
    {
        std::unique_lock<std::shared_mutex> alone(g_resourceLock);
        if (!g_closing.load()) {
            jvmLibrary_ = library;
            jvm_ = vm;
            g_jvm = vm;
            CzzSessionHandler::setJavaRelease(CzzJavaVm::releaseReference);
            return;
        }
    }
    // Stopped while starting: the stop found no machine to release.
    destroyJvm(vm, std::chrono::steady_clock::now() + std::chrono::seconds(kStopSeconds));
}

std::string CzzNtWebService::startJdbcPool(JavaVM* vm)
{
    JNIEnv* env = nullptr;
    JavaVMAttachArgs attach{JNI_VERSION_1_2, const_cast<char*>("WorkerThread"), nullptr};
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &attach) != JNI_OK)
        return "Couldn't attach JVM to current thread";
    jclass pool = env->FindClass("velmor/kesto/server/DatabasePool");
    jmethodID init =
        pool ? env->GetStaticMethodID(pool, "init", "(ILjava/lang/String;)Lvelmor/kesto/server/DatabasePool;") : nullptr;
    if (init) {
        jstring connect = CzzJavaVm::newString(env, config_->pool_connect_jdbc());
        if (connect) {
            jobject made = env->CallStaticObjectMethod(pool, init, static_cast<jint>(config_->pool_size_jdbc()), connect);
            if (made)
                env->DeleteLocalRef(made);
            env->DeleteLocalRef(connect);
        }
    }
    std::string failure = CzzJavaVm::takeException(env);
    if (pool)
        env->DeleteLocalRef(pool);
    return failure;
}

void CzzNtWebService::startSessionThread()
{
    // Never stopped or destroyed: the sweep ends with the process.
    auto* sessions = new CzzSessionThread(jvm_);
    sessions->start();
}

void CzzNtWebService::startListener()
{
    // Never stopped or destroyed: the listener ends with the process.
    auto* listener = new CzzKestoWebserver(accessLog_.get(), jvm_);
    listener_.store(listener);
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
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopSeconds);
    {
        // One stop at a time: the pool is told to stop waiting only while it is sure to exist.
        static std::mutex stopping;
        std::lock_guard<std::mutex> once(stopping);
        // Requests that hold the resources finish first; a second stop finds
        // nothing left to release. A call waiting for a connection holds them:
        // it is let go at once.
        g_closing.store(true, std::memory_order_release);
        if (CzzDbPool* pool = g_dbPool)
            pool->stopWaiting();
        std::unique_lock<std::shared_mutex> alone(g_resourceLock, std::defer_lock);
        if (!lockAlone(alone, deadline)) {
            const std::vector<std::string> calls = CzzServiceHold::running();
            // A call that ended just now leaves none to give up on.
            if (!calls.empty() || !lockAlone(alone, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
                log_.log(kWarning, 0, __LINE__, kFile,
                         "Stop: %d service calls still running after %d seconds; the process ends under them",
                         static_cast<int>(calls.size()), kStopSeconds);
                for (const std::string& call : calls)
                    log_.log(kWarning, 0, __LINE__, kFile, "Still running: %s", call.c_str());
                // Their pool and virtual machine stay: they end with the process.
                ExitProcess(0);
            }
        }
        releaseDbPool();
        releaseJvm(deadline);
        if (CzzKestoWebserver* listener = listener_.load())
            listener->stopSending();
    }
    CzzNtService::OnStop();
}

void CzzNtWebService::OnParamChange()
{
    CzzNtService::OnParamChange();
    if (!accessLog_)
        return;
    accessLog_->reopen();
    log_.log(kInfo, 0, __LINE__, kFile, "Access log reopened: %s", accessLog_->path().c_str());
}

void CzzNtWebService::releaseDbPool()
{
    delete g_dbPool;
    g_dbPool = nullptr;
}

void CzzNtWebService::releaseJvm(Deadline deadline)
{
    if (!jvmLibrary_)
        return;
    // jvm_ stays as the start left it (the start's thread reads it); requests
    // reach the machine only through g_jvm. The library stays loaded: a virtual
    // machine cannot leave a live process.
    g_jvm = nullptr;
    jvmLibrary_ = nullptr;
    destroyJvm(jvm_, deadline);
}

void CzzNtWebService::destroyJvm(JavaVM* vm, Deadline deadline)
{
    // DestroyJavaVM waits for every Java thread that is no daemon; one that a
    // service started and never ended must not hold up the stop for ever.
    struct Done
    {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([vm, done] {
        vm->DestroyJavaVM();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cond.notify_all();
    }).detach();
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->cond.wait_until(lock, std::max(deadline, started + std::chrono::seconds(1)),
                               [&] { return done->done; }))
        log_.log(kWarning, 0, __LINE__, kFile, "JVM not destroyed after %d ms: a Java thread still runs",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
    else
        log_.log(kDebug, 0, __LINE__, kFile, "JVM destroyed");
}
