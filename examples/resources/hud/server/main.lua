-- Server side of the hud resource.

AddEventHandler('playerJoining', function()
    local src = source
    local hour, minute = GetWorldTime()
    TriggerClientEvent('hud:welcome', src, {
        name = GetPlayerName(src),
        players = GetNumPlayers(),
        time = HudFormatTime(hour, minute),
    }, HudConfig.motd)
end)

-- Anything a client sends is untrusted: only a number is echoed, and only
-- to the player who sent it.
RegisterNetEvent('hud:ping', function(sentAt)
    local src = source
    if math.type(sentAt) ~= 'integer' then return end
    TriggerClientEvent('hud:pong', src, sentAt, GetGameTimer())
end)
