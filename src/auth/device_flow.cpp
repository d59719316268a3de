#include "auth/device_flow.h"
