// The integration harness, compiled into the concurrency tests too.
#include "integration/support/harness.cpp"
