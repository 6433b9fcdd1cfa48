// Device settings and calibration: the steps each entry point runs on the
// tracker's task thread, and the display-area conversion that the
// notification stream shares.
#pragma once

#include <cstddef>

#include "qarel.h"
#include "qarel_pro.h"

// Takes three corners (top-left, bottom-left and top-right) and writes the area to out. No fourth
// corner is passed, so the call has only these three to go by. Its output type is the same
// QarelProDisplayArea that settings_get_display_area fills.
void display_area_convert_coordinates_to_display_area(const QarelProPoint3D* top_left,
                                                      const QarelProPoint3D* bottom_left,
                                                      const QarelProPoint3D* top_right, QarelProDisplayArea* out);

// The client's corners in the SDK's order.
void track_box_convert_from_ol(const qarel_track_box_t* box, QarelProTrackBox* out);

// frequencies is a caller array whose length is given as capacity. count is a separate out value,
// so the array and the number reported are two distinct outputs.
QarelProStatus settings_get_all_gaze_output_frequencies(QarelProEyeTracker* tracker, float* frequencies, int capacity,
                                                        int* count);
// Reads back a single float. The setter below takes one plain float value instead of a pointer.
QarelProStatus settings_get_gaze_output_frequency(QarelProEyeTracker* tracker, float* frequency);
QarelProStatus settings_set_gaze_output_frequency(QarelProEyeTracker* tracker, float frequency);
// Same array, capacity and count shape as the frequency list, here for QarelProEyeTrackingMode
// values.
QarelProStatus settings_get_all_eye_tracking_modes(QarelProEyeTracker* tracker, QarelProEyeTrackingMode* modes,
                                                   int capacity, int* count);
// mode is a caller char buffer passed with no length, so its size is settled outside this
// signature. The setter takes a const string of the same kind.
QarelProStatus settings_get_eye_tracking_mode(QarelProEyeTracker* tracker, char* mode);
QarelProStatus settings_set_eye_tracking_mode(QarelProEyeTracker* tracker, const char* mode);
// The coordinates type is distinct from QarelProDisplayArea: the getter, the setter and
// settings_get_display_area each use their own struct.
QarelProStatus settings_get_display_area_coordinates(QarelProEyeTracker* tracker,
                                                     QarelProDisplayAreaCoordinates* coordinates);
QarelProStatus settings_set_display_area_coordinates(QarelProEyeTracker* tracker,
                                                     const QarelProDisplayAreaCoordinates* coordinates);
QarelProStatus settings_get_display_area(QarelProEyeTracker* tracker, QarelProDisplayArea* display_area);
// Fills the same QarelProTrackBox type that track_box_convert_from_ol writes.
QarelProStatus settings_get_track_box(QarelProEyeTracker* tracker, QarelProTrackBox* track_box);
QarelProStatus settings_get_hmd_lens_configuration(QarelProEyeTracker* tracker,
                                                   QarelProHMDLensConfiguration* lens_configuration);
QarelProStatus settings_set_hmd_lens_configuration(QarelProEyeTracker* tracker,
                                                   const QarelProHMDLensConfiguration* lens_configuration);
// The name is a const char string passed without a length.
QarelProStatus settings_set_device_name(QarelProEyeTracker* tracker, const char* name);
// Takes the state as a plain int and writes into text, a caller buffer that also comes without a
// length.
QarelProStatus settings_get_state_string(QarelProEyeTracker* tracker, int state, char* text);
QarelProStatus settings_get_geometry_mounting(QarelProEyeTracker* tracker, QarelProGeometryMounting* mounting);

QarelProStatus calibration_enter_calibration_mode(QarelProEyeTracker* tracker);
QarelProStatus calibration_leave_calibration_mode(QarelProEyeTracker* tracker);
QarelProStatus calibration_compute_and_apply(QarelProEyeTracker* tracker);
// calibrated_eyes is an int out value. The monocular calls below select and report eyes through
// plain ints as well.
QarelProStatus calibration_monocular_compute_and_apply(QarelProEyeTracker* tracker, int* calibrated_eyes);
QarelProStatus screen_based_calibration_collect_data(QarelProEyeTracker* tracker, float x, float y);
QarelProStatus screen_based_calibration_discard_data(QarelProEyeTracker* tracker, float x, float y);
// selected_eye is an input and collected_eyes is an out value; x and y name the point as in the
// binocular collect.
QarelProStatus screen_based_monocular_calibration_collect_data(QarelProEyeTracker* tracker, int selected_eye,
                                                               int* collected_eyes, float x, float y);
QarelProStatus screen_based_monocular_calibration_discard_data(QarelProEyeTracker* tracker, int selected_eye,
                                                               float x, float y);
// Takes a three-coordinate point, where the screen-based calls take only x and y.
QarelProStatus hmd_based_calibration_collect_data(QarelProEyeTracker* tracker, float x, float y, float z);
// Passes raw bytes with their size. calibration_retrieve below uses the same void pointer and
// size_t form, with capacity bounding the buffer and size as an out value.
QarelProStatus calibration_apply(QarelProEyeTracker* tracker, const void* data, size_t size);
QarelProStatus calibration_retrieve(QarelProEyeTracker* tracker, void* buffer, size_t capacity, size_t* size);
// Capacity and count are size_t here, unlike the int capacity and count of the settings lists.
QarelProStatus calibration_get_calibration_result(QarelProEyeTracker* tracker, QarelProCalibrationPoint* points,
                                                  size_t capacity, size_t* count);
