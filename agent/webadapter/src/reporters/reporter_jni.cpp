#include "reporter_jni.h"

#include "reporter_core.h"

#include <algorithm>

const char SITE_EXCEPTION_MESSAGE[] = "Shared memory Not Found - Error From 'c'";
const char CATEGORY_READ_EXCEPTION_MESSAGE[] = "Shared memory Not Found - Error from 'c'";

namespace {

// Local references a configuration push holds at once: every category name
// and pattern and every alias, and a few for the JVM's own use.
constexpr int PUSH_LOCAL_REFERENCES = 2 * MAX_CATEGORIES + MAX_SITE_ALIASES + 4;

// With a message, throws a RuntimeException carrying it.
void throwRuntimeException(JNIEnv* env, const char* message) {
    if (!message) return;
    jclass runtime = env->FindClass("java/lang/RuntimeException");
    if (runtime) {
        env->ThrowNew(runtime, message);
        env->DeleteLocalRef(runtime);
    }
}

// Describes and clears a pending exception and, with a message, throws a
// RuntimeException in its place. 1 if one was pending.
int handlePendingException(JNIEnv* env, const char* message) {
    jthrowable pending = env->ExceptionOccurred();
    if (!pending) return 0;
    env->ExceptionDescribe();
    env->ExceptionClear();
    env->DeleteLocalRef(pending);
    throwRuntimeException(env, message);
    return 1;
}

// The texts of count entries of a Java string array (the array may be null or
// shorter: missing and null entries are null texts, which the core takes as
// empty). At most limit entries are taken.
class JavaTexts {
public:
    static constexpr int LIMIT = MAX_CATEGORIES;

    JavaTexts(JNIEnv* env, jobjectArray array, int count) : env_(env) {
        count_ = std::clamp(count, 0, LIMIT);
        if (env->ExceptionCheck()) {
            ok_ = false;
            return;
        }
        const int length = array ? env->GetArrayLength(array) : 0;
        for (int i = 0; i < count_ && ok_; ++i) {
            if (i >= length) break;
            refs_[i] = static_cast<jstring>(env->GetObjectArrayElement(array, i));
            if (!refs_[i]) {
                if (env->ExceptionCheck()) ok_ = false;
                continue;
            }
            texts_[i] = env->GetStringUTFChars(refs_[i], nullptr);
            if (!texts_[i]) ok_ = false;
        }
    }
    ~JavaTexts() {
        for (int i = 0; i < count_; ++i) {
            if (texts_[i]) env_->ReleaseStringUTFChars(refs_[i], texts_[i]);
            if (refs_[i]) env_->DeleteLocalRef(refs_[i]);
        }
    }
    JavaTexts(const JavaTexts&) = delete;
    JavaTexts& operator=(const JavaTexts&) = delete;

    bool ok() const { return ok_; }
    const char* const* texts() const { return texts_; }

private:
    JNIEnv* env_;
    int count_ = 0;
    bool ok_ = true;
    jstring refs_[LIMIT] = {};
    const char* texts_[LIMIT] = {};
};

class JavaText {
public:
    JavaText(JNIEnv* env, jstring ref) : env_(env), ref_(ref) {
        if (env->ExceptionCheck()) {
            ok_ = false;
        } else if (ref_) {
            text_ = env->GetStringUTFChars(ref_, nullptr);
            ok_ = text_ != nullptr;
        }
    }
    ~JavaText() {
        if (text_) env_->ReleaseStringUTFChars(ref_, text_);
    }
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;

    bool ok() const { return ok_; }
    const char* text() const { return text_; }

private:
    JNIEnv* env_;
    jstring ref_;
    const char* text_ = nullptr;
    bool ok_ = true;
};

}  // namespace

jlong jniCheckShmid(jint shmid) { return reporterCheckShmid(shmid); }

jint jniDetach(jlong address) { return reporterDetach(address); }

// The array's elements are taken before anything is consumed, so figures are
// never cleared from the store and then lost on the way to Java.
jint jniReportCounters(JNIEnv* env, jint site, jdoubleArray values, jint structures, jint shmid, jint lastSite,
                       jlong address, const char* exceptionMessage) {
    if (!values) return 0;
    const jsize length = env->GetArrayLength(values);
    if (length < TOTALS_VALUES) return 0;
    jdouble* elements = env->GetDoubleArrayElements(values, nullptr);
    if (!elements) {
        handlePendingException(env, exceptionMessage);
        return 0;
    }
    const int rc = site < 0 ? reportTotals(shmid, address, structures, elements, length)
                            : reportSite(shmid, address, structures, site, lastSite, elements, length);
    if (handlePendingException(env, exceptionMessage)) {
        env->ReleaseDoubleArrayElements(values, elements, JNI_ABORT);
        return 0;
    }
    env->ReleaseDoubleArrayElements(values, elements, rc ? 0 : JNI_ABORT);
    return rc;
}

