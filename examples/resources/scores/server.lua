-- Per-nickname statistics saved as JSON with SaveResourceFile.
--
--   /score   your own joins, kills and deaths
--
-- The file is read once when the resource starts and written after every
-- change; SaveResourceFile replaces it atomically, so a crash never leaves a
-- half-written file behind.

local kFile = 'data/scores.json'
local resource = GetCurrentResourceName()

local scores = {} -- nickname -> { joins = n, kills = n, deaths = n }

local function load()
    local text = LoadResourceFile(resource, kFile)
    if not text then return end -- first run: no file yet
    local data, err = json.decode(text)
    if type(data) ~= 'table' then
        -- Keep the broken file for the operator instead of overwriting it
        -- with an empty table on the next save.
        SaveResourceFile(resource, kFile .. '.bad', text)
        print(('[%s] файл %s повреждён (%s), начинаю с нуля'):format(resource, kFile, tostring(err)))
        return
    end
    for name, entry in pairs(data) do
        if type(name) == 'string' and type(entry) == 'table' then
            scores[name] = {
                joins = math.tointeger(entry.joins) or 0,
                kills = math.tointeger(entry.kills) or 0,
                deaths = math.tointeger(entry.deaths) or 0,
            }
        end
    end
end

local function save()
    if not SaveResourceFile(resource, kFile, json.encode(scores)) then
        print(('[%s] не удалось записать %s'):format(resource, kFile))
    end
end

local function entryOf(id)
    local name = GetPlayerName(id)
    if not name then return nil end
    local entry = scores[name]
    if not entry then
        entry = { joins = 0, kills = 0, deaths = 0 }
        scores[name] = entry
    end
    return entry
end

load()
local count = 0
for _ in pairs(scores) do count = count + 1 end
print(('[%s] загружена статистика игроков: %d'):format(resource, count))

AddEventHandler('playerJoining', function()
    local entry = entryOf(source)
    if not entry then return end
    entry.joins = entry.joins + 1
    save()
end)

AddEventHandler('playerDied', function(killer, cause)
    local victim = entryOf(source)
    if not victim then return end
    victim.deaths = victim.deaths + 1
    -- The killer id comes from the victim's client: count it only when it
    -- names somebody else who is actually on the server.
    if killer ~= 0 and killer ~= source then
        local entry = entryOf(killer)
        if entry then entry.kills = entry.kills + 1 end
    end
    save()
end)

RegisterCommand('score', function(src)
    if src == 0 then
        for name, e in pairs(scores) do
            print(('%s: входов %d, убийств %d, смертей %d'):format(name, e.joins, e.kills, e.deaths))
        end
        return
    end
    local e = entryOf(src)
    if not e then return end
    SendChatMessage(src, ('~b~Входов: %d, убийств: %d, смертей: %d'):format(e.joins, e.kills, e.deaths))
end, false)
