-- emit <bytes>: prints lines that add up to exactly <bytes> bytes of console
-- output (each line and its line feed), numbered so that lost, doubled or
-- reordered pieces show. The tests build the same text themselves.
RegisterCommand('emit', function(src, args)
    local left = math.tointeger(tonumber(args[1] or '')) or 0
    local n = 0
    while left > 0 do
        local take = math.min(left, 1000)
        local head = ('%05d:'):format(n)
        local fill = string.char(97 + n % 26)
        local line = (head .. fill:rep(take)):sub(1, take - 1)
        print(line)
        left = left - take
        n = n + 1
    end
end)
