// The Lua source of the Redis router's operations (redis_router_script.cpp
// describes the keys it keeps).
#pragma once

#include <string>

namespace px::gate {

const char* RedisRouterScript();
// The same operations, first making a session write (kCommitSessionLua). KEYS: the write's, then
// the router's; ARGV: how many keys and arguments are the write's, its arguments, the router's.
// The router's reply gains a sixth element, the write's answer; a refused write runs nothing.
std::string RedisRouterClaimingScript();

}  // namespace px::gate
