// The records are defined in host/preview; this unit only makes sure the host manager's header
// stands on its own.
#include "host/hostmanager/checkerror.h"
