#include "server/zz_health_check.h"

#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_log.h"
#include "inet/zz_http_request.h"
#include "inet/zz_http_server.h"
#include "server/zz_db.h"
#include "server/zz_db_pool.h"
#include "server/zz_java_vm.h"
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"

namespace
{
const char* const kFile = "zz_health_check";
const int kWaitMs = 1000;
const int kOk = 1;
const int kUnavailable = 8;

std::string odbcFailure(CzzDbPool* pool)
{
    if (!pool)
        return "";
    try {
        CzzDb* db = pool->getConnection(kWaitMs);
        try {
            db->check();
        } catch (const CzzException&) {
            pool->releaseConnection(db->identity());
            throw;
        }
        pool->releaseConnection(db->identity());
        return "";
    } catch (const CzzException& e) {
        return "odbcpool: " + e.text() + "\n";
    }
}

std::string jdbcFailure(JavaVM* vm)
{
    CzzServerConfig& config = getConfig();
    try {
        if (!config.java() || config.pool_size_jdbc() <= 0)
            return "";
    } catch (const CzzException& e) {
        return "jdbc pool: " + e.text() + "\n";
    }
    CzzJavaThread thread(vm, "WorkerThread", true);
    JNIEnv* env = thread.env();
    if (!env)
        return "jdbc pool: Couldn't attach JVM to current thread\n";
    jclass pool = CzzJavaVm::findClass(env, "velmor/kesto/server/DatabasePool");
    jmethodID check = pool ? CzzJavaVm::staticMethod(env, pool, "check", "(I)Ljava/lang/String;") : nullptr;
    if (!check)
        return "jdbc pool: velmor.kesto.server.DatabasePool.check(int) not found\n";
    auto answer = static_cast<jstring>(env->CallStaticObjectMethod(pool, check, static_cast<jint>(kWaitMs)));
    std::string failed = CzzJavaVm::takeException(env);
    if (answer) {
        if (failed.empty())
            failed = CzzJavaVm::text(env, answer);
        env->DeleteLocalRef(answer);
    }
    return failed.empty() ? "" : "jdbc pool: " + failed + "\n";
}
}  // namespace

bool CzzHealthCheck::asks(const CzzHttpRequest& request)
{
    // Read once, as status_url: a missing key would be read from the file for
    // every request. Never destroyed: requests are still answered while the
    // process's statics go at its end.
    static const std::string& url = *new std::string(getConfig().health_url());
    return request.asksFor(url);
}

bool CzzHealthCheck::answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request)
{
    if (!asks(*request))
        return false;
    const std::string failed = failures();
    const std::string text = failed.empty() ? std::string("ok\n") : failed;
    if (!failed.empty()) {
        CzzLog log;
        log.log(3, 0, __LINE__, kFile, "Health: %s", failed.c_str());
    }
    CzzBuffer body(static_cast<int>(text.size()));
    body.append(text.data(), static_cast<int>(text.size()));
    server.reply(std::move(request), failed.empty() ? kOk : kUnavailable, "text/plain", body, "");
    return true;
}

std::string CzzHealthCheck::failures()
{
    // While the hold lives the stop leaves the pools alone; once the stop has
    // begun the pool lends nothing, and the answer is 503.
    CzzServiceHold hold;
    return odbcFailure(hold.pool()) + jdbcFailure(hold.jvm());
}
