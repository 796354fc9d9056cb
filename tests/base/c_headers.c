/* The public headers must stay valid C. */
#include "le/le.h"
#include "le/le_a2x.h"

int le_c_headers_compile(void) { const char* (*getters[])(void) = {le_last_error, le_a2x_last_error}; return kHostKpRows + (int)(sizeof getters / sizeof getters[0]); }
