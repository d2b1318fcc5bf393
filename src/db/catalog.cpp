#include "db/catalog.h"
