#include "platform/fd.h"
