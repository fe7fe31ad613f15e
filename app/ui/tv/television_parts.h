#pragma once

#include "main.h"

// The television build's additions: its platform bridge, the receiver role
// and the receiver page.
TelevisionParts televisionParts();
