-- Console commands that bench/hostile (through vyr-flood) types to set off
-- one attack each, and the net event a hostile client calls. Every result
-- is one "hostile <name> ..." line in the log, which the tool reads.
local resource = GetCurrentResourceName()
local function report(text) print('hostile ' .. text) end

-- A pattern that backtracks for ever inside one C call of the string
-- library: no Lua instruction runs meanwhile.
RegisterCommand('hostile_find', function()
    report('find start')
    local at = string.find(string.rep('a', 30000), '.-.-.-.-.-b')
    report('find end ' .. tostring(at))
end, false)

-- A thread that keeps growing a table of distinct strings, 8 MiB per tick
-- in eight strings of 1 MiB (few objects: the collector's walks stay short,
-- the memory grows at the pace of the ticks), and yields every tick, so no
-- single run of it is long.
RegisterCommand('hostile_grow', function()
    report('grow start')
    CreateThread(function()
        local kept, round = {}, 0
        while true do
            round = round + 1
            for i = 1, 8 do
                kept[#kept + 1] = string.rep('g', 1048576 - 16) .. round .. ':' .. i
            end
            Wait(0)
        end
    end)
end, false)

-- A client chooses how long a string the server builds.
RegisterNetEvent('hostile:rep', function(n)
    report('rep start ' .. tostring(n))
    local s = string.rep('x', n)
    report('rep end ' .. #s)
end)

-- Whether file natives still work (run while descriptors are scarce).
RegisterCommand('hostile_save', function()
    local ok = SaveResourceFile(resource, 'probe.txt', 'probe ' .. GetGameTimer())
    local back = LoadResourceFile(resource, 'probe.txt')
    report('save ' .. tostring(ok) .. ' load ' .. tostring(back ~= nil))
end, false)

CreateThread(function()
    DB.execute('CREATE TABLE IF NOT EXISTS hostile_kv (id INTEGER PRIMARY KEY, v TEXT)')
    report('db ready')
end)

-- 200,000 statements handed to the database worker by one call.
RegisterCommand('hostile_dbexec', function()
    local done = 0
    for i = 1, 200000 do
        DB.execute('INSERT INTO hostile_kv (v) VALUES (?)', 'row ' .. i, function() done = done + 1 end)
    end
    report('dbexec queued')
end, false)

-- A statement that keeps the worker busy for seconds, then 120,000 queries
-- with an 8 KiB value each queued behind it.
RegisterCommand('hostile_dbquery', function()
    DB.query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT COUNT(*) AS n FROM c',
        50000000, function() report('dbquery busy done') end)
    local value = string.rep('v', 8192)
    for i = 1, 120000 do
        DB.query('SELECT ? AS v', value, function() end)
    end
    report('dbquery queued')
end, false)
