// Status conversions and names: the client-error table, the names of the
// unused and out-of-range values, and the line an unknown value writes.
#include <gtest/gtest.h>

#include <string>

#include "qarel_pro_internal.h"

namespace {

// expected[e] is the status for client error e. Errors 2, 19 and 21 fall back to 200 and print one
// line. Error 1 also maps to 200 but prints nothing, and 18 shares 204 with error 5.
TEST(SdkConversions, ClientErrorsToStatuses) {
    // Client errors 0..21; 2 and 19 have no status, 21 is out of range: 200.
    const int expected[] = {0,   200, 200, 202, 203, 204, 205, 206, 209, 210, 211,
                            212, 213, 214, 215, 216, 217, 218, 204, 200, 409, 200};
    for (int error = 0; error <= 21; ++error) {
        SCOPED_TRACE(error);
        // Captured around each single call, so a printed line is tied to the error that caused it.
        testing::internal::CaptureStdout();
        EXPECT_EQ(convert_ol_error_code(error), expected[error]);
        std::string printed = testing::internal::GetCapturedStdout();
        bool unknown = error == 2 || error == 19 || error == 21;
        // Known codes print nothing, including the ones that share a status.
        EXPECT_EQ(printed, unknown ? "unknown code in convert_ol_error_code: " + std::to_string(error) + "\n" : "");
    }
}

TEST(SdkConversions, OtherTables) {
    // Pro states 0 and 1 map to 4 and 5, and validity 0 and 2 map to -1 and 1.
    EXPECT_EQ(convert_pro_state_to_ol_state(0), 4);
    EXPECT_EQ(convert_pro_state_to_ol_state(1), 5);
    EXPECT_EQ(convert_ol_eye_image_type(2), 2);
    EXPECT_EQ(convert_ol_calibration_eye_validity(0), -1);
    EXPECT_EQ(convert_ol_calibration_eye_validity(2), 1);
    // The three unknown inputs each print one line, in call order, naming their converter.
    testing::internal::CaptureStdout();
    convert_pro_state_to_ol_state(2);
    convert_ol_eye_image_type(3);
    convert_ol_calibration_eye_validity(-1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unknown code in convert_pro_state_to_ol_state: 2\n"
              "unknown code in convert_ol_eye_image_type: 3\n"
              "unknown code in convert_ol_calibration_eye_validity: -1\n");
    // Out-of-range image types and validities get the matching UNKNOWN name.
    EXPECT_STREQ(convert_eye_image_type_to_string(2), "QAREL_PRO_EYE_IMAGE_TYPE_MULTI_ROI");
    EXPECT_STREQ(convert_eye_image_type_to_string(7), "QAREL_PRO_EYE_IMAGE_TYPE_UNKNOWN");
    EXPECT_STREQ(convert_calibration_eye_validity_to_string(-1),
                 "QAREL_PRO_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED");
    EXPECT_STREQ(convert_calibration_eye_validity_to_string(2), "QAREL_PRO_CALIBRATION_EYE_VALIDITY_UNKNOWN");
}

// Values between 17 and 200, at 201, past 218, past 410, and -1 all get QAREL_PRO_STATUS_UNKNOWN.
TEST(SdkConversions, StatusNames) {
    const struct {
        int status;
        const char* name;
    } cases[] = {
        {0, "QAREL_PRO_STATUS_OK"},
        {17, "QAREL_PRO_STATUS_ALREADY_INITIALIZED"},
        {18, "QAREL_PRO_STATUS_UNKNOWN"},
        {19, "QAREL_PRO_STATUS_UNKNOWN"},
        {200, "QAREL_PRO_STATUS_OL_INTERNAL"},
        {201, "QAREL_PRO_STATUS_UNKNOWN"},
        {204, "QAREL_PRO_STATUS_OL_CONNECTION_FAILED"},
        {218, "QAREL_PRO_STATUS_OL_TOO_MANY_SUBSCRIBERS"},
        {219, "QAREL_PRO_STATUS_UNKNOWN"},
        {410, "QAREL_PRO_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED"},
        {411, "QAREL_PRO_STATUS_UNKNOWN"},
        {-1, "QAREL_PRO_STATUS_UNKNOWN"},
    };
    // The status value is streamed into the failure message to show which row failed.
    for (const auto& c : cases) EXPECT_STREQ(convert_status_to_string(c.status), c.name) << c.status;
}

}  // namespace
