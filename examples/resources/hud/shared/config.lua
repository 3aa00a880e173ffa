-- Loaded on both sides: the server runs it before server/main.lua, and every
-- client gets it before client/main.lua.
HudConfig = {
    title = 'VYR',
    motd = 'Уважайте других игроков. Команды: /me, /car, /score',
    -- How often the client measures its round trip to the server.
    pingEveryMs = 10000,
}

function HudFormatTime(hour, minute)
    return ('%02d:%02d'):format(hour, minute)
end
