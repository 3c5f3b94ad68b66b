// The Redis router's state changes, one Lua script so that each call's checks
// and deliveries happen atomically on the server. Names arrive folded (ASCII
// upper case) by the caller; display names are kept beside them.
//
// Keys (all under px:r:):
//   p:F    hash  name, id (login ID), info, vis, ntf, qb (queued bytes), gn/gt (node and token of a held Get),
//                seen (server time of its last call)
//   node:N       present while node N is alive (refreshed by it)
//   q:F    list  queued items, each a packed list (see Pack)
//   f:F    list  what the last Get answer carried (item, message bytes, ...), kept until the
//                login's next Get shows it arrived; p:F's fs names the session it went to
//   c:F    set   users F exchanged messages with;  kb:F set: users that have F among theirs
//   g:F    hash  own groups: folded group -> group as first given
//   gm:F:G hash  members of F's group G: folded member -> member name
//   mo:F   hash  groups F is in: owner+group -> packed {owner, group, group as given}
//   m:ID   hash  d (message bytes), rc (queues holding it)
//   ub:F   hash  sender -> bytes of its messages in q:F (flow control)
//   fw:F   hash  "NODE\nTOKEN" -> expiry (ms): Put answers waiting on node NODE for F's next take
//   peers (set), mem, memPeak, msgid, stats (hash)
//   done:NODE:N  the reply of a call, kept five minutes (see KEYS[1] below)
#include "gateserver/redis_router_script.h"

#include "gateserver/redis_sessions.h"

