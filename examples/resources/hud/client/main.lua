-- Client side. Runs in the game client's script runtime, which offers the
-- same events and threads as the server plus its own functions for the
-- screen (shown here as notify) and TriggerServerEvent.

local function notify(text)
    TriggerEvent('chat:addMessage', text)
end

-- Sent by the server when this player enters the game.
RegisterNetEvent('hud:welcome', function(info, motd)
    notify(('%s | %s | игроков: %d | время %s'):format(
        HudConfig.title, info.name, info.players, info.time))
    notify(motd)
end)

-- The answer to our probe: the server echoes the time we sent.
RegisterNetEvent('hud:pong', function(sentAt)
    local rtt = GetGameTimer() - sentAt
    notify(('Пинг до сервера: %d мс'):format(rtt))
end)

CreateThread(function()
    while true do
        TriggerServerEvent('hud:ping', GetGameTimer())
        Wait(HudConfig.pingEveryMs)
    end
end)
