#pragma once

#include "platform/decl/Types.h"
