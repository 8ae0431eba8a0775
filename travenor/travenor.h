// The Travenor scenario engine. It reaches its Orvane only through the
// instance it is given, by operation name, and never imports brenvik.orvane.
#pragma once

#include "common/py.h"
