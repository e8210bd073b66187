// IStatefulModule serves both module revisions and lives in the base library:
// tamberline/IStatefulModule.h. This path keeps working for modules written
// against it.
#pragma once

#include "tamberline/IStatefulModule.h"
