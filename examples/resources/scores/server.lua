-- Per-nickname statistics in the server's database.
--
--   /score   your own joins, kills and deaths
--   /top     the ten players with the most kills
--
-- Every change is one upsert: the row is created on a nickname's first
-- event and counted up afterwards, in the database itself, so two servers
-- sharing one PostgreSQL database never overwrite each other's counts.
-- DB calls suspend only the thread (handler) that makes them; the server
-- keeps ticking while the database works.

local resource = GetCurrentResourceName()

local function add(id, joins, kills, deaths)
    local name = GetPlayerName(id)
    if not name then return end
    DB.execute([[
        INSERT INTO scores (name, joins, kills, deaths) VALUES (?, ?, ?, ?)
        ON CONFLICT (name) DO UPDATE SET
            joins = scores.joins + excluded.joins,
            kills = scores.kills + excluded.kills,
            deaths = scores.deaths + excluded.deaths
    ]], name, joins, kills, deaths)
end

AddEventHandler('playerJoining', function()
    add(source, 1, 0, 0)
end)

AddEventHandler('playerDied', function(killer, cause)
    local victim = source
    -- The killer id comes from the victim's client: count it only when it
    -- names somebody else who is actually on the server. Both writes are
    -- handed to the database at once (the kill in a thread of its own), so
    -- a restart right after the event cannot keep one and drop the other.
    if killer ~= 0 and killer ~= victim and GetPlayerName(killer) then
        CreateThread(function() add(killer, 0, 1, 0) end)
    end
    add(victim, 0, 0, 1)
end)

RegisterCommand('score', function(src)
    if src == 0 then
        for _, e in ipairs(DB.query('SELECT * FROM scores ORDER BY name')) do
            print(('%s: входов %d, убийств %d, смертей %d'):format(e.name, e.joins, e.kills, e.deaths))
        end
        return
    end
    local name = GetPlayerName(src)
    if not name then return end
    local e = DB.query('SELECT joins, kills, deaths FROM scores WHERE name = ?', name)[1]
        or { joins = 0, kills = 0, deaths = 0 }
    -- The player may have left while the database answered.
    if not GetPlayerName(src) then return end
    SendChatMessage(src, ('~b~Входов: %d, убийств: %d, смертей: %d'):format(e.joins, e.kills, e.deaths))
end, false)

RegisterCommand('top', function(src)
    local rows = DB.query('SELECT name, kills, deaths FROM scores ORDER BY kills DESC, deaths, name LIMIT 10')
    for place, e in ipairs(rows) do
        local line = ('%d. %s: убийств %d, смертей %d'):format(place, e.name, e.kills, e.deaths)
        if src == 0 then
            print(line)
        elseif GetPlayerName(src) then
            SendChatMessage(src, '~b~' .. line)
        end
    end
end, false)

-- Set-up, after the handlers above: it waits for the database, and a player
-- who joins meanwhile must already find the handlers. The database runs
-- statements in the order they were handed over, so the table exists before
-- any handler's first write.
DB.execute([[
    CREATE TABLE IF NOT EXISTS scores (
        name   TEXT PRIMARY KEY,
        joins  INTEGER NOT NULL DEFAULT 0,
        kills  INTEGER NOT NULL DEFAULT 0,
        deaths INTEGER NOT NULL DEFAULT 0
    )
]])

-- Older versions kept the counts in data/scores.json: take them over once,
-- in one transaction, keep the file as scores.json.imported and leave an
-- empty scores.json behind, which marks the import as done.
local kOldFile = 'data/scores.json'
local old = LoadResourceFile(resource, kOldFile)
if old and old ~= '' then
    local data = json.decode(old)
    if type(data) == 'table' then
        DB.transaction(function(tx)
            for name, e in pairs(data) do
                if type(name) == 'string' and type(e) == 'table' then
                    tx.execute([[INSERT INTO scores (name, joins, kills, deaths) VALUES (?, ?, ?, ?)
                                 ON CONFLICT (name) DO NOTHING]],
                        name, math.tointeger(e.joins) or 0, math.tointeger(e.kills) or 0,
                        math.tointeger(e.deaths) or 0)
                end
            end
        end)
    end
    SaveResourceFile(resource, kOldFile .. '.imported', old)
    SaveResourceFile(resource, kOldFile, '')
end

local count = DB.query('SELECT COUNT(*) AS n FROM scores')[1].n
print(('[%s] загружена статистика игроков: %d'):format(resource, count))
