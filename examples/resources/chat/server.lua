-- Chat additions.
--
-- chatMessage runs before the server logs and broadcasts a chat line, so a
-- handler that calls CancelEvent (before any Wait) stops the line entirely.
-- Words to block come from the configuration key chat_blocked_words
-- (blank-separated, compared in lower case; Latin letters only, since
-- string.lower leaves Cyrillic as it is).

local blocked = {}
for word in GetConvar('chat_blocked_words', 'spam'):gmatch('%S+') do
    blocked[word:lower()] = true
end

-- Player names may contain '~', which the game client reads as colour marks;
-- lines built here must not let a name recolour the rest of the line.
local function plainName(id)
    local name = GetPlayerName(id) or '?'
    return (name:gsub('~', '-'))
end

AddEventHandler('chatMessage', function(id, name, text)
    for word in text:lower():gmatch('%w+') do
        if blocked[word] then
            CancelEvent()
            SendChatMessage(id, '~r~Сообщение не отправлено: запрещённое слово')
            return
        end
    end
end)

-- /me <action>: "* Name action" to everybody. From the console the actor is
-- the server itself.
RegisterCommand('me', function(src, args)
    local action = table.concat(args, ' ')
    if action == '' then
        if src ~= 0 then SendChatMessage(src, '~y~Использование: /me <действие>') end
        return
    end
    local actor = src == 0 and 'Сервер' or plainName(src)
    SendChatMessage(-1, ('~p~* %s~s~ %s'):format(actor, action))
end, false)
