#include "engine/transport/anytls/session/session.h"
