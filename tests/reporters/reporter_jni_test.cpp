// The JNI layer against a scripted JNIEnv: the failures a JVM can produce
// inside a call (an allocation that fails and leaves an exception pending) and
// the bookkeeping a real JVM would not show (every string and array released,
// copy-back only on success, no index past an array's end).
#include "reporter_core.h"
#include "test_store.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
// C linkage leaves parameter types out of the symbol, so the linker accepts a declaration here
// that no longer matches its definition. Change the two together.
jint Java_WebServerTest_getResult(JNIEnv*, jobject, jdoubleArray, jint, jint, jlong);
jint Java_WebSiteTest_getResult(JNIEnv*, jobject, jint, jdoubleArray, jint, jint, jint, jlong);
jint Java_WebSiteTest_sendConfigInfo(JNIEnv*, jobject, jint, jobjectArray, jobjectArray, jint, jint, jint, jstring,
                                     jint, jobjectArray, jint, jlong);
jint Java_WebSiteTransactionTest_getResult(JNIEnv*, jobject, jint, jobjectArray, jint, jint, jint, jint, jlong);
jint Java_WebSiteTransactionTest_sendConfigInfo(JNIEnv*, jobject, jint, jobjectArray, jobjectArray, jint, jint, jint,
                                                jstring, jint, jobjectArray, jint, jlong);
}

namespace {

// One struct plays each kind of Java object, and a JNI handle is simply its address cast to the
// handle type. Nothing records the kind, so a test has to read the field that fits what it built.
struct FakeObject {
    std::string text;                   // a string
    std::vector<double> doubles;        // a double[]
    // The pointers do not own their targets, and a null pointer stands for a Java null entry.
    std::vector<FakeObject*> elements;  // an Object[]
};

// The scripted JVM: one per test, reached from the static JNI functions.
struct FakeJvm {
    // Owns what make() hands out. Handles are raw addresses, so the objects sit behind unique_ptr
    // and stay put when the vector grows.
    std::vector<std::unique_ptr<FakeObject>> objects;
    FakeObject* pending = nullptr;         // the pending exception, if any
    FakeObject outOfMemory{"java/lang/OutOfMemoryError", {}, {}};
    FakeObject runtimeClass{"java/lang/RuntimeException", {}, {}};
    std::vector<std::string> thrown;       // messages given to ThrowNew
    int described = 0;
    int stringsTaken = 0, stringsReleased = 0;
    int arraysTaken = 0, arraysReleased = 0, copiedBack = 0;
    // Compared with stringsTaken before it is incremented: 3 lets takes 0, 1 and 2 through and
    // fails the fourth. The default of -1 matches no count, so nothing fails.
    int failStringAt = -1;                 // the n-th GetStringUTFChars fails (0-based)
    int failArrayAt = -1;                  // the n-th GetDoubleArrayElements fails
    bool indexPastEnd = false;
    int localFrames = 0;
    // Live local references per frame, against what each frame was granted:
    // 16 for the native method's own frame, the asked-for capacity for a
    // pushed one.
    std::vector<std::pair<int, int>> frames{{0, 16}};
    // Largest excess seen in a frame. It starts at 0 and only rises, so staying within capacity
    // leaves it at 0.
    int mostOverCapacity = 0;

    // Charges one reference to the innermost frame. The 17th live reference in the native method's
    // own frame gives 17 - 16 = 1, which TearDown reports even if the reference is deleted later.
    void newLocalRef() {
        auto& [live, capacity] = frames.back();
        ++live;
        mostOverCapacity = std::max(mostOverCapacity, live - capacity);
    }

