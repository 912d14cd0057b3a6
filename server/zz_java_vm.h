// The hosted Java virtual machine: the option list it is created with, and the
// JNI helpers that the service start, the Java service call and the session
// code share.
//
// Texts cross into Java as modified UTF-8: the server's bytes are read as
// UTF-8 where they are valid and as code page 1252 where not. Texts coming
// back are standard UTF-8.
//
// Threads: the helpers taking a JNIEnv run on the thread that env belongs to.
#pragma once
#include <jni.h>
#include <string>
#include <vector>

class CzzJavaVm
{
public:
    // The options for JNI_CreateJavaVM: "-Xrs" first, so that Ctrl+C, Ctrl+Break
    // and SIGTERM stay the server's; then jvmArgs split at runs of blanks; last
    // "-Djava.class.path=" with classPath expanded (expandClassPath).
    static std::vector<std::string> options(const std::string& jvmArgs, const std::string& classPath);

    // classPath (entries separated by ':') with every entry "*" or ending in "/*"
    // replaced by the .jar files of that folder, sorted by name (none: the entry
    // goes), as the java launcher reads a class path.
    static std::string expandClassPath(const std::string& classPath);

    // The virtual machine's modified UTF-8 for the server's bytes.
    static std::string modifiedUtf8(const std::string& bytes);
    // A new Java string of bytes; null when the virtual machine has no memory
    // left (an exception is then pending).
    static jstring newString(JNIEnv* env, const std::string& bytes);
    // The UTF-8 bytes of a Java string ("" for null).
    static std::string text(JNIEnv* env, jstring string);
    // Standard UTF-8 for the virtual machine's modified UTF-8 (its form of U+0000
    // and of characters beyond U+FFFF).
    static std::string fromModifiedUtf8(const char* bytes, size_t count);

    // When a Java exception is pending: clears it and returns its toString()
    // (a fixed text when even that fails), else "". Every pending exception is
    // cleared on return.
    static std::string takeException(JNIEnv* env);

    // The class of a JNI name ("velmor/kesto/Session"), found once and kept
    // as a global reference for the life of the machine; null (no exception
    // left pending) when there is none. Any thread.
    static jclass findClass(JNIEnv* env, const std::string& name);
    // A method of a class of findClass, looked up once; null (no exception
    // left pending) when there is none.
    static jmethodID method(JNIEnv* env, jclass owner, const std::string& name, const char* signature);
    static jmethodID staticMethod(JNIEnv* env, jclass owner, const std::string& name, const char* signature);

    // Deletes a session's global reference; the session table calls it (under
    // its lock) for the data of a Java session that ends. A thread that is not
    // attached yet is attached as "SessionThread" for it. Once the machine is
    // stopping, the reference goes with it.
    static void releaseReference(JavaVM* jvm, void* reference);
};

// The calling thread's attachment to a virtual machine for one piece of work.
// Attaches under name when the thread is not attached yet and detaches again on
// destruction; a thread that was attached before stays attached. With stay, a
// thread it attaches stays attached too, as a daemon thread (one the machine's
// destruction does not wait for): the system threads that carry the workers
// attach once, not at every request. env() is null when there is no machine or
// the attach failed. Lives on one thread's stack.
class CzzJavaThread
{
public:
    CzzJavaThread(JavaVM* vm, const char* name, bool stay = false);
    ~CzzJavaThread();
    CzzJavaThread(const CzzJavaThread&) = delete;
    CzzJavaThread& operator=(const CzzJavaThread&) = delete;

    JNIEnv* env() const { return env_; }

private:
    JavaVM* vm_;
    JNIEnv* env_ = nullptr;
    bool attachedHere_ = false;
};
