-- Spawn points, handed out in turn so that players who join together do not
-- land on top of each other. Each point is a position and a heading in
-- degrees.
local points = {
    { pos = vector3(-1037.5, -2737.6, 20.2), heading = 330.0 },
    { pos = vector3(215.8, -810.1, 30.7), heading = 160.0 },
    { pos = vector3(-269.4, -955.3, 31.2), heading = 205.0 },
}
local nextPoint = 1

AddEventHandler('playerJoining', function()
    -- `source` holds the player only until the handler's first Wait.
    local src = source
    local point = points[nextPoint]
    nextPoint = nextPoint % #points + 1
    SetPlayerPosition(src, point.pos, point.heading)
    local name = (GetPlayerName(src) or ''):gsub('~', '-')
    SendChatMessage(src, ('~g~Добро пожаловать, %s!~s~ Команды: /me, /car, /score'):format(name))
end)
