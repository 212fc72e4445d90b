#include "version/version.h"
