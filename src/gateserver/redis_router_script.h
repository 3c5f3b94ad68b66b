// The Lua library of the Redis router's operations (redis_router_script.cpp describes the keys
// it keeps).
#pragma once

#include "gateserver/redis_link.h"

namespace px::gate {

// Functions: "route" (the router's operations) and "claim_route", the same making a session
// write (kCommitSessionLua) first. claim_route's KEYS: the write's, then the router's; ARGV: how
// many keys and arguments are the write's, its arguments, the router's. The router's reply gains
// a sixth element, the write's answer; a refused write runs nothing.
const RedisLibrary& RedisRouterLibrary();

}  // namespace px::gate
