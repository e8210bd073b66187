// The one definition of the symbol of the layout this library is built with.
#include "tamberline/JsonAbi.h"

extern "C" {
const char TAMBERLINE_JSON_ABI_SYMBOL = 0;
}
