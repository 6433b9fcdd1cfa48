// System interface: contexts with pooled mutexes, events and threads, clocks.
#pragma once
