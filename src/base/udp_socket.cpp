#include "base/udp_socket.h"
