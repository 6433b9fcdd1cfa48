// The callback registry's functions against a real SDK and a fake device, in
// an embedded interpreter: what a removal leaves in the SDK.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "py_qarelpro_internal.h"
#include "sdk_fixture.h"

namespace {

class PyCallbacksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Py_Initialize();
        // Sinks take the interpreter lock from SDK threads.
        main_thread = PyEval_SaveThread();
    }

    // A new callable, made under the interpreter lock.
    static PyObject* new_callable() {
        PyGILState_STATE state = PyGILState_Ensure();
        PyObject* list = PyList_New(0);
        PyObject* append = PyObject_GetAttrString(list, "append");
        Py_DECREF(list);
        PyGILState_Release(state);
        return append;
    }

    static void release(py_release_slot& slot) {
        PyGILState_STATE state = PyGILState_Ensure();
        for (PyObject* object : slot.objects) Py_XDECREF(object);
        PyGILState_Release(state);
        slot.objects.clear();
    }

    static PyThreadState* main_thread;
};

PyThreadState* PyCallbacksTest::main_thread = nullptr;

std::atomic<int> own_errors{0};

void count_own_error(QarelProStreamErrorData*, void*) { ++own_errors; }

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST_F(PyCallbacksTest, OneRemovalOfStreamErrorsTakesEveryNodeOfTheTracker) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    fake_device device("py-callbacks", "SN-PY-1");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    const auto handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(tracker));
    py_handles_add(handle);

    py_release_slot slot;
    ASSERT_EQ(py_add_callback(4, handle, new_callable(), &slot), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(py_add_callback(4, handle, new_callable(), &slot), QAREL_PRO_STATUS_OK);
    EXPECT_TRUE(slot.objects.empty());
    // The sink hears a report once per node while both are registered.
    uint64_t before = py_callbacks_sink_calls(4);
    ASSERT_EQ(qarel_pro_report_stream_error(tracker, "both"), QAREL_PRO_STATUS_OK);
    EXPECT_TRUE(wait_for([&] { return py_callbacks_sink_calls(4) == before + 2; }));

    ASSERT_EQ(py_remove_callback(4, handle, &slot), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(slot.objects.size(), 2u);
    release(slot);

    // Reports go out one at a time, to every node in turn: once our own
    // callback has the second, the first reached every node there is.
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, count_own_error, nullptr), QAREL_PRO_STATUS_OK);
    before = py_callbacks_sink_calls(4);
    ASSERT_EQ(qarel_pro_report_stream_error(tracker, "first"), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_report_stream_error(tracker, "second"), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_for([] { return own_errors == 2; }));
    EXPECT_EQ(py_callbacks_sink_calls(4), before);
    qarel_pro_unsubscribe_from_stream_errors(tracker, count_own_error);
}

}  // namespace
