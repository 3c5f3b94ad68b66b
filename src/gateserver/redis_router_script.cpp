// The Redis router's state changes, one Lua function library loaded once per Redis (FUNCTION
// LOAD) and called by FCALL, so that each call's checks and deliveries happen atomically on the
// server without defining the library again. Names arrive folded (ASCII upper case) by the
// caller; display names are kept beside them.
//
// Keys (all under px:r:):
//   p:F    hash  name, id (login ID), info, vis, ntf, qb (queued bytes), gn/gt (node and token of a held Get),
//                seen (server time of its last call)
//   node:N       present while node N is alive (refreshed by it)
//   q:F    list  queued items, each a packed list (see Pack)
//   f:F    list  what the last Get answer carried (item, message bytes, ...), kept until the
//                login's next Get shows it arrived; p:F's fs names the request it answered
//   c:F    set   users F exchanged messages with;  kb:F set: users that have F among theirs
//   g:F    hash  own groups: folded group -> group as first given
//   gm:F:G hash  members of F's group G: folded member -> member name
//   mo:F   hash  groups F is in: owner+group -> packed {owner, group, group as given}
//   m:ID   hash  d (message bytes), rc (queues holding it)
//   ub:F   hash  sender -> bytes of its messages in q:F (flow control)
//   fw:F   hash  "NODE\nTOKEN" -> expiry (ms): Put answers waiting on node NODE for F's next take
//   peers (set), mem, memPeak, msgid, stats (hash)
//   done:NODE:N  the reply of a call, kept five minutes (see route below)
#include "gateserver/redis_router_script.h"

#include "gateserver/redis_sessions.h"

