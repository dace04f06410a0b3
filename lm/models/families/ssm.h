#pragma once
// The state-space step now lives with the model blocks; these names stay for older callers.
#include "lm/models/blocks/ssm.h"

namespace lm {
using blocks::segmentSum;
using blocks::SSMKernelManager;
using blocks::stateSpaceConv;
using blocks::stateSpaceQuadratic;
using blocks::stateSpaceTimeStep;
using blocks::stateSpaceUpdate;
using blocks::TimeStepLimit;
}  // namespace lm
