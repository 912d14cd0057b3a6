// Java (".class") services: a method of a class in the hosted virtual machine.
#include "server/zz_worker_thread.h"

#include "base/zz_memory_budget.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "inet/zz_http_request.h"
#include "server/zz_java_vm.h"
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"
#include "server/zz_service_sdk.h"
#include "server/zz_session_cookie.h"
#include "server/zz_session_handler.h"

#include <cstring>
#include <jni.h>
#include <memory>

namespace
{
// Answers a request whose script names a Java class by running one method of that class through
// JNI and sending the text it returns. callJavaService prepares the variables, cookie and session,
// lets invokeJava make the call, and replies once session, thread and hold are gone. Inside
// invokeJava a failure is a thrown CzzException, which its handler turns into a result code and an
// error text. The transaction flag there decides whether that handler must still roll back. Commit
// and rollback share one path, which also frees the Java connection.
const char* const kFile = "zz_worker_thread";
const int kErrorSize = 1024;
// Session kind handed to CzzSessionUse; native calls pass 0. A record's kind tells whether its
// userData is a Java global reference, so each side can leave the other's data alone.
const int kJavaSession = 1;

const char* const kServiceSignature = "(Lvelmor/kesto/Session;Ljava/util/Properties;)Lvelmor/kesto/ServiceReply;";
// Two ints, three strings, three ints. CallStaticObjectMethod takes its arguments as varargs,
// which the compiler does not check against this text, so both must change together.
const char* const kGetSessionSignature =
    "(IILjava/lang/String;Ljava/lang/String;Ljava/lang/String;III)Lvelmor/kesto/Session;";

// Code 4711 is what invokeJava's handler returns as the result, so a failure raised here reaches
// callJavaService as a non-zero result with its text.
[[noreturn]] void fail(int line, const std::string& text) { throw CzzLogException(line, kFile, 4711, text); }

// The class for FindClass: every ".class" removed, then every "." a "/".
std::string className(const std::string& script)
{
    std::string name = script;
    // The suffix must go before the dots are replaced, or it would no longer match:
    // "a.b.Foo.class" becomes "a.b.Foo", then "a/b/Foo". Each search starts again at the front, so
    // a ".class" formed by an erasure is removed too.
    for (size_t at; (at = name.find(".class")) != std::string::npos;)
        name.erase(at, 6);
    for (char& c : name)
        if (c == '.')
            c = '/';
    return name;
}

jclass requireClass(JNIEnv* env, const char* name)
{
    jclass found = CzzJavaVm::findClass(env, name);
    if (!found)
        fail(__LINE__, zzFormat("Class %s not found", name));
    return found;
}

// The signature must match exactly, return type included, as JNI looks a method up by name and
// signature together.
jmethodID requireMethod(JNIEnv* env, jclass owner, const char* name, const char* signature, bool isStatic = false)
{
    jmethodID id = isStatic ? CzzJavaVm::staticMethod(env, owner, name, signature)
                            : CzzJavaVm::method(env, owner, name, signature);
    if (!id)
        fail(__LINE__, zzFormat("Method %s%s not found", name, signature));
    return id;
}

// A Java exception left by the last call fails the call with its text.
void checkException(JNIEnv* env, int line)
{
    // Taking the exception also matters for what follows: JNI permits hardly any calls while one
    // is pending.
    std::string thrown = CzzJavaVm::takeException(env);
    if (!thrown.empty())
        fail(line, thrown);
}

}  // namespace