namespace px::gate {

// Builds the library once, on the first call, as a function-local static; later calls get the same
// object. The Lua text is three pieces joined in order: the router code, then kCommitSessionLua,
// then claimRoute, which calls commitSession and registers both entry points. claim_route splits
// its input by the two counts in ARGV[1] and ARGV[2]. For example, with counts 1 and 2, KEYS {a,
// b} and ARGV {1, 2, x, y, z}, commitSession gets ({a}, {x, y}) and route gets ({b}, {z}). A
// negative claim skips route and returns that value sixth in an empty reply.
const RedisLibrary& RedisRouterLibrary() {
  static const RedisLibrary library("px_router", std::string(R"LUA(
local P = 'px:r:'
local NOTICE = 64
-- One call's state. Redis runs one function at a time, so every call starts them afresh (Begin).
local node, maxItems, maxBytes, budget
local touched, dropped, budgetHit, counts
-- Flow control of a Put: its addressees in order, their bytes of it not taken yet, and those
-- still holding too much of it.
local given, givenOrder, unTaken, lagging
-- Peers' records read in this call (see rec), the clock, the memory counters.
local recs, clock, mem, memPeak

local function Begin(args)
  node, maxItems, maxBytes, budget = args[2], tonumber(args[3]), tonumber(args[4]), tonumber(args[5])
  touched, dropped, budgetHit = {}, {}, 0
  counts = {rows = 0, delivered = 0, refused = 0, held = 0, putsHeld = 0}
  given, givenOrder, unTaken, lagging = {}, {}, {}, {}
  recs, clock, mem, memPeak = {}, nil, nil, nil
end

local function pack(t)
  local out = {}
  for i = 1, #t do out[i] = #t[i] .. ':' .. t[i] end
  return table.concat(out)
end
local function unpackItem(s)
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
local function fk(F) return P .. 'f:' .. F end

local function nowMs()
  if not clock then
    local t = redis.call('TIME')
    clock = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  end
  return clock
end
local function now() return math.floor(nowMs() / 1000) end

-- A peer's record as far as this call needs it, read once: every write below keeps the copy
-- right, or drops it. id is false when the peer is not logged in.
local function rec(F)
  local r = recs[F]
  if not r then
    local v = redis.call('HMGET', pk(F), 'id', 'name', 'qb', 'gn', 'gt', 'fs')
    r = {id = v[1], name = v[2], qb = tonumber(v[3] or '0'), gn = v[4], gt = v[5], fs = v[6]}
    recs[F] = r
  end
  return r
end
local function qlen(F)
  local r = rec(F)
  if not r.len then r.len = redis.call('LLEN', qk(F)) end
  return r.len
end
local function exists(F) return rec(F).id ~= false end
local function display(F) return rec(F).name end
local function current(F, id) return rec(F).id == id end
local function hgetall(key)
  local flat, out = redis.call('HGETALL', key), {}
  for i = 1, #flat, 2 do out[#out + 1] = {flat[i], flat[i + 1]} end
  table.sort(out, function(a, b) return a[1] < b[1] end)
  return out
end
-- RPUSH of many values, in slices that Lua's stack takes.
local function rpushAll(key, values)
  for i = 1, #values, 1000 do
    redis.call('RPUSH', key, unpack(values, i, math.min(i + 999, #values)))
  end
end

local function push(F, item, bytes)
  local n = redis.call('RPUSH', qk(F), item)
  redis.call('HINCRBY', pk(F), 'qb', bytes)
  local r = recs[F]
  if r then
    r.len, r.qb = n, r.qb + bytes
  end
  counts.delivered = counts.delivered + 1
  touched[F] = true
end
-- Notices may use twice the item bound; beyond it they are dropped (the caller logs it).
local function notice(F, item)
  if qlen(F) >= 2 * maxItems then
    dropped[#dropped + 1] = display(F)
    return
  end
  push(F, item, NOTICE)
end

-- A message held by `rc` queues; nil when the memory budget is spent.
local function newMessage(data, rc)
  if not mem then
    local v = redis.call('MGET', P .. 'mem', P .. 'memPeak')
    mem, memPeak = tonumber(v[1] or '0'), tonumber(v[2] or '0')
  end
  if mem + #data > budget then
    budgetHit = 1
    return nil
  end
  local id = tostring(redis.call('INCR', P .. 'msgid'))
  redis.call('HSET', mk(id), 'd', data, 'rc', rc)
  mem = redis.call('INCRBY', P .. 'mem', #data)
  if mem > memPeak then
    memPeak = mem
    redis.call('SET', P .. 'memPeak', mem)
  end
  return id
end
-- n references fewer (0: drops a message no queue took); size when known.
local function release(id, n, size)
  local rc = 0
  if n > 0 then rc = redis.call('HINCRBY', mk(id), 'rc', -n) end
  if rc <= 0 then
    size = size or redis.call('HSTRLEN', mk(id), 'd')
    redis.call('DEL', mk(id))
    local m = redis.call('DECRBY', P .. 'mem', size)
    if mem then mem = m end
  end
end
local function roomFor(F, size) return qlen(F) < maxItems and rec(F).qb + size <= maxBytes end
local function deliver(F, fromF, fromName, id, size)
  push(F, pack({'m', fromName, id}), size)
  local held = redis.call('HINCRBY', ubk(F), fromF, size)
  if F ~= fromF then
    unTaken[F] = held
    if not given[F] then
      given[F] = true
      givenOrder[#givenOrder + 1] = F
    end
  end
end

-- F took its queue, or ended: every Put answer still waiting for it may go.
local function releaseWaits(F)
  local waits = redis.call('HGETALL', fwk(F))
  for i = 1, #waits, 2 do
    if tonumber(waits[i + 1]) >= nowMs() then
      local nl = string.find(waits[i], '\n', 1, true)
      redis.call('PUBLISH', P .. 'wake:' .. string.sub(waits[i], 1, nl - 1),
                 'f' .. string.sub(waits[i], nl + 1) .. '\n' .. F)
    end
  end
  redis.call('DEL', fwk(F), ubk(F))
end
-- A Get held by a live node takes the queue as soon as its node hears of it.
local function taking(F)
  local gn = rec(F).gn
  return gn and redis.call('EXISTS', P .. 'node:' .. gn) == 1
end
-- The addressees of this Put holding more than `hold` bytes of F's messages: the Put's answer
-- waits (on this node, under `token`) until they take them, for `ms` at most.
local function flowCheck(F, token, hold, ms)
  for _, uF in ipairs(givenOrder) do
    if unTaken[uF] > hold and not taking(uF) then
      lagging[#lagging + 1] = uF
      local waits = redis.call('HGETALL', fwk(uF))
      for i = 1, #waits, 2 do
        if tonumber(waits[i + 1]) < nowMs() then redis.call('HDEL', fwk(uF), waits[i]) end
      end
      -- A second of slack: the node's own bound answers it, Redis only forgets it later.
      redis.call('HSET', fwk(uF), node .. '\n' .. token, nowMs() + ms + 1000)
    end
  end
end

local function info(F) return redis.call('HGET', pk(F), 'info') or '' end
-- Group change notice for the owner (under its own name) and the member (under the owner's).
local function groupNotice(oF, mF, mName, group, on)
  local oName = display(oF)
  local flag = on and '1' or '0'
  local minfo = ''
  if on and mF then minfo = info(mF) end
  notice(oF, pack({'g', oName, flag, group, mName, minfo}))
  if not mF then return end
  local oinfo = ''
  if on then oinfo = info(oF) end
  notice(mF, pack({'g', oName, flag, group, oName, oinfo}))
end

local function leave(oF, gF, group, mF, givenName)
  local gm = gmk(oF, gF)
  local stored = redis.call('HGET', gm, mF)
  if not stored then return end
  redis.call('HDEL', gm, mF)
  local member = nil
  if exists(mF) then
    member = mF
    redis.call('HDEL', mok(mF), mof(oF, gF))
  end
  groupNotice(oF, member, givenName or stored, group, false)
end

-- Takes F's queue: the flat list (packed item, message bytes, ...); the caller sets qb to 0.
local function takeAll(F)
  local items = redis.call('LRANGE', qk(F), 0, -1)
  if #items == 0 then return items end
  redis.call('DEL', qk(F))
  local r = rec(F)
  r.len, r.qb = 0, 0
  releaseWaits(F)
  local out = {}
  for _, item in ipairs(items) do
    local t = unpackItem(item)
    local data = ''
    if t[1] == 'm' then
      data = redis.call('HGET', mk(t[3]), 'd') or ''
      release(t[3], 1, #data)
    end
    out[#out + 1] = item
    out[#out + 1] = data
  end
  return out
end

-- A Get's answer: what the previous answer carried when this Get is a retry of the request it
-- answered, then the queue. The answer is kept in f:F until the next Get, since the node sending
-- it may die, or the connection break, before it arrives. Returns it and the fields of p:F for
-- the caller to set with its own. With onlyNews an empty queue answers nothing and keeps f:F.
local function answer(F, request, resent, onlyNews)
  local taken = takeAll(F)
  if onlyNews and #taken == 0 then return taken, {} end
  local out = {}
  if resent == '1' and rec(F).fs == request then out = redis.call('LRANGE', fk(F), 0, -1) end
  redis.call('DEL', fk(F))
  local fields = {'fs', request}
  if #taken > 0 then
    for _, v in ipairs(taken) do out[#out + 1] = v end
    fields[3], fields[4] = 'qb', 0
  end
  rpushAll(fk(F), out)
  rec(F).fs = request
  return out, fields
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
    local t = unpackItem(e[2])
    if exists(t[1]) then leave(t[1], t[2], t[3], F) end
  end
  redis.call('DEL', mok(F))
  touched[F] = nil
  local gn, gt = redis.call('HGET', p, 'gn'), redis.call('HGET', p, 'gt')
  if gn then redis.call('PUBLISH', P .. 'wake:' .. gn, 'x' .. gt .. '\n' .. F) end
  local held = {}
  for _, item in ipairs(redis.call('LRANGE', qk(F), 0, -1)) do
    local t = unpackItem(item)
    if t[1] == 'm' then held[t[3]] = (held[t[3]] or 0) + 1 end
  end
  for id, n in pairs(held) do release(id, n) end
  redis.call('DEL', qk(F), fk(F))
  releaseWaits(F)
  for _, c in ipairs(redis.call('SMEMBERS', ck(F))) do redis.call('SREM', kbk(c), F) end
  redis.call('DEL', ck(F))
  redis.call('DEL', p)
  redis.call('SREM', P .. 'peers', F)
  recs[F] = {id = false, name = false, qb = 0, gn = false, gt = false, fs = false, len = 0}
end

-- The peer of this login; a peer of an older login of the name ends first. `extra`: more
-- fields of p:F to set in the same write.
local function acquire(F, id, name, infoCode, extra)
  local r = rec(F)
  if r.id and r.id ~= id then endPeer(F) end
  local fields = {'info', infoCode, 'seen', now()}
  if not rec(F).id then
    for _, v in ipairs({'id', id, 'name', name, 'vis', '0', 'ntf', '0', 'qb', '0'}) do fields[#fields + 1] = v end
    redis.call('SADD', P .. 'peers', F)
    recs[F] = {id = id, name = name, qb = 0, gn = false, gt = false, fs = false, len = 0}
  end
  for _, v in ipairs(extra or {}) do fields[#fields + 1] = v end
  redis.call('HSET', pk(F), unpack(fields))
end

-- Tells the nodes holding the Gets of the users who got news in this call.
local function wake()
  for F, _ in pairs(touched) do
    local gn = rec(F).gn
    if gn then redis.call('PUBLISH', P .. 'wake:' .. gn, 'w' .. F) end
  end
end

-- F and uF exchanged a message: each may hear of the other's logins and logouts. The four
-- sets change together and c:F goes with F's end, so finding each in the other's c set
-- means the pair is known in all four.
local function contact(F, uF)
  local a = redis.call('SADD', ck(F), uF)
  local b = redis.call('SADD', ck(uF), F)
  if a + b > 0 then
    redis.call('SADD', kbk(uF), F)
    redis.call('SADD', kbk(F), uF)
  end
end

local function row(F, myName, kind, g, gF, user, uF, d)
  if kind == 'to' then
    if not exists(uF) then return 'user not logged in' end
    local id = roomFor(uF, #d) and newMessage(d, 1)
    if not id then return 'queue of the addressee is full' end
    deliver(uF, F, myName, id, #d)
    contact(F, uF)
    return ''
  elseif kind == 'fn' then
    if redis.call('HEXISTS', gk(F), gF) == 0 then return 'not a group of the sender' end
    local id = newMessage(d, 0)
    local why, taken = '', 0
    for _, m in ipairs(hgetall(gmk(F, gF))) do
      if exists(m[1]) then
        if id and roomFor(m[1], #d) then
          deliver(m[1], F, myName, id, #d)
          taken = taken + 1
        else
          why = why .. (why == '' and 'queue full for ' or ', ') .. m[2]
        end
      end
    end
    if id then
      if taken > 0 then redis.call('HINCRBY', mk(id), 'rc', taken) else release(id, 0, #d) end
    end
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

-- The router's operations. KEYS[1], when given, keeps this call's reply for a while: a call whose
-- reply was lost with the connection is sent again under the same key and gets the same reply
-- instead of running twice (items taken twice, rows delivered twice).
-- Every reply: {status, result list, dropped notices' users, budget reached, lagging addressees}.
local function route(KEYS, ARGV)
  local replayKey = KEYS[1]
  if replayKey then
    local kept = redis.call('GET', replayKey)
    if kept then return cmsgpack.unpack(kept) end
  end
  Begin(ARGV)
  local op = ARGV[1]
  local status, result = 0, {}
  local F = ARGV[6]
  if op == 'start' then
    -- F id name info visible notify
    local extra = {}
    if ARGV[11] == '1' then extra = {'ntf', '1'} end
    local wasVisible = redis.call('HGET', pk(F), 'vis') == '1' and current(F, ARGV[7])
    if ARGV[10] == '1' and not wasVisible then extra[#extra + 1], extra[#extra + 2] = 'vis', '1' end
    acquire(F, ARGV[7], ARGV[8], ARGV[9], extra)
    if ARGV[10] == '1' and not wasVisible then
      -- Users who know this one hear that it is back.
      for _, oF in ipairs(redis.call('SMEMBERS', kbk(F))) do
        if oF ~= F and redis.call('HGET', pk(oF), 'ntf') == '1' then notice(oF, pack({'i', ARGV[8], ARGV[9]})) end
      end
    end
  elseif op == 'get' then
    -- F id name info token request resent: answers at once when there is something to
    -- answer, or holds the Get on this node
    local r = rec(F)
    if r.id == ARGV[7] and r.gn then redis.call('PUBLISH', P .. 'wake:' .. r.gn, 'x' .. r.gt .. '\n' .. F) end
    acquire(F, ARGV[7], ARGV[8], ARGV[9])
    local fields
    result, fields = answer(F, ARGV[11] or '', ARGV[12])
    if #result > 0 then
      redis.call('HDEL', pk(F), 'gn', 'gt')
      status = 1
    else
      fields[#fields + 1], fields[#fields + 2], fields[#fields + 3], fields[#fields + 4] = 'gn', node, 'gt', ARGV[10]
      counts.held = 1
    end
    redis.call('HSET', pk(F), unpack(fields))
    recs[F] = nil
  elseif op == 'take' or op == 'expire' then
    -- F id token request: the Get held here takes what is queued; 'expire' also lets it go
    local r = rec(F)
    if r.id ~= ARGV[7] or r.gn ~= node or r.gt ~= ARGV[8] then
      status = 2
    else
      local fields = {'seen', now()}
      local out, more = answer(F, ARGV[9] or '', '0', true)
      if #out > 0 or op == 'expire' then redis.call('HDEL', pk(F), 'gn', 'gt') end
      if #out > 0 then status, result = 1, out end
      for _, v in ipairs(more) do fields[#fields + 1] = v end
      redis.call('HSET', pk(F), unpack(fields))
      recs[F] = nil
    end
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
    local r = rec(F)
    if r.gn == node and r.gt == ARGV[7] then redis.call('HDEL', pk(F), 'gn', 'gt') end
  elseif op == 'put' then
    -- F id name info first handled refusedBefore, flow: token (empty: none) bytes ms counted,
    -- then 7 values per row: index kind g gF user uF d
    local id = ARGV[7]
    if ARGV[10] == '1' then
      acquire(F, id, ARGV[8], ARGV[9])
    elseif not current(F, id) then
      status = 3
    end
    if status == 0 then
      counts.rows = tonumber(ARGV[11])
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
      counts.refused = refused
      if ARGV[13] ~= '' then
        flowCheck(F, ARGV[13], tonumber(ARGV[14]), tonumber(ARGV[15]))
        if #lagging > 0 and ARGV[16] == '0' then counts.putsHeld = 1 end
      end
    end
  elseif op == 'refused' then
    -- F rows: rows refused without being looked at
    counts.rows, counts.refused = tonumber(ARGV[7]), tonumber(ARGV[7])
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
  for field, n in pairs(counts) do
    if n ~= 0 then redis.call('HINCRBY', P .. 'stats', field, n) end
  end
  local reply = {status, result, dropped, budgetHit, lagging}
  if replayKey then redis.call('SET', replayKey, cmsgpack.pack(reply), 'EX', 300) end
  return reply
end
)LUA") + kCommitSessionLua + R"LUA(
-- route, making a session write first (see redis_router_script.h).
local function claimRoute(KEYS, ARGV)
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
  local reply = route(rk, ra)
  reply[6] = claimed
  return reply
end

register('route', route)
register('claim_route', claimRoute)
)LUA");
  // The reference points at the static object, so callers may keep it for the life of the program
  // without copying it.
  return library;
}

}  // namespace px::gate
