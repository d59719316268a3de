#include "nat/detect.h"
