// The donor of the tests' precompiled GoogleTest header: no tests of its own.
#include <gtest/gtest.h>