void CzzWorkerThread::callJavaService(const std::string& script, const std::string& query)
{
    try {
        m_peerAddress = m_request->peerAddress();
        std::string entry;
        CzzMemoryClaim callMemory;
        const std::map<std::string, std::string> variables = serviceVariables(script, query, entry, callMemory);

        std::string output;
        bool hasOutput = false;
        std::unique_ptr<CzzSessionCookie> cookie;
        bool newCookie = false;
        {
            // While the hold lives the stop leaves the machine alone; the thread
            // is detached again before the hold goes.
            CzzServiceHold hold(script + "!" + entry);
            CzzJavaThread thread(hold.jvm(), "WorkerThread", true);
            JNIEnv* env = thread.env();
            if (!env)
                throw CzzLogException(467, kFile, 4711, "Couldn't attach JVM to current thread");

            const std::string asked = askedSessionId();
            if (logoutCheck(asked))
                return;

            const int level = getConfig().admin(m_userName);
            std::optional<CzzSessionUse> use;
            newCookie = requestSession(use, cookie, asked, nullptr, level, kJavaSession);
            CzzSessionUse& session = *use;
            const bool jdbc = getConfig().pool_size_jdbc() > 0;
            char errorText[kErrorSize] = {};
            const int result =
                invokeJava(env, session, script, entry, variables, output, hasOutput, errorText, kErrorSize, jdbc);
            if (result != 0 && !hasOutput)
                throw CzzLogException(500, kFile, 500,
                                      zzFormat("'%s' reported error %d) %s", script.c_str(), result, errorText));
            if (result == 0 && !hasOutput)
                throw CzzLogException(504, kFile, 500, zzFormat("'%s' gave no answer", script.c_str()));
        }
        // Sent with the machine and the session let go: a slow client holds
        // up neither the stop nor the session's sweep.
        CzzMemoryClaim held;
        holdServiceOutput(held, script, static_cast<int64_t>(output.size()));
        replyFromOutput(output.data(), static_cast<int>(output.size()), newCookie ? cookie->toHeader() : std::string(),
                        566);
    } catch (const CzzException&) {
        throw;
    } catch (...) {
        throw CzzLogException(603, kFile, 500, "Undefined error");
    }
}

