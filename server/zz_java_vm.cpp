#include "server/zz_java_vm.h"

#include "platform/zz_text.h"
#include "server/zz_nt_webservice.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <tuple>

namespace {

// The length of the valid UTF-8 sequence at text[at] (1 to 4) and its code
// point, or 0 when the bytes there are no such sequence.
size_t utf8Sequence(const std::string& text, size_t at, uint32_t* codePoint)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    uint32_t value;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        // No sequence begins with a continuation byte (0x80 to 0xBF), with C0 or C1, which could
        // only start an overlong form, or with F5 and above, which would exceed U+10FFFF.
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = value << 6 | (c & 0x3F);
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

// Takes a unit of at most 0xFFFF and accepts surrogate halves, which standard UTF-8 forbids but
// modified UTF-8 needs: 0xD83D becomes ED A0 BD.
void appendThreeBytes(std::string& out, uint32_t unit)
{
    out += static_cast<char>(0xE0 | unit >> 12);
    out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
}

// Classes and method ids found once. Global references and ids stay valid for
// the machine's life; no request runs after it.
std::shared_mutex g_cacheLock;
std::map<std::string, jclass> g_classes;
// The key holds the reference itself, not the class behind it, so owner must be a lasting
// reference from findClass. A local reference could be reused later for another class and find the
// wrong id.
std::map<std::tuple<jclass, std::string, std::string, bool>, jmethodID> g_methods;

jmethodID lookUp(JNIEnv* env, jclass owner, const std::string& name, const char* signature, bool isStatic)
{
    if (!owner)
        return nullptr;
    auto key = std::make_tuple(owner, name, std::string(signature), isStatic);
    {
        std::shared_lock<std::shared_mutex> reading(g_cacheLock);
        auto it = g_methods.find(key);
        if (it != g_methods.end())
            return it->second;
    }
    // No lock is held during the JNI lookup, so two threads may both search for the same method.
    // They get the same id, and emplace keeps the first entry. Failures are not stored and are
    // looked up again next time.
    std::string jniName = CzzJavaVm::modifiedUtf8(name);
    jmethodID id = isStatic ? env->GetStaticMethodID(owner, jniName.c_str(), signature)
                            : env->GetMethodID(owner, jniName.c_str(), signature);
    if (!id) {
        env->ExceptionClear();
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> writing(g_cacheLock);
    g_methods.emplace(key, id);
    return id;
}

} // namespace

std::vector<std::string> CzzJavaVm::options(const std::string& jvmArgs, const std::string& classPath)
{
    std::vector<std::string> result{"-Xrs"};
    size_t at = 0;
    // Quotes have no meaning here, so an option containing a blank is split in two.
    while (at < jvmArgs.size()) {
        size_t start = jvmArgs.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        size_t end = jvmArgs.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = jvmArgs.size();
        result.push_back(jvmArgs.substr(start, end - start));
        at = end;
    }
    result.push_back("-Djava.class.path=" + expandClassPath(classPath));
    return result;
}

std::string CzzJavaVm::expandClassPath(const std::string& classPath)
{
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    size_t at = 0;
    // The loop ends only after the text behind the last colon is handled, so an empty classPath
    // still passes through once as one empty entry.
    for (;;) {
        size_t end = classPath.find(':', at);
        std::string entry = classPath.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool wildcard = entry == "*" || (entry.size() >= 2 && entry.compare(entry.size() - 2, 2, "/*") == 0);
        if (!wildcard) {
            entries.push_back(entry);
        } else {
            std::string folder = entry == "*" ? "." : entry.substr(0, entry.size() - 1);
            std::vector<std::string> jars;
            std::error_code error;
            // The error_code forms make a missing or unreadable folder end the loop instead of
            // throwing.
            for (fs::directory_iterator it(folder, error), last; !error && it != last; it.increment(error)) {
                std::string name = it->path().filename().string();
                bool jar = name.size() > 4 && (name.compare(name.size() - 4, 4, ".jar") == 0 ||
                                               name.compare(name.size() - 4, 4, ".JAR") == 0);
                if (jar && it->is_regular_file(error))
                    jars.push_back(entry == "*" ? name : folder + name);
            }
            // Directory order is unspecified; sorting makes the class search order repeatable.
            // Only the jars of this one entry are sorted, so the order of the entries themselves
            // is kept.
            std::sort(jars.begin(), jars.end());
            entries.insert(entries.end(), jars.begin(), jars.end());
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    std::string result;
    for (const std::string& entry : entries)
        result += (result.empty() ? "" : ":") + entry;
    return result;
}

jstring CzzJavaVm::newString(JNIEnv* env, const std::string& bytes)
{
    // NewStringUTF stops at the first zero byte. modifiedUtf8 writes U+0000 as two non-zero bytes,
    // so text after an embedded zero is not lost.
    return env->NewStringUTF(modifiedUtf8(bytes).c_str());
}

std::string CzzJavaVm::modifiedUtf8(const std::string& bytes)
{
    std::string modified;
    modified.reserve(bytes.size() + 8);
    for (size_t at = 0; at < bytes.size();) {
        uint32_t cp = 0;
        size_t n = utf8Sequence(bytes, at, &cp);
        if (n == 0) {
            // Not UTF-8: the byte is a code page 1252 letter.
            std::string letter = zzCp1252ToUtf8(std::string(1, bytes[at]));
            // Unless the conversion gave exactly one character, the byte's own value serves as the
            // code point. This covers an empty result too: the terminator reads as length 1, which
            // differs from size 0.
            if (utf8Sequence(letter, 0, &cp) != letter.size())
                cp = static_cast<unsigned char>(bytes[at]);
            // One input byte is consumed however many are written; leaving n at 0 would loop
            // forever.
            n = 1;
            if (cp < 0x80) {
                modified += static_cast<char>(cp);
            } else if (cp < 0x800) {
                modified += static_cast<char>(0xC0 | cp >> 6);
                modified += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                appendThreeBytes(modified, cp);
            }
        } else if (cp == 0) {
            modified += "\xC0\x80";
        } else if (n == 4) {
            // Characters beyond U+FFFF become two surrogates of three bytes each: U+1F600 gives v
            // 0xF600, halves D83D and DE00, and the bytes ED A0 BD ED B8 80.
            uint32_t v = cp - 0x10000;
            appendThreeBytes(modified, 0xD800 | v >> 10);
            appendThreeBytes(modified, 0xDC00 | (v & 0x3FF));
        } else {
            modified.append(bytes, at, n);
        }
        at += n;
    }
    return modified;
}

std::string CzzJavaVm::text(JNIEnv* env, jstring string)
{
    if (!string)
        return "";
    jsize length = env->GetStringUTFLength(string);
    const char* chars = env->GetStringUTFChars(string, nullptr);
    if (!chars)
        return "";
    std::string result = fromModifiedUtf8(chars, static_cast<size_t>(length));
    env->ReleaseStringUTFChars(string, chars);
    return result;
}

std::string CzzJavaVm::fromModifiedUtf8(const char* bytes, size_t count)
{
    std::string result;
    result.reserve(count);
    for (size_t at = 0; at < count;) {
        unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c == 0xC0 && at + 1 < count && static_cast<unsigned char>(bytes[at + 1]) == 0x80) {
            result += '\0';
            at += 2;
            continue;
        }
        // A surrogate pair as two three-byte forms: one four-byte sequence.
        if (c == 0xED && at + 5 < count) {
            auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
            // ED also begins ordinary characters up to U+D7FF, so the second byte decides: A0 to
            // AF marks a high half, B0 to BF a low one.
            if ((b(1) & 0xF0) == 0xA0 && b(3) == 0xED && (b(4) & 0xF0) == 0xB0) {
                // ED A0 BD ED B8 80 gives high D83D and low DE00, so cp is 0x10000 + 0xF400 +
                // 0x200 = 0x1F600, written as F0 9F 98 80.
                uint32_t high = 0xD000 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
                uint32_t low = 0xD000 | (b(4) & 0x3F) << 6 | (b(5) & 0x3F);
                uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
                result += static_cast<char>(0xF0 | cp >> 18);
                result += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
                result += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
                result += static_cast<char>(0x80 | (cp & 0x3F));
                at += 6;
                continue;
            }
        }
        result += static_cast<char>(c);
        ++at;
    }
    return result;
}

std::string CzzJavaVm::takeException(JNIEnv* env)
{
    jthrowable thrown = env->ExceptionOccurred();
    if (!thrown)
        return "";
    // Cleared before anything else, since most JNI functions must not be called while an exception
    // is pending.
    env->ExceptionClear();
    std::string result;
    jclass throwable = env->FindClass("java/lang/Throwable");
    jmethodID toString = throwable ? env->GetMethodID(throwable, "toString", "()Ljava/lang/String;") : nullptr;
    if (toString) {
        jstring description = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
        // toString may be overridden and throw itself; its result is then not used, and the clear
        // below removes the new exception.
        if (!env->ExceptionCheck())
            result = text(env, description);
        if (description)
            env->DeleteLocalRef(description);
    }
    env->ExceptionClear();
    if (throwable)
        env->DeleteLocalRef(throwable);
    env->DeleteLocalRef(thrown);
    // An empty description is replaced too, so "" tells the caller that nothing was pending.
    return result.empty() ? "A Java exception without a description" : result;
}

CzzJavaThread::CzzJavaThread(JavaVM* vm, const char* name, bool stay) : vm_(vm)
{
    if (!vm_)
        return;
    void* env = nullptr;
    // GetEnv only asks and does not attach. When the thread is already attached, attachedHere_
    // stays false, so a nested object cannot detach the thread under its outer user.
    jint state = vm_->GetEnv(&env, JNI_VERSION_1_2);
    if (state == JNI_OK) {
        env_ = static_cast<JNIEnv*>(env);
        return;
    }
    if (state != JNI_EDETACHED)
        return;
    JavaVMAttachArgs args{JNI_VERSION_1_2, const_cast<char*>(name), nullptr};
    jint attached = stay ? vm_->AttachCurrentThreadAsDaemon(&env, &args) : vm_->AttachCurrentThread(&env, &args);
    if (attached == JNI_OK) {
        env_ = static_cast<JNIEnv*>(env);
        attachedHere_ = !stay;
    }
}

CzzJavaThread::~CzzJavaThread()
{
    if (attachedHere_)
        vm_->DetachCurrentThread();
}

jclass CzzJavaVm::findClass(JNIEnv* env, const std::string& name)
{
    {
        std::shared_lock<std::shared_mutex> reading(g_cacheLock);
        auto it = g_classes.find(name);
        if (it != g_classes.end())
            return it->second;
    }
    jclass local = env->FindClass(modifiedUtf8(name).c_str());
    if (!local) {
        env->ExceptionClear();
        return nullptr;
    }
    // A local reference is valid only on this thread and for a limited time; the shared map needs
    // a global one.
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!global) {
        env->ExceptionClear();
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> writing(g_cacheLock);
    auto [it, added] = g_classes.emplace(name, global);
    // Another thread stored the class first: its reference wins and ours is dropped, so all
    // callers share one reference per name, as the keys of g_methods require.
    if (!added)
        env->DeleteGlobalRef(global);
    return it->second;
}

jmethodID CzzJavaVm::method(JNIEnv* env, jclass owner, const std::string& name, const char* signature)
{
    return lookUp(env, owner, name, signature, false);
}

jmethodID CzzJavaVm::staticMethod(JNIEnv* env, jclass owner, const std::string& name, const char* signature)
{
    return lookUp(env, owner, name, signature, true);
}

void CzzJavaVm::releaseReference(JavaVM*, void* reference)
{
    // The table's own pointer may outlive the machine; the hold's does not.
    CzzServiceHold hold("release of a Java session");
    CzzJavaThread thread(hold.jvm(), "SessionThread");
    if (thread.env())
        thread.env()->DeleteGlobalRef(static_cast<jobject>(reference));
}
