-- Vehicles on demand.
--
--   /car <model>   a vehicle of that model a few metres in front of you;
--                  your previous one from /car goes away
--   /dv [id]       (admins and console) deletes the vehicle you sit in, or
--                  the nearest one within 15 m, or the one with that id
--
-- CreateVehicle records this resource as the owner, so `stop vehicles`
-- removes every vehicle made here. A restart keeps vehicles on purpose (the
-- world survives a script update), but this file's table of who made which
-- car starts empty again; so the cars of /car go when the resource stops or
-- restarts, instead of staying on the map with nobody to clean them up.

local kAhead = 4.0        -- metres in front of the player
local kNearest = 15.0     -- reach of /dv without an id

local spawned = {}        -- player id -> vehicle id made by /car
local resource = GetCurrentResourceName()

local function tell(src, text)
    if src == 0 then print(text) else SendChatMessage(src, text) end
end

RegisterCommand('car', function(src, args)
    if src == 0 then
        print('/car: только для игроков')
        return
    end
    local model = args[1]
    if not model then
        tell(src, '~y~Использование: /car <модель>')
        return
    end
    local pos = GetPlayerPosition(src)
    if not pos then return end -- left while the command was on its way
    local heading = GetPlayerHeading(src)
    -- Heading 0 faces +y and grows anticlockwise.
    local rad = math.rad(heading)
    local at = pos + vector3(-math.sin(rad) * kAhead, math.cos(rad) * kAhead, 0.0)

    local old = spawned[src]
    if old and DoesVehicleExist(old) then DeleteVehicle(old) end

    local id = CreateVehicle(model, at, heading)
    if id == 0 then
        tell(src, '~r~На сервере слишком много машин')
        return
    end
    spawned[src] = id
    tell(src, ('~g~Машина %s готова (id %d)'):format(model, id))
end, false)

local function nearestVehicle(pos)
    local best, bestDist = nil, kNearest
    for _, id in ipairs(GetAllVehicles()) do
        local vpos = GetVehiclePosition(id)
        if vpos then
            local d = #(vpos - pos)
            if d <= bestDist then best, bestDist = id, d end
        end
    end
    return best
end

RegisterCommand('dv', function(src, args)
    local id = math.tointeger(tonumber(args[1] or ''))
    if not id and src ~= 0 then
        local inside = GetPlayerVehicle(src)
        if inside and inside ~= 0 and DoesVehicleExist(inside) then
            id = inside
        else
            local pos = GetPlayerPosition(src)
            id = pos and nearestVehicle(pos)
        end
    end
    if not id or not DoesVehicleExist(id) then
        tell(src, '~y~Рядом нет машины')
        return
    end
    DeleteVehicle(id)
    tell(src, ('~g~Машина %d удалена'):format(id))
end, true)

AddEventHandler('playerDropped', function()
    local id = spawned[source]
    spawned[source] = nil
    if id and DoesVehicleExist(id) then DeleteVehicle(id) end
end)

AddEventHandler('onResourceStop', function(name)
    if name ~= resource then return end
    for _, id in pairs(spawned) do
        if DoesVehicleExist(id) then DeleteVehicle(id) end
    end
    spawned = {}
end)