// Returns the service's own code, or a failure's code with its text in errorText. Output is set
// only when the reply carried a text. Exceptions other than CzzException pass through to the
// caller, with the local frame still popped.
int CzzWorkerThread::invokeJava(JNIEnv* env, CzzSessionUse& session, const std::string& script,
                                const std::string& entry, const std::map<std::string, std::string>& variables,
                                std::string& output, bool& hasOutput, char* errorText, int errorSize, bool jdbc)
{
    // Both live outside the try block because the handler needs them to roll back.
    jobject javaSession = nullptr;
    bool transactionOpen = false;
    // The references of the call go with its frame, on every way out, so a
    // thread that stays attached does not collect them.
    if (env->PushLocalFrame(32) != 0) {
        // No frame was pushed here, so this return must stay ahead of the guard that pops one.
        std::string thrown = CzzJavaVm::takeException(env);
        std::strncpy(errorText, thrown.c_str(), static_cast<size_t>(errorSize) - 1);
        return 4711;
    }
    // Declared before the try block, so the frame outlives the handler: javaSession is a local
    // reference and must still be valid for the rollback there.
    struct PopFrame
    {
        JNIEnv* env;
        ~PopFrame() { env->PopLocalFrame(nullptr); }
    } popFrame{env};
    try {
        // Failures below leave no exception pending: findClass and method
        // clear theirs, and every call that can throw is checked.
        jclass service = CzzJavaVm::findClass(env, className(script));
        if (!service)
            fail(249, zzFormat("Class %s not found", script.c_str()));
        jmethodID constructor = CzzJavaVm::method(env, service, "<init>", "()V");
        if (!constructor)
            fail(254, zzFormat("Class %s doesn't define a default constructor", script.c_str()));
        // The method name comes from the request, but the fixed signature limits it to methods
        // that take a session and properties and return a ServiceReply.
        jmethodID serviceMethod = CzzJavaVm::method(env, service, entry, kServiceSignature);
        if (!serviceMethod)
            fail(259, zzFormat("Class %s doesn't implement the velmor.kesto.Service interface method: "
                               "velmor.kesto.ServiceReply %s(velmor.kesto.Session, java.util.Properties) throws "
                               "Exception",
                               script.c_str(), entry.c_str()));
        jobject instance = env->NewObject(service, constructor);
        checkException(env, __LINE__);

        jclass factory = CzzJavaVm::findClass(env, "velmor/kesto/jni/SessionFactory");
        if (!factory)
            fail(267, "Class velmor.kesto.jni.SessionFactory not found");
        jmethodID getSession = requireMethod(env, factory, "getSession", kGetSessionSignature, true);
        const CzzSessionRecord& view = *session.record();
        jstring id = CzzJavaVm::newString(env, view.id);
        jstring user = CzzJavaVm::newString(env, view.user);
        jstring address = CzzJavaVm::newString(env, view.address);
        checkException(env, __LINE__);
        javaSession = env->CallStaticObjectMethod(factory, getSession, 0, static_cast<jint>(view.lastAccess), id, user,
                                                  address, static_cast<jint>(view.level),
                                                  static_cast<jint>(view.sessionCount), jdbc ? 1 : 0);
        checkException(env, __LINE__);
        if (!javaSession)
            fail(__LINE__, "velmor.kesto.jni.SessionFactory.getSession gave no session");

        jclass propertiesClass = requireClass(env, "java/util/Properties");
        jobject properties = env->NewObject(propertiesClass, requireMethod(env, propertiesClass, "<init>", "()V"));
        checkException(env, __LINE__);
        jmethodID setProperty = requireMethod(env, propertiesClass, "setProperty",
                                              "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;");
        for (const auto& [name, value] : variables) {
            // Released at once: a request may carry thousands of variables.
            jstring jname = CzzJavaVm::newString(env, name);
            // The value is converted only if the name was, so setProperty never sees a null, which
            // Properties rejects.
            jstring jvalue = jname ? CzzJavaVm::newString(env, value) : nullptr;
            if (jvalue) {
                // setProperty returns the value it replaced, which is one more local reference to
                // release.
                jobject previous = env->CallObjectMethod(properties, setProperty, jname, jvalue);
                if (previous)
                    env->DeleteLocalRef(previous);
            }
            if (jname)
                env->DeleteLocalRef(jname);
            if (jvalue)
                env->DeleteLocalRef(jvalue);
            // Checked after the releases, since DeleteLocalRef is among the few calls allowed with
            // an exception pending.
            checkException(env, __LINE__);
        }

        // A session that a native service made holds no Java data: it starts
        // with none and keeps none.
        const bool javaData = view.kind == kJavaSession;
        jclass sessionClass = requireClass(env, "velmor/kesto/Session");
        if (javaData) {
            // A local reference taken under the session lock: another request
            // of the session may replace (and delete) the global one meanwhile.
            jobject data = nullptr;
            CzzSessionHandler::withRecord(session.shared(), [&](CzzSessionRecord& record) {
                if (record.userData)
                    data = env->NewLocalRef(static_cast<jobject>(record.userData));
            });
            if (data) {
                env->CallVoidMethod(javaSession, requireMethod(env, sessionClass, "setData", "(Ljava/lang/Object;)V"),
                                    data);
                checkException(env, __LINE__);
            }
        }

        // Set before the call, as the service may have begun work by the time it fails. Each path
        // that ends the transaction clears the flag first, so a failing commit or rollback is not
        // followed by a second rollback in the handler.
        transactionOpen = true;
        jobject reply = env->CallObjectMethod(instance, serviceMethod, javaSession, properties);
        std::string thrown = CzzJavaVm::takeException(env);
        if (!thrown.empty()) {
            transactionOpen = false;
            javaRollback(env, javaSession, jdbc);
            fail(318, thrown);
        }

        jobject kept = env->CallObjectMethod(javaSession,
                                             requireMethod(env, sessionClass, "getData", "()Ljava/lang/Object;"));
        checkException(env, __LINE__);
        if (kept && javaData) {
            // The object must outlast this call's frame and be usable from other threads, which a
            // local reference cannot do.
            jobject global = env->NewGlobalRef(kept);
            checkException(env, __LINE__);
            CzzSessionHandler::withRecord(session.shared(), [&](CzzSessionRecord& record) {
                // The old reference is deleted and the new one stored under one lock, so the
                // reader above can never pick up a deleted one.
                if (record.userData)
                    env->DeleteGlobalRef(static_cast<jobject>(record.userData));
                record.userData = global;
            });
        } else if (kept) {
            log_.log(2, 0, __LINE__, kFile, "Session %s was made by a native service: its Java data is not kept",
                     view.id);
        }

        // A null reply without an exception counts as a failure: the caller sees -1 and no output,
        // and reports this text.
        if (!reply) {
            transactionOpen = false;
            javaRollback(env, javaSession, jdbc);
            std::strncpy(errorText, "No reply, no error report", static_cast<size_t>(errorSize) - 1);
            return -1;
        }
        jclass replyClass = requireClass(env, "velmor/kesto/ServiceReply");
        const int result = env->CallIntMethod(reply, requireMethod(env, replyClass, "getReturnCode", "()I"));
        checkException(env, __LINE__);
        transactionOpen = false;
        if (result != 0)
            javaRollback(env, javaSession, jdbc);
        else
            javaCommit(env, javaSession, jdbc);
        jstring text = static_cast<jstring>(
            env->CallObjectMethod(reply, requireMethod(env, replyClass, "getData", "()Ljava/lang/String;")));
        checkException(env, __LINE__);
        // An empty string still counts as an answer; only a null leaves hasOutput false.
        if (text) {
            output = CzzJavaVm::text(env, text);
            checkException(env, __LINE__);
            hasOutput = true;
        }
        return result;
    } catch (const CzzException& e) {
        // A failure after the service ran leaves its work rolled back and its
        // connection in the pool.
        if (transactionOpen) {
            // A failing rollback is dropped so that the first error is the one reported.
            try {
                javaRollback(env, javaSession, jdbc);
            } catch (const CzzException&) {
            }
        }
        std::strncpy(errorText, e.text().c_str(), static_cast<size_t>(errorSize) - 1);
        errorText[errorSize - 1] = '\0';
        return e.code();
    }
}

