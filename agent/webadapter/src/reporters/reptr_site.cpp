// libqv_reptr_site: the native methods of the agent's WebSiteTest (one web
// site's counters; pushes a site's configuration).
#include "reporter_jni.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_WebSiteTest_checkShmid(JNIEnv*, jobject, jint shmid) {
    return jniCheckShmid(shmid);
}

JNIEXPORT jint JNICALL Java_WebSiteTest_detachSharedId(JNIEnv*, jobject, jlong address) {
    return jniDetach(address);
}

JNIEXPORT jint JNICALL Java_WebSiteTest_sendConfigInfo(JNIEnv* env, jobject, jint site, jobjectArray categoryNames,
                                                       jobjectArray categoryPatterns, jint categoryCount, jint shmid,
                                                       jint period, jstring siteName, jint siteCount,
                                                       jobjectArray aliases, jint aliasCount, jlong address) {
    return jniPushSiteConfig(env, site, categoryNames, categoryPatterns, categoryCount, shmid, period, siteName,
                             siteCount, aliases, aliasCount, address, nullptr);
}

JNIEXPORT jint JNICALL Java_WebSiteTest_getResult(JNIEnv* env, jobject, jint site, jdoubleArray values,
                                                  jint structures, jint shmid, jint lastSite, jlong address) {
    // A negative site must not select the totals.
    if (site < 0) return 0;
    return jniReportCounters(env, site, values, structures, shmid, lastSite, address, SITE_EXCEPTION_MESSAGE);
}

}  // extern "C"
