/* A role given as a plain number, as a C caller may pass any int where the
 * header says start_mode: C++ could not even form such a value. */
#include "support/role_number.h"

int socket_of_role_number(int role) { return zavik_socket((start_mode)role); }