void CzzWorkerThread::javaCommit(JNIEnv* env, jobject javaSession, bool jdbc)
{
    // Without a JDBC pool there is no transaction to end; javaRollback holds to the same rule.
    if (!jdbc)
        return;
    log_.log(0, 0, 402, kFile, "Commit transaction!");
    endJavaTransaction(env, javaSession, "commit");
}

void CzzWorkerThread::javaRollback(JNIEnv* env, jobject javaSession, bool jdbc)
{
    if (!jdbc)
        return;
    log_.log(0, 0, 381, kFile, "Rollback transaction!");
    endJavaTransaction(env, javaSession, "rollback");
}

void CzzWorkerThread::endJavaTransaction(JNIEnv* env, jobject javaSession, const char* end)
{
    if (!javaSession)
        return;
    // Only a connection the service took has a transaction to end: asking
    // getConnection here would borrow one just to commit nothing.
    jclass sessionClass = requireClass(env, "velmor/kesto/Session");
    jobject connection = env->CallObjectMethod(
        javaSession, requireMethod(env, sessionClass, "takenConnection", "()Ljava/sql/Connection;"));
    checkException(env, __LINE__);
    if (!connection)
        return;
    jclass connectionClass = requireClass(env, "java/sql/Connection");
    env->CallVoidMethod(connection, requireMethod(env, connectionClass, end, "()V"));
    // The connection goes back to the pool even when its transaction failed.
    std::string failed = CzzJavaVm::takeException(env);
    jclass pool = requireClass(env, "velmor/kesto/server/DatabasePool");
    env->CallStaticVoidMethod(pool, requireMethod(env, pool, "freeConnection", "(Ljava/sql/Connection;)V", true),
                              connection);
    std::string freeFailed = CzzJavaVm::takeException(env);
    env->DeleteLocalRef(connection);
    if (!failed.empty())
        fail(__LINE__, failed);
    if (!freeFailed.empty())
        fail(__LINE__, freeFailed);
}