    FakeObject* make() {
        objects.push_back(std::make_unique<FakeObject>());
        return objects.back().get();
    }
    jstring string(const std::string& s) {
        FakeObject* o = make();
        o->text = s;
        return reinterpret_cast<jstring>(o);
    }
    // The fill of -1 lets a test tell an element the reporter left alone from one it set to 0.
    jdoubleArray doubles(std::size_t n, double fill = -1.0) {
        FakeObject* o = make();
        o->doubles.assign(n, fill);
        return reinterpret_cast<jdoubleArray>(o);
    }
    jobjectArray array(const std::vector<jobject>& items) {
        FakeObject* o = make();
        for (jobject i : items) o->elements.push_back(reinterpret_cast<FakeObject*>(i));
        return reinterpret_cast<jobjectArray>(o);
    }
    jobjectArray strings(const std::vector<std::string>& items) {
        std::vector<jobject> refs;
        for (const auto& s : items) refs.push_back(string(s));
        return array(refs);
    }
};

// The JNI callbacks receive no test context, so they find the scripted JVM here. SetUp points it
// at the fixture's member and TearDown clears it.
FakeJvm* jvm = nullptr;

FakeObject* obj(jobject o) { return reinterpret_cast<FakeObject*>(o); }

// An object with no elements is measured by its doubles, so an empty Object[] still gives 0.
jsize JNICALL getArrayLength(JNIEnv*, jarray a) {
    FakeObject* o = obj(a);
    return static_cast<jsize>(o->elements.empty() ? o->doubles.size() : o->elements.size());
}
jobject JNICALL getObjectArrayElement(JNIEnv*, jobjectArray a, jsize i) {
    EXPECT_EQ(jvm->pending, nullptr) << "JNI called with an exception pending";
    // Besides raising an exception as a JVM would, a bad index sets a flag that stays set, so
    // TearDown fails even when the reporter clears the exception and carries on.
    if (i < 0 || static_cast<std::size_t>(i) >= obj(a)->elements.size()) {
        jvm->indexPastEnd = true;
        jvm->pending = &jvm->outOfMemory;
        return nullptr;
    }
    FakeObject* element = obj(a)->elements[i];
    // A null entry yields no local reference and is not charged to the frame.
    if (element) jvm->newLocalRef();
    return reinterpret_cast<jobject>(element);
}
// Hands out a separate copy, so what the reporter writes reaches the array only through a release
// with mode 0. That is what makes a missing or unwanted copy-back visible.
jdouble* JNICALL getDoubleArrayElements(JNIEnv*, jdoubleArray a, jboolean* isCopy) {
    EXPECT_EQ(jvm->pending, nullptr) << "JNI called with an exception pending";
    if (isCopy) *isCopy = JNI_TRUE;
    // A failing take is counted too, which is why TearDown subtracts one from the takes it expects
    // to see released.
    if (jvm->arraysTaken++ == jvm->failArrayAt) {
        jvm->pending = &jvm->outOfMemory;
        return nullptr;
    }
    auto& d = obj(a)->doubles;
    // One element longer than the array; the extra slot is neither filled nor copied back.
    auto* copy = new jdouble[d.size() + 1];
    std::copy(d.begin(), d.end(), copy);
    return copy;
}
void JNICALL releaseDoubleArrayElements(JNIEnv*, jdoubleArray a, jdouble* elements, jint mode) {
    ++jvm->arraysReleased;
    // Mode 0 copies back and frees. Any other mode only frees here, which matches JNI_ABORT but
    // not JNI_COMMIT.
    if (mode == 0) {
        ++jvm->copiedBack;
        std::copy(elements, elements + obj(a)->doubles.size(), obj(a)->doubles.begin());
    }
    delete[] elements;
}
const char* JNICALL getStringUTFChars(JNIEnv*, jstring s, jboolean*) {
    EXPECT_EQ(jvm->pending, nullptr) << "JNI called with an exception pending";
    if (jvm->stringsTaken++ == jvm->failStringAt) {
        jvm->pending = &jvm->outOfMemory;
        return nullptr;
    }
    // strdup allocates with malloc, so the release uses free, whereas arrays pair new[] with
    // delete[].
    return strdup(obj(s)->text.c_str());
}
void JNICALL releaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
    ++jvm->stringsReleased;
    free(const_cast<char*>(chars));
}
// Only the count drops; the object stays alive in FakeJvm. The reference is credited to the
// innermost frame, so one obtained before a push and deleted after it would be booked to the wrong
// frame.
void JNICALL deleteLocalRef(JNIEnv*, jobject ref) {
    if (ref) --jvm->frames.back().first;
}
// As in JNI, asking for the exception creates a local reference and leaves the exception pending
// until exceptionClear.
jthrowable JNICALL exceptionOccurred(JNIEnv*) {
    if (jvm->pending) jvm->newLocalRef();
    return reinterpret_cast<jthrowable>(jvm->pending);
}
jboolean JNICALL exceptionCheck(JNIEnv*) { return jvm->pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL exceptionDescribe(JNIEnv*) { ++jvm->described; }
void JNICALL exceptionClear(JNIEnv*) { jvm->pending = nullptr; }
jclass JNICALL findClass(JNIEnv*, const char* name) {
    EXPECT_STREQ(name, "java/lang/RuntimeException");
    jvm->newLocalRef();
    return reinterpret_cast<jclass>(&jvm->runtimeClass);
}
// Keeps the message for comparison and marks an exception as pending. The class object stands in
// for the instance, since tests look only at whether something is pending.
jint JNICALL throwNew(JNIEnv*, jclass, const char* message) {
    jvm->thrown.push_back(message);
    jvm->pending = &jvm->runtimeClass;
    return 0;
}
// References taken from here on count against the requested capacity instead of the caller's 16.
jint JNICALL pushLocalFrame(JNIEnv*, jint capacity) {
    ++jvm->localFrames;
    jvm->frames.emplace_back(0, capacity);
    return 0;
}
// Dropping the frame releases its references in one go. The base frame is kept so that
// frames.back() stays valid; an unmatched pop shows up as a localFrames of -1 in TearDown.
jobject JNICALL popLocalFrame(JNIEnv*, jobject result) {
    --jvm->localFrames;
    if (jvm->frames.size() > 1) jvm->frames.pop_back();
    return result;
}

class ReporterJni : public testing::Test {
protected:
    void SetUp() override {
        jvm = &fake;
        // A JNI function not assigned below stays null, so a reporter that starts calling another
        // one crashes the test until a fake is added here.
        std::memset(&table, 0, sizeof table);
        table.GetArrayLength = getArrayLength;
        table.GetObjectArrayElement = getObjectArrayElement;
        table.GetDoubleArrayElements = getDoubleArrayElements;
        table.ReleaseDoubleArrayElements = releaseDoubleArrayElements;
        table.GetStringUTFChars = getStringUTFChars;
        table.ReleaseStringUTFChars = releaseStringUTFChars;
        table.DeleteLocalRef = deleteLocalRef;
        table.ExceptionOccurred = exceptionOccurred;
        table.ExceptionCheck = exceptionCheck;
        table.ExceptionDescribe = exceptionDescribe;
        table.ExceptionClear = exceptionClear;
        table.FindClass = findClass;
        table.ThrowNew = throwNew;
        table.PushLocalFrame = pushLocalFrame;
        table.PopLocalFrame = popLocalFrame;
        env.functions = &table;
    }
    void TearDown() override {
        // The failed take handed out nothing, so it is deducted, but only if the count got that
        // far: with failStringAt 3 and 4 takes, 3 releases are due.
        EXPECT_EQ(fake.stringsTaken - (fake.failStringAt >= 0 && fake.failStringAt < fake.stringsTaken ? 1 : 0),
                  fake.stringsReleased) << "every string taken is released";
        EXPECT_EQ(fake.arraysTaken - (fake.failArrayAt >= 0 && fake.failArrayAt < fake.arraysTaken ? 1 : 0),
                  fake.arraysReleased) << "every array taken is released";
        EXPECT_EQ(fake.localFrames, 0);
        EXPECT_EQ(fake.mostOverCapacity, 0) << "more live local references than a frame was granted";
        EXPECT_FALSE(fake.indexPastEnd);
        jvm = nullptr;
    }

    JNINativeInterface_ table;
    JNIEnv env;
    FakeJvm fake;
    // A fresh store with one result structure for each test, so figures and pushed configuration
    // do not carry over.
    TestStore store{1};
};

// The exception from the failed take is described and then replaced by the reporter's own. The
// update flag must still be 1, so that the next read can deliver the figures.
TEST_F(ReporterJni, SiteReadWhoseArrayCannotBeTakenThrowsAndConsumesNothing) {
    store.publishSite(0, 0, CounterBlock{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    fake.failArrayAt = 0;
    jdoubleArray values = fake.doubles(10);
    EXPECT_EQ(Java_WebSiteTest_getResult(&env, nullptr, 0, values, 1, store.shmid(), 0, store.address()), 0);
    EXPECT_EQ(fake.described, 1);
    EXPECT_EQ(fake.thrown, std::vector<std::string>{"Shared memory Not Found - Error From 'c'"});
    EXPECT_EQ(store.result(0).sitesUpdated, 1);
}

// Same failure as for a site read, but this method ends with nothing pending: the caller sees only
// the 0.
TEST_F(ReporterJni, TotalsReadWhoseArrayCannotBeTakenClearsTheExceptionAndThrowsNothing) {
    store.publishTotals(0, CounterBlock{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    fake.failArrayAt = 0;
    EXPECT_EQ(Java_WebServerTest_getResult(&env, nullptr, fake.doubles(10), 1, store.shmid(), store.address()), 0);
    EXPECT_EQ(fake.described, 1);
    EXPECT_EQ(fake.pending, nullptr);
    EXPECT_TRUE(fake.thrown.empty());
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
}

TEST_F(ReporterJni, SuccessfulReadsCopyBackAndRefusedOnesDoNot) {
    store.publishTotals(0, CounterBlock{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    jdoubleArray values = fake.doubles(12);
    EXPECT_EQ(Java_WebServerTest_getResult(&env, nullptr, values, 1, store.shmid(), store.address()), 1);
    // The block's order differs from the array's: its third to sixth values, 3, 4, 5, 6 (sent,
    // received, errors, aborted), come out as 6, 5, 3, 4. The two elements after the tenth keep
    // their -1.
    EXPECT_EQ(obj(values)->doubles, (std::vector<double>{1, 2, 6, 5, 3, 4, 7, 8, 9, 10, -1, -1}));
    EXPECT_EQ(fake.copiedBack, 1);

    jdoubleArray untouched = fake.doubles(10);
    // Three refusals by argument: address 0, site -1 and a null array. Each returns 0 without
    // copying back or raising an exception.
    EXPECT_EQ(Java_WebServerTest_getResult(&env, nullptr, untouched, 1, store.shmid(), 0), 0);
    EXPECT_EQ(Java_WebSiteTest_getResult(&env, nullptr, -1, untouched, 1, store.shmid(), -1, store.address()), 0);
    EXPECT_EQ(Java_WebSiteTest_getResult(&env, nullptr, 0, nullptr, 1, store.shmid(), 0, store.address()), 0);
    EXPECT_EQ(obj(untouched)->doubles, std::vector<double>(10, -1.0));
    EXPECT_EQ(fake.copiedBack, 1);
    EXPECT_EQ(fake.described, 0);
}

TEST_F(ReporterJni, CategoryReadWhoseRowCannotBeTakenThrowsAndConsumesNothing) {
    store.publishCategory(0, 0, 0, CategoryResult{1, 1, 0, 0, 0, 0, 0.5});
    // Row 0 is taken and row 1 fails, so the reporter has to give back a row it already holds
    // without copying it.
    fake.failArrayAt = 1;
    jobjectArray rows = fake.array({fake.doubles(6), fake.doubles(6)});
    EXPECT_EQ(Java_WebSiteTransactionTest_getResult(&env, nullptr, 0, rows, 2, 1, store.shmid(), 0, store.address()), 0);
    // Messages are compared to the letter: this one has a lower-case "from", while the site read
    // and the category push use "From".
    EXPECT_EQ(fake.thrown, std::vector<std::string>{"Shared memory Not Found - Error from 'c'"});
    EXPECT_EQ(fake.copiedBack, 0);
    EXPECT_EQ(store.result(0).categoriesUpdated, 1);
}

TEST_F(ReporterJni, CategoryReadFillsRowsAndNeverIndexesPastTheOuterArray) {
    store.publishCategory(0, 0, 1, CategoryResult{10, 2, 1, 0, 3, 0, 0.5});
    jobjectArray rows = fake.array({fake.doubles(6), fake.doubles(7)});
    EXPECT_EQ(Java_WebSiteTransactionTest_getResult(&env, nullptr, 0, rows, 2, 1, store.shmid(), 0, store.address()), 1);
    // The row holds requests 2, errors 1, aborted 0, sent 10, the average time and 3 in flight.
    // The average fits 0.5 / (2 - 1), the time sum over requests less errors. The seventh element
    // is beyond the six results and stays -1.
    EXPECT_EQ(obj(rows)->elements[1]->doubles, (std::vector<double>{2, 1, 0, 10, 0.5, 3, -1}));
    // Row 0 counts as well, although no figures were published for category 0.
    EXPECT_EQ(fake.copiedBack, 2);
    // More categories than rows: refused, without asking for a row that is not there.
    EXPECT_EQ(Java_WebSiteTransactionTest_getResult(&env, nullptr, 0, rows, 5, 1, store.shmid(), 0, store.address()), 0);
    EXPECT_EQ(fake.copiedBack, 2);
    EXPECT_EQ(fake.described, 0);
}

// Both push methods share one signature, so a single pointer type serves them; they differ in the
// messages expected after a failure.
struct PushCall {
    const char* name;
    decltype(&Java_WebSiteTest_sendConfigInfo) call;
    std::vector<std::string> thrown;
};

// Texts are taken before anything is written to the store, so a failure halfway must leave name,
// category count and version as they were.
TEST_F(ReporterJni, PushWhoseTextCannotBeTakenIsRefusedWhole) {
    const PushCall calls[] = {
        {"site", Java_WebSiteTest_sendConfigInfo, {}},
        {"categories", Java_WebSiteTransactionTest_sendConfigInfo, {"Shared memory Not Found - Error From 'c'"}},
    };
    for (const auto& c : calls) {
        fake.thrown.clear();
        // failStringAt is measured against the running count. Without this reset the second push
        // would start at 4 and never reach the failing index 3.
        fake.stringsTaken = fake.stringsReleased = 0;
        fake.failStringAt = 3;   // after both names and the first pattern
        const jint rc = c.call(&env, nullptr, 0, fake.strings({"a", "b"}), fake.strings({"/a", "/b"}), 2,
                               store.shmid(), 60, fake.string("www.example.com"), 1, fake.strings({"x.example.com"}),
                               1, store.address());
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(fake.stringsReleased, 3) << c.name;
        EXPECT_EQ(fake.thrown, c.thrown) << c.name;
        if (c.thrown.empty()) {
            EXPECT_EQ(fake.pending, nullptr) << c.name;
        }
        // The category push leaves its exception pending, and the fakes report a failure when
        // called in that state.
        fake.pending = nullptr;
        EXPECT_EQ(store.config().siteName[0][0], '\0') << c.name;
        EXPECT_EQ(store.config().categoryCount[0], 0) << c.name;
        EXPECT_EQ(store.config().configVersion, CONFIG_NONE) << c.name;
    }
}

// Counts are stored as passed, 4 categories and 6 aliases, while missing entries become empty
// ones.
TEST_F(ReporterJni, PushTakesOnlyEntriesThatExistAndReleasesEveryText) {
    // Counts above the arrays' lengths and null entries.
    jobjectArray names = fake.array({fake.string("one"), nullptr});
    const jint rc = Java_WebSiteTransactionTest_sendConfigInfo(
        &env, nullptr, 2, names, fake.strings({"/p|/q"}), 4, store.shmid(), 30, nullptr, 3,
        fake.strings({"a.example.com"}), 6, store.address());
    EXPECT_EQ(rc, 1);
    // One name, one pattern and one alias. The null name, the null site name and the positions
    // beyond the arrays' ends take no text.
    EXPECT_EQ(fake.stringsTaken, 3);
    EXPECT_EQ(fake.described, 0);
    EXPECT_TRUE(fake.thrown.empty());
    const ConfigArea& c = store.config();
    EXPECT_EQ(c.categoryCount[2], 4);
    EXPECT_STREQ(c.category[2][0].name, "one");
    // The bar in "/p|/q" separates two sections of one pattern.
    EXPECT_EQ(c.category[2][0].sectionCount, 2);
    EXPECT_STREQ(c.category[2][1].name, "");
    EXPECT_EQ(c.category[2][3].sectionCount, 0);
    EXPECT_EQ(c.aliasCount[2], 6);
    EXPECT_STREQ(c.siteAlias[2][0], "a.example.com");
    EXPECT_EQ(c.siteCount, 3);
    EXPECT_EQ(c.publishPeriod, 10);
}

// The largest push: every category name and pattern and every alias are
// held at once, well over the 16 local references of the method's own frame.
TEST_F(ReporterJni, LargestPushStaysWithinItsLocalReferences) {
    std::vector<std::string> names, patterns, aliases;
    for (int c = 0; c < MAX_CATEGORIES; ++c) {
        names.push_back("category" + std::to_string(c));
        patterns.push_back("/c" + std::to_string(c) + "/*");
    }
    for (int a = 0; a < MAX_SITE_ALIASES; ++a) aliases.push_back("alias" + std::to_string(a) + ".example.com");
    // The frames are not reset between the two calls, so references the first leaves in the base
    // frame also count against the second.
    for (auto call : {Java_WebSiteTest_sendConfigInfo, Java_WebSiteTransactionTest_sendConfigInfo}) {
        EXPECT_EQ(call(&env, nullptr, 9, fake.strings(names), fake.strings(patterns), MAX_CATEGORIES, store.shmid(),
                       60, fake.string("www.example.com"), 10, fake.strings(aliases), MAX_SITE_ALIASES,
                       store.address()),
                  1);
    }
    EXPECT_EQ(store.config().categoryCount[9], MAX_CATEGORIES);
    EXPECT_STREQ(store.config().siteAlias[9][5], "alias5.example.com");
    // Only the base frame is left: each pushed frame was popped again.
    EXPECT_EQ(fake.frames.size(), 1u);
}

}  // namespace
