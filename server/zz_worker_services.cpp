// Native (".dll") and Java (".class") services.
#include "server/zz_worker_thread.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"

void CzzWorkerThread::callDllService(const std::string& script, const std::string& query)
{
    // No library can be loaded yet: answered as for a library that is missing.
    throw CzzLogException(16, "zz_library", 404, zzFormat("'%s' not found", script.c_str()));
}

void CzzWorkerThread::callJavaService(const std::string& script, const std::string& query)
{
    // No virtual machine yet: answered as for a worker without one.
    throw CzzLogException(467, "zz_worker_thread", 4711, "Couldn't attach JVM to current thread");
}
