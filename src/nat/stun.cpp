#include "nat/stun.h"
