#pragma once
// The hover lift is the interface kit's (one class for the arrangement and the controls).
#include "Vistrel/ui/HoverLift.h"
