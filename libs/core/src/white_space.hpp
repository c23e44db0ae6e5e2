// The trimming helpers now live in the public header.
#pragma once

#include "quarn_core/white_space.hpp"
