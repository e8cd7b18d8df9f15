// The one way a failure's reason reaches standard error; see failure.h.
#include "failure.h"

#include <cstdarg>
#include <cstdio>

namespace zavik::failure {

void say(const char* format, ...) {
    char reason[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "zavik: %s\n", reason);  // one call, so that the line stays whole
}

}  // namespace zavik::failure
