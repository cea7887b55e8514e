#include "p2p/pairing/client.h"
