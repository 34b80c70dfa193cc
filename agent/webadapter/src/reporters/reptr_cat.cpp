// libqv_reptr_cat: the native methods of the agent's WebSiteTransactionTest
// (the URL categories of one web site; pushes a site's configuration).
#include "reporter_jni.h"

extern "C" {

// The result is the core's own for shmid, handed to Java as a jlong.
JNIEXPORT jlong JNICALL Java_WebSiteTransactionTest_checkShmid(JNIEnv*, jobject, jint shmid) {
    return jniCheckShmid(shmid);
}

JNIEXPORT jint JNICALL Java_WebSiteTransactionTest_detachSharedId(JNIEnv*, jobject, jlong address) {
    return jniDetach(address);
}

// The argument order differs from jniPushSiteConfig only in that env comes first and a message
// last. Every string is read before the store is written, so a text that cannot be read makes this
// return 0.
JNIEXPORT jint JNICALL Java_WebSiteTransactionTest_sendConfigInfo(
    JNIEnv* env, jobject, jint site, jobjectArray categoryNames, jobjectArray categoryPatterns, jint categoryCount,
    jint shmid, jint period, jstring siteName, jint siteCount, jobjectArray aliases, jint aliasCount,
    jlong address) {
    return jniPushSiteConfig(env, site, categoryNames, categoryPatterns, categoryCount, shmid, period, siteName,
                             siteCount, aliases, aliasCount, address, SITE_EXCEPTION_MESSAGE);
}

JNIEXPORT jint JNICALL Java_WebSiteTransactionTest_getResult(JNIEnv* env, jobject, jint site, jobjectArray values,
                                                             jint categoryCount, jint structures, jint shmid,
                                                             jint lastSite, jlong address) {
    // Rows are copied back to Java only when the core returns nonzero and no exception is pending;
    // a pending one reaches Java as a RuntimeException.
    return jniReportCategories(env, site, values, categoryCount, structures, shmid, lastSite, address,
                               CATEGORY_READ_EXCEPTION_MESSAGE);
}

}  // extern "C"
