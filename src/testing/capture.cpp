#include "testing/capture.h"
