// The launcher of corvid-sim lives with the simulator (sim/launch/): the tests include it
// from here as before.
#pragma once

#include "sim/launch/sim_launch.h"
