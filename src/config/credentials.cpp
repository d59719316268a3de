#include "config/credentials.h"
