#include "SpeedTracker.h"
