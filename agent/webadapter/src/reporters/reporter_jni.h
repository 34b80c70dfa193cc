// The JNI side of the reporters: turns Java arguments into the plain forms of
// reporter_core.h. Null references and arrays shorter than their counts are
// never dereferenced or indexed past their ends; Java strings are released
// once copied.
#pragma once

#include <jni.h>

// Messages of the exception a reporter throws when a JNI call left one pending.
extern const char SITE_EXCEPTION_MESSAGE[];          // "Shared memory Not Found - Error From 'c'"
extern const char CATEGORY_READ_EXCEPTION_MESSAGE[]; // "Shared memory Not Found - Error from 'c'"

jlong jniCheckShmid(jint shmid);
jint jniDetach(jlong address);

// getResult of the totals (site < 0) or of one site. A pending Java exception
// is described and cleared; with a message, a RuntimeException carrying it is
// thrown. Returns the core's result, 0 when an exception was pending.
jint jniReportCounters(JNIEnv* env, jint site, jdoubleArray values, jint structures, jint shmid, jint lastSite,
                       jlong address, const char* exceptionMessage);

jint jniReportCategories(JNIEnv* env, jint site, jobjectArray values, jint categoryCount, jint structures,
                         jint shmid, jint lastSite, jlong address, const char* exceptionMessage);

jint jniPushPublishPeriod(jint shmid, jlong address, jint period);

jint jniPushSiteConfig(JNIEnv* env, jint site, jobjectArray categoryNames, jobjectArray categoryPatterns,
                       jint categoryCount, jint shmid, jint period, jstring siteName, jint siteCount,
                       jobjectArray aliases, jint aliasCount, jlong address, const char* exceptionMessage);
