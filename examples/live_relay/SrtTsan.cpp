// The relay makes transport connections: under ThreadSanitizer it leaves out
// the reports that arise inside libsrt alone, as the test programs do (the
// reasons are in the header).
#include "support/SrtTsan.h"