namespace px::gate {

const char* RedisRouterScript() {
  return R"LUA(
local P = 'px:r:'
local op, node = ARGV[1], ARGV[2]
-- KEYS[1], when given, keeps this call's reply for a while: a call whose reply
-- was lost with the connection is sent again under the same key and gets the
-- same reply instead of running twice (items taken twice, rows delivered twice).
local replayKey = KEYS[1]
if replayKey then
  local kept = redis.call('GET', replayKey)
  if kept then return cmsgpack.unpack(kept) end
end
local maxItems, maxBytes, budget = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local NOTICE = 64
local touched, dropped, budgetHit = {}, {}, 0
-- Flow control of a Put: its addressees in order, and those still holding too much of it.
local given, givenOrder, lagging = {}, {}, {}

local function pack(t)
  local out = {}
  for i = 1, #t do out[i] = #t[i] .. ':' .. t[i] end
  return table.concat(out)
end
local function unpack(s)
  local out, pos = {}, 1
  while pos <= #s do
    local colon = string.find(s, ':', pos, true)
    local len = tonumber(string.sub(s, pos, colon - 1))
    out[#out + 1] = string.sub(s, colon + 1, colon + len)
    pos = colon + len + 1
  end
  return out
end
local function pk(F) return P .. 'p:' .. F end
local function qk(F) return P .. 'q:' .. F end
local function ck(F) return P .. 'c:' .. F end
local function kbk(F) return P .. 'kb:' .. F end
local function gk(F) return P .. 'g:' .. F end
local function gmk(F, G) return P .. 'gm:' .. #F .. ':' .. F .. ':' .. G end
local function mok(F) return P .. 'mo:' .. F end
local function mof(O, G) return #O .. ':' .. O .. G end
local function mk(id) return P .. 'm:' .. id end
local function ubk(F) return P .. 'ub:' .. F end
local function fwk(F) return P .. 'fw:' .. F end
local function exists(F) return redis.call('EXISTS', pk(F)) == 1 end
local function display(F) return redis.call('HGET', pk(F), 'name') end
local function hgetall(key)
  local flat, out = redis.call('HGETALL', key), {}
  for i = 1, #flat, 2 do out[#out + 1] = {flat[i], flat[i + 1]} end
  table.sort(out, function(a, b) return a[1] < b[1] end)
  return out
end
local function stat(field, n) redis.call('HINCRBY', P .. 'stats', field, n) end

local function push(F, item, bytes)
  redis.call('RPUSH', qk(F), item)
  redis.call('HINCRBY', pk(F), 'qb', bytes)
  stat('delivered', 1)
  touched[F] = true
end
-- Notices may use twice the item bound; beyond it they are dropped (the caller logs it).
local function notice(F, item)
  if redis.call('LLEN', qk(F)) >= 2 * maxItems then
    dropped[#dropped + 1] = display(F)
    return
  end
  push(F, item, NOTICE)
end

local function newMessage(data)
  local mem = tonumber(redis.call('GET', P .. 'mem') or '0')
  if mem + #data > budget then
    budgetHit = 1
    return nil
  end
  local id = tostring(redis.call('INCR', P .. 'msgid'))
  redis.call('HSET', mk(id), 'd', data, 'rc', 0)
  local now = redis.call('INCRBY', P .. 'mem', #data)
  if now > tonumber(redis.call('GET', P .. 'memPeak') or '0') then redis.call('SET', P .. 'memPeak', now) end
  return id
end
-- n references fewer (0: only drops a message no queue took)
local function release(id, n)
  local rc
  if n > 0 then rc = redis.call('HINCRBY', mk(id), 'rc', -n) else rc = tonumber(redis.call('HGET', mk(id), 'rc')) end
  if rc <= 0 then
    local size = redis.call('HSTRLEN', mk(id), 'd')
    redis.call('DEL', mk(id))
    redis.call('DECRBY', P .. 'mem', size)
  end
end
local function pushMessage(F, fromF, fromName, id, size)
  local n = redis.call('LLEN', qk(F))
  local qb = tonumber(redis.call('HGET', pk(F), 'qb') or '0')
  if n >= maxItems or qb + size > maxBytes then return false end
  redis.call('HINCRBY', mk(id), 'rc', 1)
  push(F, pack({'m', fromName, id}), size)
  redis.call('HINCRBY', ubk(F), fromF, size)
  if F ~= fromF and not given[F] then
    given[F] = true
    givenOrder[#givenOrder + 1] = F
  end
  return true
end

local function nowMs()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
-- F took its queue, or ended: every Put answer still waiting for it may go.
local function releaseWaits(F)
  local waits, t = redis.call('HGETALL', fwk(F)), nil
  for i = 1, #waits, 2 do
    t = t or nowMs()
    if tonumber(waits[i + 1]) >= t then
      local nl = string.find(waits[i], '\n', 1, true)
      redis.call('PUBLISH', P .. 'wake:' .. string.sub(waits[i], 1, nl - 1),
                 'f' .. string.sub(waits[i], nl + 1) .. '\n' .. F)
    end
  end
  redis.call('DEL', fwk(F), ubk(F))
end
-- A Get held by a live node takes the queue as soon as its node hears of it.
local function taking(F)
  local gn = redis.call('HGET', pk(F), 'gn')
  return gn and redis.call('EXISTS', P .. 'node:' .. gn) == 1
end
-- The addressees of this Put holding more than `hold` bytes of F's messages: the Put's answer
-- waits (on this node, under `token`) until they take them, for `ms` at most.
local function flowCheck(F, token, hold, ms)
  local t = nowMs()
  for _, uF in ipairs(givenOrder) do
    if tonumber(redis.call('HGET', ubk(uF), F) or '0') > hold and not taking(uF) then
      lagging[#lagging + 1] = uF
      local waits = redis.call('HGETALL', fwk(uF))
      for i = 1, #waits, 2 do
        if tonumber(waits[i + 1]) < t then redis.call('HDEL', fwk(uF), waits[i]) end
      end
      -- A second of slack: the node's own bound answers it, Redis only forgets it later.
      redis.call('HSET', fwk(uF), node .. '\n' .. token, t + ms + 1000)
    end
  end
end

-- Group change notice for the owner (under its own name) and the member (under the owner's).
local function groupNotice(oF, mF, mName, group, on)
  local oName = display(oF)
  local flag = on and '1' or '0'
  local info = ''
  if on and mF then info = redis.call('HGET', pk(mF), 'info') or '' end
  notice(oF, pack({'g', oName, flag, group, mName, info}))
  if not mF then return end
  local oinfo = ''
  if on then oinfo = redis.call('HGET', pk(oF), 'info') or '' end
  notice(mF, pack({'g', oName, flag, group, oName, oinfo}))
end

local function leave(oF, gF, group, mF, given)
  local gm = gmk(oF, gF)
  local stored = redis.call('HGET', gm, mF)
  if not stored then return end
  redis.call('HDEL', gm, mF)
  local member = nil
  if exists(mF) then
    member = mF
    redis.call('HDEL', mok(mF), mof(oF, gF))
    touched[mF] = true
  end
  groupNotice(oF, member, given or stored, group, false)
  touched[oF] = true
end

local function takeAll(F)
  local items = redis.call('LRANGE', qk(F), 0, -1)
  redis.call('DEL', qk(F))
  redis.call('HSET', pk(F), 'qb', 0)
  releaseWaits(F)
  local out = {}
  for _, item in ipairs(items) do
    local t = unpack(item)
    local data = ''
    if t[1] == 'm' then
      data = redis.call('HGET', mk(t[3]), 'd') or ''
      release(t[3], 1)
    end
    out[#out + 1] = item
    out[#out + 1] = data
  end
  return out
end

local function fk(F) return P .. 'f:' .. F end
-- A Get's answer: what the previous answer carried when that never went out (this Get is a
-- retry on the same session), then the queue. The answer is kept in f:F until the next Get,
-- since the node sending it may die before it goes out.
local function answer(F, session, resent)
  local out = {}
  if resent == '1' and redis.call('HGET', pk(F), 'fs') == session then out = redis.call('LRANGE', fk(F), 0, -1) end
  redis.call('DEL', fk(F))
  if redis.call('LLEN', qk(F)) > 0 then
    for _, v in ipairs(takeAll(F)) do out[#out + 1] = v end
  end
  for _, v in ipairs(out) do redis.call('RPUSH', fk(F), v) end
  redis.call('HSET', pk(F), 'fs', session)
  return out
end

local function endPeer(F)
  local p = pk(F)
  local name = display(F)
  -- The logout first: whoever watched this user learns why its groups end right after.
  if redis.call('HGET', p, 'vis') == '1' then
    for _, oF in ipairs(redis.call('SMEMBERS', kbk(F))) do
      if oF ~= F and redis.call('HGET', pk(oF), 'ntf') == '1' then notice(oF, pack({'o', name})) end
    end
  end
  for _, g in ipairs(hgetall(gk(F))) do
    for _, m in ipairs(hgetall(gmk(F, g[1]))) do leave(F, g[1], g[2], m[1]) end
    redis.call('DEL', gmk(F, g[1]))
  end
  redis.call('DEL', gk(F))
  for _, e in ipairs(hgetall(mok(F))) do
    local t = unpack(e[2])
    if exists(t[1]) then leave(t[1], t[2], t[3], F) end
  end
  redis.call('DEL', mok(F))
  touched[F] = nil
  local gn, gt = redis.call('HGET', p, 'gn'), redis.call('HGET', p, 'gt')
  if gn then redis.call('PUBLISH', P .. 'wake:' .. gn, 'x' .. gt .. '\n' .. F) end
  local counts = {}
  for _, item in ipairs(redis.call('LRANGE', qk(F), 0, -1)) do
    local t = unpack(item)
    if t[1] == 'm' then counts[t[3]] = (counts[t[3]] or 0) + 1 end
  end
  for id, n in pairs(counts) do release(id, n) end
  redis.call('DEL', qk(F), fk(F))
  releaseWaits(F)
  for _, c in ipairs(redis.call('SMEMBERS', ck(F))) do redis.call('SREM', kbk(c), F) end
  redis.call('DEL', ck(F))
  redis.call('DEL', p)
  redis.call('SREM', P .. 'peers', F)
end

local function now() return tonumber(redis.call('TIME')[1]) end

-- The peer of this login; a peer of an older login of the name ends first.
local function acquire(F, id, name, info)
  local cur = redis.call('HGET', pk(F), 'id')
  if cur and cur ~= id then
    endPeer(F)
    cur = nil
  end
  if not cur then
    redis.call('HSET', pk(F), 'id', id, 'name', name, 'vis', '0', 'ntf', '0', 'qb', '0')
    redis.call('SADD', P .. 'peers', F)
  end
  redis.call('HSET', pk(F), 'info', info, 'seen', now())
end
local function current(F, id) return redis.call('HGET', pk(F), 'id') == id end

-- Tells the nodes holding the Gets of the touched users that news arrived.
local function wake()
  for F, _ in pairs(touched) do
    local gn = redis.call('HGET', pk(F), 'gn')
    if gn and redis.call('LLEN', qk(F)) > 0 then redis.call('PUBLISH', P .. 'wake:' .. gn, 'w' .. F) end
  end
end

local function row(F, myName, kind, g, gF, user, uF, d)
  if kind == 'to' then
    if not exists(uF) then return 'user not logged in' end
    local id = newMessage(d)
    if not id or not pushMessage(uF, F, myName, id, #d) then
      if id then release(id, 0) end
      return 'queue of the addressee is full'
    end
    redis.call('SADD', ck(F), uF)
    redis.call('SADD', kbk(uF), F)
    redis.call('SADD', ck(uF), F)
    redis.call('SADD', kbk(F), uF)
    return ''
  elseif kind == 'fn' then
    if redis.call('HEXISTS', gk(F), gF) == 0 then return 'not a group of the sender' end
    local id = newMessage(d)
    local why = ''
    for _, m in ipairs(hgetall(gmk(F, gF))) do
      if exists(m[1]) and (not id or not pushMessage(m[1], F, myName, id, #d)) then
        why = why .. (why == '' and 'queue full for ' or ', ') .. m[2]
      end
    end
    if id then release(id, 0) end
    return why
  elseif kind == 's' then
    if not exists(uF) then return 'user not logged in' end
    if uF == F then return 'cannot join an own group' end
    redis.call('HSETNX', gk(F), gF, g)
    if redis.call('HEXISTS', gmk(F, gF), uF) == 1 then return '' end
    local mName = display(uF)
    redis.call('HSET', gmk(F, gF), uF, mName)
    redis.call('HSET', mok(uF), mof(F, gF), pack({F, gF, g}))
    groupNotice(F, uF, mName, g, true)
    return ''
  elseif kind == 'u' then
    if redis.call('HEXISTS', gk(F), gF) == 0 then return 'not a group of the sender' end
    leave(F, gF, g, uF, user)
    return ''
  elseif kind == 'uf' then
    if redis.call('HEXISTS', gk(F), gF) == 0 then return 'not a group of the sender' end
    for _, m in ipairs(hgetall(gmk(F, gF))) do leave(F, gF, g, m[1]) end
    redis.call('DEL', gmk(F, gF))
    redis.call('HDEL', gk(F), gF)
    return ''
  elseif kind == 't' then
    if not exists(uF) or redis.call('HEXISTS', mok(F), mof(uF, gF)) == 0 then return 'not a member of that group' end
    leave(uF, gF, g, F)
    return ''
  end
  return 'unknown row'
end

-- Every reply: {status, result list, dropped notices' users, budget reached, lagging addressees}.
local status, result = 0, {}
local F = ARGV[6]
if op == 'start' then
  -- F id name info visible notify
  acquire(F, ARGV[7], ARGV[8], ARGV[9])
  local p = pk(F)
  if ARGV[11] == '1' then redis.call('HSET', p, 'ntf', '1') end
  if ARGV[10] == '1' and redis.call('HGET', p, 'vis') ~= '1' then
    redis.call('HSET', p, 'vis', '1')
    -- Users who know this one hear that it is back.
    for _, oF in ipairs(redis.call('SMEMBERS', kbk(F))) do
      if oF ~= F and redis.call('HGET', pk(oF), 'ntf') == '1' then notice(oF, pack({'i', ARGV[8], ARGV[9]})) end
    end
  end
elseif op == 'get' then
  -- F id name info token session resent: answers at once when there is something to
  -- answer, or holds the Get on this node
  acquire(F, ARGV[7], ARGV[8], ARGV[9])
  local p = pk(F)
  local gn, gt = redis.call('HGET', p, 'gn'), redis.call('HGET', p, 'gt')
  if gn then redis.call('PUBLISH', P .. 'wake:' .. gn, 'x' .. gt .. '\n' .. F) end
  result = answer(F, ARGV[11] or '', ARGV[12])
  if #result > 0 then
    redis.call('HDEL', p, 'gn', 'gt')
    status = 1
  else
    redis.call('HSET', p, 'gn', node, 'gt', ARGV[10])
    stat('held', 1)
  end
elseif op == 'take' or op == 'expire' then
  -- F id token session: the Get held here takes what is queued; 'expire' also lets it go
  local p = pk(F)
  if not current(F, ARGV[7]) or redis.call('HGET', p, 'gn') ~= node or redis.call('HGET', p, 'gt') ~= ARGV[8] then
    status = 2
  elseif redis.call('LLEN', qk(F)) > 0 then
    redis.call('HDEL', p, 'gn', 'gt')
    status, result = 1, answer(F, ARGV[9] or '', '0')
  elseif op == 'expire' then
    redis.call('HDEL', p, 'gn', 'gt')
  end
  if status ~= 2 then redis.call('HSET', pk(F), 'seen', now()) end
elseif op == 'sweep' then
  -- stale seconds: ends the peers nobody has heard of for that long whose Get is
  -- not held by a live node (their node died, or their end was never told)
  local stale, t = tonumber(ARGV[7]), now()
  for _, pF in ipairs(redis.call('SMEMBERS', P .. 'peers')) do
    local gn = redis.call('HGET', pk(pF), 'gn')
    local alive = gn and redis.call('EXISTS', P .. 'node:' .. gn) == 1
    if not alive and t - tonumber(redis.call('HGET', pk(pF), 'seen') or '0') > stale then
      result[#result + 1] = display(pF) or pF
      endPeer(pF)
    end
  end
elseif op == 'unhold' then
  -- F token
  local p = pk(F)
  if redis.call('HGET', p, 'gn') == node and redis.call('HGET', p, 'gt') == ARGV[7] then redis.call('HDEL', p, 'gn', 'gt') end
elseif op == 'put' then
  -- F id name info first handled refusedBefore, flow: token (empty: none) bytes ms counted,
  -- then 7 values per row: index kind g gF user uF d
  local id, name = ARGV[7], ARGV[8]
  if ARGV[10] == '1' then
    acquire(F, id, name, ARGV[9])
  elseif not current(F, id) then
    status = 3
  end
  if status == 0 then
    stat('rows', tonumber(ARGV[11]))
    local refused = tonumber(ARGV[12])
    local name = display(F)
    for i = 17, #ARGV, 7 do
      local why = row(F, name, ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4], ARGV[i + 5], ARGV[i + 6])
      if why ~= '' then
        result[#result + 1] = ARGV[i]
        result[#result + 1] = why
        refused = refused + 1
      end
    end
    stat('refused', refused)
    touched[F] = true
    if ARGV[13] ~= '' then
      flowCheck(F, ARGV[13], tonumber(ARGV[14]), tonumber(ARGV[15]))
      if #lagging > 0 and ARGV[16] == '0' then stat('putsHeld', 1) end
    end
  end
elseif op == 'refused' then
  -- F rows: rows refused without being looked at
  stat('rows', tonumber(ARGV[7]))
  stat('refused', tonumber(ARGV[7]))
elseif op == 'end' then
  -- F id
  if current(F, ARGV[7]) then endPeer(F) end
elseif op == 'stats' then
  local s = redis.call('HGETALL', P .. 'stats')
  result = {tostring(redis.call('SCARD', P .. 'peers')), redis.call('GET', P .. 'mem') or '0',
            redis.call('GET', P .. 'memPeak') or '0'}
  for _, v in ipairs(s) do result[#result + 1] = v end
else
  return redis.error_reply('unknown router operation')
end
wake()
local reply = {status, result, dropped, budgetHit, lagging}
if replayKey then redis.call('SET', replayKey, cmsgpack.pack(reply), 'EX', 300) end
return reply
)LUA";
}

std::string RedisRouterClaimingScript() {
  return std::string(kCommitSessionLua) + R"LUA(
local nk, na = tonumber(ARGV[1]), tonumber(ARGV[2])
local ck, ca, rk, ra = {}, {}, {}, {}
for i = 1, #KEYS do
  if i <= nk then ck[#ck + 1] = KEYS[i] else rk[#rk + 1] = KEYS[i] end
end
for i = 3, #ARGV do
  if i - 2 <= na then ca[#ca + 1] = ARGV[i] else ra[#ra + 1] = ARGV[i] end
end
local claimed = commitSession(ck, ca)
if claimed < 0 then return {0, {}, {}, 0, {}, claimed} end
local function route(KEYS, ARGV)
)LUA" + RedisRouterScript() +
         R"LUA(
end
local reply = route(rk, ra)
reply[6] = claimed
return reply
)LUA";
}

}  // namespace px::gate
