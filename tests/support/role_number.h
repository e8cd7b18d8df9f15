// zavik_socket called from C with any number as the role.
#pragma once

#include "zavik.h"

#ifdef __cplusplus
extern "C" {
#endif

int socket_of_role_number(int role);

#ifdef __cplusplus
}
#endif
