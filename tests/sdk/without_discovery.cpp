// Stands in for the browser thread in tests that need a tracker cache that
// only they fill: discovery would find their devices, and other tests'
// devices, and re-arm records the tests want left alone.
#include "eyetrackerbrowser.h"

void eyetrackerbrowser_initialize() {}

void eyetrackerbrowser_terminate() {}
