#include "ui/gui_server.h"
