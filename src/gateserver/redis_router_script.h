// The Lua source of the Redis router's operations (redis_router_script.cpp
// describes the keys it keeps).
#pragma once

namespace px::gate {

const char* RedisRouterScript();

}  // namespace px::gate
