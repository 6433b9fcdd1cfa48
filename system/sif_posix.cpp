// POSIX system interface.
#include "sif_posix.h"
