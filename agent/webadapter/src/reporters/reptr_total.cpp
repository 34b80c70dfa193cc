// libqv_reptr_total: the native methods of the agent's WebServerTest (server
// totals and the publish period).
#include "reporter_jni.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_WebServerTest_checkShmid(JNIEnv*, jobject, jint shmid) {
    return jniCheckShmid(shmid);
}

JNIEXPORT jint JNICALL Java_WebServerTest_detachSharedId(JNIEnv*, jobject, jlong address) {
    return jniDetach(address);
}

JNIEXPORT jint JNICALL Java_WebServerTest_sendConfigInfo(JNIEnv*, jobject, jint shmid, jlong address, jint period) {
    return jniPushPublishPeriod(shmid, address, period);
}

JNIEXPORT jint JNICALL Java_WebServerTest_getResult(JNIEnv* env, jobject, jdoubleArray values, jint structures,
                                                    jint shmid, jlong address) {
    return jniReportCounters(env, -1, values, structures, shmid, -1, address, nullptr);
}

}  // extern "C"