jint jniReportCategories(JNIEnv* env, jint site, jobjectArray values, jint categoryCount, jint structures,
                         jint shmid, jint lastSite, jlong address, const char* exceptionMessage) {
    const int count = std::clamp(static_cast<int>(categoryCount), 0, MAX_CATEGORIES);
    if (env->PushLocalFrame(MAX_CATEGORIES + 4) != 0) {
        handlePendingException(env, exceptionMessage);
        return 0;
    }
    jdoubleArray rowRefs[MAX_CATEGORIES] = {};
    jdouble* rows[MAX_CATEGORIES] = {};
    int rowLength[MAX_CATEGORIES] = {};
    const int outer = values ? env->GetArrayLength(values) : 0;
    const int rowCount = std::min(outer, count);
    bool failed = false;
    for (int c = 0; c < rowCount && !failed; ++c) {
        rowRefs[c] = static_cast<jdoubleArray>(env->GetObjectArrayElement(values, c));
        if (!rowRefs[c]) {
            failed = env->ExceptionCheck();
            continue;   // a null row: the core refuses the read
        }
        rowLength[c] = env->GetArrayLength(rowRefs[c]);
        rows[c] = env->GetDoubleArrayElements(rowRefs[c], nullptr);
        if (!rows[c]) failed = true;
    }
    int rc = 0;
    if (!failed)
        rc = reportCategories(shmid, address, structures, site, categoryCount, lastSite, rows, rowLength, rowCount);
    const bool pending = handlePendingException(env, nullptr) || failed;
    for (int c = 0; c < rowCount; ++c)
        if (rows[c]) env->ReleaseDoubleArrayElements(rowRefs[c], rows[c], (rc && !pending) ? 0 : JNI_ABORT);
    env->PopLocalFrame(nullptr);
    if (pending) {
        // Thrown after the frame is gone, so the exception outlives it.
        throwRuntimeException(env, exceptionMessage);
        return 0;
    }
    return rc;
}

jint jniPushPublishPeriod(jint shmid, jlong address, jint period) { return pushPublishPeriod(shmid, address, period); }

// Every text is taken from Java before anything is written, so a failure
// there refuses the push instead of leaving half of it in the store. The
// element references of the names, patterns and aliases are all alive at once,
// more than the 16 local references a native method is granted, so the push
// runs in a local frame of its own.
jint jniPushSiteConfig(JNIEnv* env, jint site, jobjectArray categoryNames, jobjectArray categoryPatterns,
                       jint categoryCount, jint shmid, jint period, jstring siteName, jint siteCount,
                       jobjectArray aliases, jint aliasCount, jlong address, const char* exceptionMessage) {
    if (env->PushLocalFrame(PUSH_LOCAL_REFERENCES) != 0) {
        handlePendingException(env, exceptionMessage);
        return 0;
    }
    int rc = 0;
    {
        JavaTexts names(env, categoryNames, categoryCount);
        JavaTexts patterns(env, categoryPatterns, categoryCount);
        JavaTexts aliasTexts(env, aliases, std::min(static_cast<int>(aliasCount), MAX_SITE_ALIASES));
        JavaText name(env, siteName);
        if (names.ok() && patterns.ok() && aliasTexts.ok() && name.ok()) {
            SiteConfigPush push = {};
            push.site = site;
            push.categoryNames = names.texts();
            push.categoryPatterns = patterns.texts();
            push.categoryCount = categoryCount;
            push.period = period;
            push.siteName = name.text();
            push.siteCount = siteCount;
            push.aliases = aliasTexts.texts();
            push.aliasCount = aliasCount;
            rc = pushSiteConfig(shmid, address, push);
        }
    }
    const bool pending = handlePendingException(env, nullptr);
    env->PopLocalFrame(nullptr);
    if (pending) {
        // Thrown after the frame is gone, so the exception outlives it.
        throwRuntimeException(env, exceptionMessage);
        return 0;
    }
    return rc;
}
