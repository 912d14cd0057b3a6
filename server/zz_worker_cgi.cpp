// CGI programs (the program route of the dispatch).
#include "server/zz_worker_thread.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "inet/zz_http_request.h"

void CzzWorkerThread::runCgi(const std::string& script, const std::string& query)
{
    // Until programs are started, every program is answered as a missing one.
    throw CzzLogException(186, "zz_worker_thread", 404, zzFormat("'%s' not found", m_request->url().c_str()));
}
