#include "nat/probe.h"
