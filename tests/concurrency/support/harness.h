// The integration harness, shared with the concurrency tests.
#pragma once
#include "integration/support/harness.h"
