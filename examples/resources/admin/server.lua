-- setadmin <id> [0|1] grants (default) or takes a player's admin rights.
--
-- The command is restricted: the console and existing admins may use it.
-- Rights last until the player leaves; nothing ties them to a nickname,
-- because anybody can connect under any free nickname.
RegisterCommand('setadmin', function(src, args)
    local id = math.tointeger(tonumber(args[1] or ''))
    local name = id and GetPlayerName(id)
    local function answer(text)
        if src == 0 then print(text) else SendChatMessage(src, text) end
    end
    if not name then
        answer('Использование: setadmin <id игрока> [0|1]')
        return
    end
    local grant = args[2] ~= '0'
    SetPlayerAdmin(id, grant)
    if grant then
        answer(('Игрок %s (id %d) теперь администратор'):format(name, id))
        SendChatMessage(id, '~g~Вам выданы права администратора')
    else
        answer(('Игрок %s (id %d) больше не администратор'):format(name, id))
    end
end, true)
