#include "testing/process.h"
