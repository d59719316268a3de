#include "ui/language.h"
