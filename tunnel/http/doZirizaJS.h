// The built-in browser script of the local HTTP front end.
#pragma once

#include "qvType.h"

#define DOZIRIZA_JS_LEN 2065

// A new copy of the script (DOZIRIZA_JS_LEN characters and a terminating NUL, freed with
// delete[]) and its length in *lpuLen; null when out of memory.
char* doZirizaJSLoad(u32* lpuLen);
